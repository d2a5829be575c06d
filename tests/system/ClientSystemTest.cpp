// orvclient against the real daemon with virtual writers: every command, the
// errors a user meets, and the README's first burn exactly as printed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ProtocolClient.h"
#include "support/RuntimeServer.h"
#include "support/TempDir.h"

namespace {

using Result = RuntimeServer::Result;

std::string program(const char* name) {
    return std::string(ORV_BINARY_DIR) + "/bin/" + name;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

void setTime(const std::string& path, time_t when) {
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class ClientSystemTest : public ::testing::Test {
  protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        server.config["logLevel"] = "3";
        server.config["waitForCD"] = "1";    // minutes: a job that cannot get its medium ends
        server.env["ORV_TIME_SCALE"] = "4";  // shorter grace times and fixations
    }

    // orvclient with the given arguments and environment entries, to its end.
    Result client(const std::vector<std::string>& args,
                  const std::vector<std::string>& environment = {}) const {
        std::vector<std::string> command = {"/usr/bin/env",
                                            "ORV_PORT=" + std::to_string(server.port)};
        command.insert(command.end(), environment.begin(), environment.end());
        command.push_back(program("orvclient"));
        command.insert(command.end(), args.begin(), args.end());
        return server.run(command);
    }

    std::string orvsim(const std::vector<std::string>& args) const {
        std::vector<std::string> command = {program("orvsim")};
        command.insert(command.end(), args.begin(), args.end());
        Result result = server.run(command);
        EXPECT_EQ(result.status, 0) << result.output;
        std::string text = result.output;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    // The disc a job wrote into writer w: the one still in the writer, or,
    // when the autoloader has put a blank one in its place, the last it took out.
    std::string writtenDisc(int w) const {
        std::string inside = orvsim({"disc", std::to_string(w)});
        std::error_code error;
        if (std::filesystem::file_size(inside, error) > 0) return inside;
        std::string taken = orvsim({"discs", std::to_string(w)});
        return taken.substr(taken.find_last_of('\n') + 1);
    }

    void addAccount(const std::string& user, const std::string& password) {
        std::string tool = server.root / "ZIZuvovere";
        if (!std::filesystem::exists(tool))
            std::filesystem::create_symlink(program("ORVserver"), tool);
        ASSERT_EQ(server.run({tool, user}, password + "\n").status, 0);
    }

    // A tree of the kinds of file a user has: nested folders, an empty one, a
    // name with a blank and an accent, a file larger than one upload piece,
    // old times.
    void makeTree(const std::string& top) {
        std::filesystem::create_directories(top + "/sub/deeper");
        std::filesystem::create_directories(top + "/empty");
        files = {{"hello.txt", "hello, disc\n"},
                 {"name with blank \xC3\xA9.txt", "accented\n"},
                 {"sub/big.bin", randomBytes(3 << 20, 7)},
                 {"sub/deeper/small.bin", randomBytes(70000, 8)}};
        for (const auto& [name, content] : files)
            std::ofstream(top + "/" + name, std::ios::binary) << content;
        setTime(top + "/hello.txt", 981173106);  // 2001-02-03
        setTime(top + "/sub", 1015218367);       // 2002-03-04
    }

    // Every file of the tree is on the image under its own name and with its content.
    void expectTreeOn(const std::string& image) {
        std::string listing = outputOf({"isoinfo", "-R", "-l", "-i", image});
        for (const auto& [name, content] : files) {
            std::string base = name.substr(name.find_last_of('/') + 1);
            // How an accented name is stored depends on the server's mkisofs.
            EXPECT_TRUE(contains(listing, base.substr(0, 16))) << base;
        }
        EXPECT_TRUE(contains(listing, "empty"));
        EXPECT_TRUE(std::regex_search(listing, std::regex("Feb  3 2001 .* hello\\.txt")));
        EXPECT_TRUE(std::regex_search(listing, std::regex("Mar  4 2002 .* sub ")));
        for (const char* name : {"/hello.txt", "/sub/big.bin", "/sub/deeper/small.bin"}) {
            std::string extracted = outputOf({"isoinfo", "-R", "-i", image, "-x", name});
            EXPECT_EQ(extracted, files[name + 1]) << name;
        }
    }

    RuntimeServer server;
    TempDir local;  // the user's side
    std::map<std::string, std::string> files;
};

// A tree is uploaded, written and verified; the disc holds it with its names,
// times and contents, and the volume ID asked for.
TEST_F(ClientSystemTest, BurnWritesAndVerifiesTheTree) {
    server.addWriters(2);
    server.start();
    makeTree(local / "docs");
    Result burn = client({"burn", local / "docs", "--volid", "DOCS", "--verify"});
    ASSERT_EQ(burn.status, 0) << burn.output;
    EXPECT_TRUE(contains(burn.output, "uploading"));
    EXPECT_TRUE(contains(burn.output, "writing")) << burn.output;
    EXPECT_TRUE(contains(burn.output, "verifying")) << burn.output;
    EXPECT_TRUE(contains(burn.output, "done: cdrecord success"));
    std::string disc = writtenDisc(1);
    expectTreeOn(disc);
    EXPECT_TRUE(contains(outputOf({"isoinfo", "-d", "-i", disc}), "Volume id: DOCS"));
}

// On a terminal the progress is one line redrawn in place with a bar.
TEST_F(ClientSystemTest, TerminalShowsABar) {
    server.addWriters(1);
    server.start();
    std::filesystem::create_directories(local / "d");
    local.write("d/a.bin", randomBytes(2 << 20, 5));
    // script gives the client a terminal of its own.
    std::string command = "TERM=xterm ORV_PORT=" + std::to_string(server.port) + " " +
                          program("orvclient") + " burn " + (local / "d");
    Result burn = server.run({"/usr/bin/script", "-q", "-e", "-c", command, "/dev/null"});
    ASSERT_EQ(burn.status, 0) << burn.output;
    EXPECT_TRUE(contains(burn.output, "\r\033[Kuploading [")) << burn.output;
    EXPECT_TRUE(contains(burn.output, "##########] 100% 2.0 of 2.0 MB")) << burn.output;
    EXPECT_TRUE(contains(burn.output, "done: cdrecord success")) << burn.output;
}

// Two copies go to both writers at once; each copy is reported.
TEST_F(ClientSystemTest, CopiesAreWrittenOnBothWriters) {
    server.addWriters(2);
    server.start();
    std::filesystem::create_directories(local / "d");
    local.write("d/a.txt", "copy me\n");
    Result burn = client({"burn", local / "d", "--copies", "2"});
    ASSERT_EQ(burn.status, 0) << burn.output;
    EXPECT_TRUE(contains(burn.output, "writer 1: ")) << burn.output;
    EXPECT_TRUE(contains(burn.output, "writer 2: ")) << burn.output;
    std::regex copyDone("copy done: cdrecord success \\(copy [12]\\)");
    auto found = std::sregex_iterator(burn.output.begin(), burn.output.end(), copyDone);
    EXPECT_EQ(std::distance(found, std::sregex_iterator()), 2) << burn.output;
    for (int w : {1, 2}) {
        std::string extracted = outputOf({"isoinfo", "-R", "-i", writtenDisc(w), "-x", "/a.txt"});
        EXPECT_EQ(extracted, "copy me\n") << "writer " << w;
    }
}

// make-iso receives the image; large files are filled in on this side from
// placeholders; the image then goes onto a disc with image.
TEST_F(ClientSystemTest, MakeIsoAndImageRoundTrip) {
    server.addWriters(1);
    server.start();
    makeTree(local / "docs");
    std::string iso = local / "docs.iso";
    Result made = client({"make-iso", local / "docs", "-o", iso, "--volid", "IMAGE", "--joliet"});
    ASSERT_EQ(made.status, 0) << made.output;
    EXPECT_TRUE(contains(made.output, "done: the image is complete")) << made.output;
    // No writer takes part in making an image.
    for (const char* word : {"writer reserved", "medium detected", "CD detected", "cdrecord"})
        EXPECT_FALSE(contains(made.output, word)) << word << ": " << made.output;
    expectTreeOn(iso);
    EXPECT_TRUE(contains(outputOf({"isoinfo", "-d", "-i", iso}), "Joliet"));
    EXPECT_FALSE(std::filesystem::exists(iso + ".part"));
    std::string image = local.read("docs.iso");
    Result written = client({"image", iso, "--verify"});
    ASSERT_EQ(written.status, 0) << written.output;
    std::ifstream disc(writtenDisc(1), std::ios::binary);
    std::string start(image.size(), '\0');
    disc.read(start.data(), (std::streamsize)start.size());
    EXPECT_TRUE(start == image) << "the disc does not begin with the image";
}

// WAV, MP3 and Ogg tracks become an audio CD.
TEST_F(ClientSystemTest, AudioTracksBecomeAnAudioCD) {
    server.config["MP3decoding"] = "on";
    server.config["oggDecoding"] = "on";
    server.addWriters(1);
    server.start();
    std::string wav = local / "one.wav", mp3 = local / "two.mp3", ogg = local / "three.ogg";
    outputOf({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "2", "sine", "440"});
    outputOf({"lame", "--quiet", wav, mp3});
    outputOf({"oggenc", "--quiet", "-o", ogg, wav});
    Result audio = client({"audio", wav, mp3, ogg});
    ASSERT_EQ(audio.status, 0) << audio.output;
    EXPECT_TRUE(contains(audio.output, "done: cdrecord success"));
    // Three tracks of about two seconds each, 75 sectors of 2352 bytes a second.
    EXPECT_GE(std::filesystem::file_size(writtenDisc(1)), 3u * 2 * 75 * 2352 * 9 / 10);
}

// A rewritable disc is blanked; a disc is copied from the first writer to the
// second.
TEST_F(ClientSystemTest, BlankAndCopy) {
    server.config["ejectOnDone"] = "off";  // the master stays in its writer
    // The copy waits at least the autoloader's second for its blank medium
    // before it reads the master, whose tray the test closes meanwhile.
    server.env.erase("ORV_TIME_SCALE");
    server.addWriters(2);
    orvsim({"insert", "1", "CD-RW"});
    orvsim({"autoload", "1", "CD-RW"});
    server.start();
    Result blank = client({"blank", "fast", "--writer", "1"});
    ASSERT_EQ(blank.status, 0) << blank.output;
    EXPECT_TRUE(contains(blank.output, "done: cdrecord success"));

    orvsim({"insert", "1", "CD-R"});
    orvsim({"autoload", "1", "CD-R"});
    std::filesystem::create_directories(local / "m");
    local.write("m/master.txt", "the master\n");
    Result master = client({"burn", local / "m", "--writer", "1"});
    ASSERT_EQ(master.status, 0) << master.output;
    orvsim({"autoload", "1", "off"});
    // The server opens the reader's tray and asks for the master: the person
    // at the writer closes it again.
    std::string output = local / "copy.txt";
    pid_t pid = server.spawn(
        {"/usr/bin/env", "ORV_PORT=" + std::to_string(server.port), program("orvclient"), "copy"},
        output);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!contains(local.read("copy.txt"), "master CD") && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    orvsim({"close", "1"});
    int status = 0;
    waitpid(pid, &status, 0);
    std::string copy = local.read("copy.txt");
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << copy;
    EXPECT_TRUE(contains(copy, "done: cdrecord success")) << copy;
    EXPECT_EQ(outputOf({"isoinfo", "-R", "-i", writtenDisc(2), "-x", "/master.txt"}),
              "the master\n");
}

// read has the server read the medium into an image in its spool.
TEST_F(ClientSystemTest, ReadImportsTheMedium) {
    server.config["importImageSupport"] = "on";
    server.addWriters(1);
    server.start();
    Result read = client({"read"});
    ASSERT_EQ(read.status, 0) << read.output;
    EXPECT_TRUE(contains(read.output, "done: readcd success")) << read.output;
    EXPECT_TRUE(contains(read.output, "\nreading\n")) << read.output;
    EXPECT_FALSE(contains(read.output, "writing")) << read.output;
    server.stop();
    server.config["importImageSupport"] = "off";
    server.start();
    Result refused = client({"read"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(contains(refused.output, "does not read media")) << refused.output;
}

// writers, list, stat and projects show what the server has.
TEST_F(ClientSystemTest, InformationCommands) {
    server.addWriters(2);
    std::filesystem::create_directories(server.root / "export/music/inner");
    server.root.write("export/music/notes.txt", std::string(1025, 'n'));
    server.root.write("export/music/inner/one.txt", "1");
    outputOf({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16",
              server.root / "export/music/tone.wav", "synth", "65", "sine", "440"});
    std::filesystem::create_directories(server.root / "projects/alice");
    server.root.write("projects/alice/holiday", "mkdir a 755 0\n");
    server.start();
    addAccount("alice", "secret");

    Result writers = client({"writers"});
    ASSERT_EQ(writers.status, 0) << writers.output;
    // What the server tells of each: the media it takes and its state.
    EXPECT_TRUE(std::regex_search(writers.output, std::regex("\\n +1  \\S.*  CD-R.*  free\\n")))
        << writers.output;
    EXPECT_TRUE(std::regex_search(writers.output, std::regex("\\n +2  \\S.*  CD-R.*  free\\n")))
        << writers.output;

    Result list = client({"list", "music"});
    ASSERT_EQ(list.status, 0) << list.output;
    EXPECT_TRUE(std::regex_search(list.output, std::regex("d +\\d+  inner")));
    EXPECT_TRUE(std::regex_search(list.output, std::regex("f +1025  notes\\.txt")));
    EXPECT_TRUE(std::regex_search(list.output, std::regex("tone\\.wav  WAV 1:05")));

    Result stat = client({"stat", "music"});
    ASSERT_EQ(stat.status, 0) << stat.output;
    EXPECT_TRUE(contains(stat.output, "music: folder, 3 files,")) << stat.output;
    Result file = client({"stat", "music/notes.txt"});
    EXPECT_TRUE(contains(file.output, "music/notes.txt: file, 1025 bytes")) << file.output;

    Result projects = client({"--user", "alice", "projects"}, {"ORV_PASSWORD=secret"});
    ASSERT_EQ(projects.status, 0) << projects.output;
    EXPECT_TRUE(contains(projects.output, "holiday")) << projects.output;
    Result none = client({"projects"});
    EXPECT_EQ(none.status, 0) << none.output;
    EXPECT_TRUE(contains(none.output, "no projects")) << none.output;
}

// An account asked for gets its password by mail; passwd changes it; the
// password is never shown, neither by --verbose nor in the server's log.
TEST_F(ClientSystemTest, AccountsAndPasswords) {
    std::string mailer = server.root / "mail";
    server.root.write("mail", "#!/bin/sh\necho \"$@\" > " + (server.root / "mail.args") +
                                  "\ncat > " + (server.root / "mail.body") + "\n");
    chmod(mailer.c_str(), 0755);
    server.config["mailPath"] = mailer;
    server.addWriters(1);
    server.start();

    Result made = client({"new-account", "bob", "bob@example.org"});
    ASSERT_EQ(made.status, 0) << made.output;
    std::smatch password;
    std::string body = server.root.read("mail.body");
    ASSERT_TRUE(std::regex_search(body, password, std::regex("Password: ([A-Z]{8})"))) << body;
    Result taken = client({"new-account", "bob", "bob@example.org"});
    EXPECT_EQ(taken.status, 1);
    EXPECT_TRUE(contains(taken.output, "that account name is taken")) << taken.output;

    std::string first = password[1];
    Result shown = client({"--verbose", "--user", "bob", "projects"}, {"ORV_PASSWORD=" + first});
    ASSERT_EQ(shown.status, 0) << shown.output;
    EXPECT_TRUE(contains(shown.output, "> login bob xxxx"));
    EXPECT_FALSE(contains(shown.output, first));

    Result changed = client({"--verbose", "--user", "bob", "passwd"},
                            {"ORV_PASSWORD=" + first, "ORV_NEW_PASSWORD=new secret"});
    ASSERT_EQ(changed.status, 0) << changed.output;
    EXPECT_TRUE(contains(changed.output, "> changePassword xxxx"));
    EXPECT_FALSE(contains(changed.output, "new%20secret"));
    Result old = client({"--user", "bob", "writers"}, {"ORV_PASSWORD=" + first});
    EXPECT_EQ(old.status, 1);
    EXPECT_TRUE(contains(old.output, "wrong password")) << old.output;
    EXPECT_EQ(client({"--user", "bob", "writers"}, {"ORV_PASSWORD=new secret"}).status, 0);

    std::string log = server.output();
    EXPECT_FALSE(contains(log, first));
    EXPECT_FALSE(contains(log, "new secret"));
    EXPECT_FALSE(contains(log, "new%20secret"));
}

// --insecure takes the server's self-signed default; --ssl alone refuses it;
// --cacert checks the server's own certificate and its address.
TEST_F(ClientSystemTest, SSLChecksTheCertificate) {
    std::string pem = server.root / "etc/ssl.pem", cert = local / "server.crt";
    outputOf({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
              "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout",
              local / "server.key", "-out", cert});
    outputOf({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
              "/CN=other", "-keyout", local / "other.key", "-out", local / "other.crt"});
    server.addWriters(1);
    server.start();

    Result insecure = client({"--insecure", "writers"});
    ASSERT_EQ(insecure.status, 0) << insecure.output;
    EXPECT_TRUE(
        std::regex_search(insecure.output, std::regex("fingerprint is ([0-9A-F]{2}:){31}")));
    Result untrusted = client({"--ssl", "writers"});
    EXPECT_EQ(untrusted.status, 4);
    EXPECT_TRUE(contains(untrusted.output, "not trusted")) << untrusted.output;
    server.stop();

    std::ofstream(pem) << local.read("server.crt") << local.read("server.key");
    server.start();
    for (const char* host : {"127.0.0.1", "localhost"}) {
        Result trusted = client({"--cacert", cert, "--host", host, "writers"});
        EXPECT_EQ(trusted.status, 0) << host << ": " << trusted.output;
    }
    Result wrong = client({"--cacert", local / "other.crt", "--host", "127.0.0.1", "writers"});
    EXPECT_EQ(wrong.status, 4);
    EXPECT_TRUE(contains(wrong.output, "does not hold the server's certificate")) << wrong.output;
    server.stop();

    server.config["SSL"] = "off";
    server.start();
    Result plainOnly = client({"--insecure", "writers"});
    EXPECT_EQ(plainOnly.status, 4);
    EXPECT_TRUE(contains(plainOnly.output, "does not offer SSL")) << plainOnly.output;
}

// Bad input on either side ends with a clear message and its own exit status.
TEST_F(ClientSystemTest, BadInputGivesClearMessages) {
    server.addWriters(1);
    server.start();
    addAccount("carol", "right");
    std::filesystem::create_directories(local / "empty");
    std::filesystem::create_directories(local / "locked");
    local.write("locked/secret.txt", "no");
    chmod((local / "locked/secret.txt").c_str(), 0);
    chmod(local.path().c_str(), 0755);
    chmod((local / "locked").c_str(), 0755);
    local.write("notes.txt", "not a track");
    // root reads any file: the client runs as nobody for the unreadable one,
    // from a copy that nobody can reach wherever the checkout lives.
    std::vector<std::string> asOther;
    std::string reachable = program("orvclient");
    if (geteuid() == 0) {
        asOther = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
        reachable = local / "orvclient";
        std::filesystem::copy_file(program("orvclient"), reachable);
        chmod(reachable.c_str(), 0755);
    }
    std::vector<std::string> unreadable = asOther;
    unreadable.insert(unreadable.end(), {"/usr/bin/env", "ORV_PORT=" + std::to_string(server.port),
                                         reachable, "burn", local / "locked"});

    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> environment;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"missing folder", {"burn", local / "nowhere"}, {}, 3, "No such file or directory"},
        {"empty folder", {"burn", local / "empty"}, {}, 3, "nothing to write"},
        {"no track", {"audio", local / "notes.txt"}, {}, 3, "audio tracks are .wav, .mp3 or .ogg"},
        {"not an image", {"image", local / "notes.txt"}, {}, 3, "not a disc image"},
        {"unknown option", {"burn", "--fast", local / "empty"}, {}, 2, "unknown option --fast"},
        {"option of another command", {"writers", "--verify"}, {}, 2, "does not take --verify"},
        {"unknown command", {"eject"}, {}, 2, "unknown command"},
        {"bad number", {"burn", local / "locked", "--copies", "x"}, {}, 2, "whole number"},
        {"refused by the server", {"list", "nowhere"}, {}, 1, "no such folder on the server"},
        {"unknown writer", {"blank", "--writer", "7"}, {}, 1, "no writer \"7\""},
        {"wrong password",
         {"--user", "carol", "writers"},
         {"ORV_PASSWORD=wrong"},
         1,
         "wrong password"},
        {"unknown user", {"--user", "dave", "writers"}, {"ORV_PASSWORD=x"}, 1, "no account"},
        {"no server", {"--port", "1", "writers"}, {}, 4, "cannot connect"},
    };
    for (const Case& c : cases) {
        Result result = client(c.args, c.environment);
        EXPECT_EQ(result.status, c.status) << c.what << ": " << result.output;
        EXPECT_TRUE(contains(result.output, c.message)) << c.what << ": " << result.output;
        EXPECT_TRUE(contains(result.output, "orvclient: ")) << c.what;
    }
    Result locked = server.run(unreadable);
    EXPECT_EQ(locked.status, 3) << locked.output;
    EXPECT_TRUE(contains(locked.output, "Permission denied")) << locked.output;

    // The server refuses a value: too many copies.
    std::filesystem::create_directories(local / "one");
    local.write("one/a", "a");
    Result copies = client({"burn", local / "one", "--copies", "99"});
    EXPECT_EQ(copies.status, 1) << copies.output;
    EXPECT_TRUE(contains(copies.output, "this server writes 1 to 10 copies")) << copies.output;
}

// Without anonymous use the server wants an account, and says so.
TEST_F(ClientSystemTest, AnonymousUseOffAsksForAnAccount) {
    server.config["anonymousUse"] = "off";
    server.addWriters(1);
    server.start();
    Result anonymous = client({"list", "/"});
    EXPECT_EQ(anonymous.status, 1);
    EXPECT_TRUE(contains(anonymous.output, "this server wants an account")) << anonymous.output;
}

// A server that goes away in the middle of an upload: the client says so and
// ends with the connection's status.
TEST_F(ClientSystemTest, ServerGoneMidUpload) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, (sockaddr*)&address, sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t length = sizeof address;
    getsockname(listener, (sockaddr*)&address, &length);
    server.port = ntohs(address.sin_port);
    // Greets, agrees to everything, and closes at the first upload.
    std::thread fake([listener] {
        struct pollfd wait = {listener, POLLIN, 0};
        if (::poll(&wait, 1, 30000) <= 0) return;
        int peer = ::accept(listener, nullptr, nullptr);
        std::string pending;
        char block[4096];
        bool greeted = false;
        for (;;) {
            size_t end = pending.find('\n');
            if (end == std::string::npos) {
                struct pollfd input = {peer, POLLIN, 0};
                ssize_t n = ::poll(&input, 1, 30000) > 0 ? ::read(peer, block, sizeof block) : -1;
                if (n <= 0) break;
                pending.append(block, (size_t)n);
                continue;
            }
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line.rfind("putFile", 0) == 0) break;
            RuntimeServer::sendAll(peer, greeted ? "OK \n" : "INFO fake\nOK connected\n");
            greeted = true;
        }
        ::close(peer);
    });
    std::filesystem::create_directories(local / "d");
    local.write("d/big.bin", randomBytes(8 << 20, 3));
    Result burn = client({"burn", local / "d"});
    fake.join();
    ::close(listener);
    EXPECT_EQ(burn.status, 4) << burn.output;
    EXPECT_TRUE(contains(burn.output, "connection to the server")) << burn.output;
    EXPECT_TRUE(contains(burn.output, "was lost")) << burn.output;
}

// Ctrl-C while the job waits for a medium asks the server to cancel; the
// server ends the job and the client says so, with the status of an interrupt.
TEST_F(ClientSystemTest, InterruptCancelsTheWait) {
    server.addWriters(1);
    orvsim({"autoload", "1", "off"});
    orvsim({"insert", "1", "none"});
    server.start();
    std::filesystem::create_directories(local / "d");
    local.write("d/a", "a");
    std::string output = local / "client.txt";
    pid_t pid = server.spawn({"/usr/bin/env", "ORV_PORT=" + std::to_string(server.port),
                              program("orvclient"), "burn", local / "d"},
                             output);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!contains(local.read("client.txt"), "writer reserved") &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    std::string text = local.read("client.txt");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << text;
    EXPECT_TRUE(contains(text, "cancelled while waiting for a medium")) << text;
}

// A project too big for the medium or for the server's limit is refused with
// its size before anything is sent.
TEST_F(ClientSystemTest, TooBigIsRefusedBeforeTheUpload) {
    server.config["DVDSupport"] = "on";
    server.config["maxMBytesPerSession"] = "4000";
    server.addWriters(1, "CD-R", true);
    server.start();
    // Sparse files: their size costs nothing here and nothing is read.
    auto sparse = [&](const std::string& name, off_t size) {
        std::filesystem::create_directories(local / std::filesystem::path(name).parent_path());
        int fd = ::open((local / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        ::close(fd);
    };
    sparse("cd/film.bin", 750LL << 20);
    sparse("dvd/film.bin", 4100LL << 20);
    sparse("small/a.bin", 1 << 20);
    local.write("big.iso", "");
    ASSERT_EQ(truncate((local / "big.iso").c_str(), 360000LL * 2048), 0);
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    } cases[] = {
        {{"burn", local / "cd"}, 3, "750 MB does not fit on a CD-R (703 MB); use --medium DVD+R"},
        {{"burn", local / "cd", "--medium", "CD-RW"}, 3, "750 MB does not fit on a CD-RW (703 MB)"},
        {{"image", local / "big.iso"}, 3, "703.1 MB does not fit on a CD-R (702.8 MB)"},
        {{"burn", local / "dvd", "--medium", "DVD+R"},
         1,
         "the upload of 4100 MB is larger than this server takes for one project (4000 MB)"},
        {{"make-iso", local / "dvd", "-o", local / "dvd.iso"},
         1,
         "the upload of 4100 MB is larger"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("--verbose");
        Result result = client(args);
        EXPECT_EQ(result.status, c.status) << result.output;
        EXPECT_TRUE(contains(result.output, c.message)) << result.output;
        EXPECT_FALSE(contains(result.output, "> newSession")) << result.output;
        EXPECT_FALSE(contains(result.output, "> put")) << result.output;
    }
    EXPECT_FALSE(std::filesystem::exists(local / "dvd.iso.part"));
    // What fits goes through.
    Result fits = client({"burn", local / "small"});
    EXPECT_EQ(fits.status, 0) << fits.output;
}

// The limit per project counts an upload the server links to its own copy
// of the file as much as one it stores; a refused one leaves no link.
TEST_F(ClientSystemTest, LinkedUploadsCountAgainstTheLimit) {
    server.config["maxMBytesPerSession"] = "1";
    server.addWriters(1);
    server.start();
    std::string content = randomBytes(600 << 10, 11);
    local.write("a.bin", content);
    local.write("b.bin", content);
    ProtocolClient protocol(server);
    ASSERT_EQ(protocol.command("newSession"), "OK ");
    std::string replies[2];
    for (int i = 0; i < 2; i++) {
        std::string name = i == 0 ? "a.bin" : "b.bin";
        ASSERT_EQ(protocol.command("putFileStart " + name + " " + (local / name)),
                  "OK file created");
        replies[i] = protocol.command("putFileContinue " + std::to_string(content.size()), content);
        protocol.command("putFileEnd 644 0");
    }
    EXPECT_EQ(replies[0], "OK file continued");
    EXPECT_EQ(replies[1], "ERR session too big");
    EXPECT_EQ(protocol.command("noop"), "OK ");
    int links = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(server.root / "spool"))
        if (entry.is_symlink()) {
            links++;
            EXPECT_EQ(entry.path().filename(), "a.bin");
        }
    EXPECT_EQ(links, 1);
}

// Each phase of a job is called what it is for the user.
TEST_F(ClientSystemTest, PhasesAreCalledWhatTheyAre) {
    server.addWriters(1);
    server.start();
    std::filesystem::create_directories(local / "d");
    local.write("d/a.txt", "verify me\n");
    Result burn = client({"burn", local / "d", "--verify"});
    ASSERT_EQ(burn.status, 0) << burn.output;
    EXPECT_TRUE(contains(burn.output, "\nverifying\n")) << burn.output;
    EXPECT_TRUE(contains(burn.output, "verified: the disc reads back as written")) << burn.output;
    EXPECT_FALSE(contains(burn.output, "reload medium")) << burn.output;
    // A verification that finds differences is no "verified".
    orvsim({"fault", "1", "corrupt"});
    Result bad = client({"burn", local / "d", "--verify"});
    EXPECT_EQ(bad.status, 1) << bad.output;
    EXPECT_FALSE(contains(bad.output, "verified:")) << bad.output;

    orvsim({"fault", "1", "none"});
    orvsim({"insert", "1", "CD-R"});
    Result cdr = client({"blank"});
    EXPECT_EQ(cdr.status, 1) << cdr.output;
    EXPECT_TRUE(contains(cdr.output, "a CD-R cannot be blanked; insert a CD-RW")) << cdr.output;
}

// Blanking a whole disc tells how long it takes, by the server's estimate.
TEST_F(ClientSystemTest, BlankAllTellsItsLength) {
    server.env["ORV_SIM_RATE"] = "184000000";  // bytes a second: the whole disc in 4 s
    server.addWriters(1, "CD-RW");
    server.start();
    Result blank = client({"blank", "all"});
    ASSERT_EQ(blank.status, 0) << blank.output;
    EXPECT_TRUE(contains(blank.output, "\nblanking\n")) << blank.output;
    EXPECT_TRUE(
        std::regex_search(blank.output, std::regex("blanking takes about \\d+ (min|s) in all")))
        << blank.output;
    EXPECT_FALSE(contains(blank.output, "writing")) << blank.output;
}

// The command line's details: a usage error is one, help lists what a command
// takes, the versions of both sides, and a manual page for every command.
TEST_F(ClientSystemTest, CommandLineDetails) {
    server.addWriters(1);
    server.start();
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> environment;
        int status;
        const char* present;
        const char* absent;
    } cases[] = {
        {{"--port", "abc", "writers"}, {}, 2, "--port needs a port number", "Servname"},
        {{"--port", "70000", "writers"}, {}, 2, "--port needs a port number", "cannot connect"},
        {{"writers"}, {"ORV_PORT=abc"}, 2, "ORV_PORT needs a port number", "Servname"},
        {{"audio", "--help"}, {}, 0, "--medium", "--verify"},
        {{"blank", "--help"}, {}, 0, "--writer", "--copies"},
        {{"image", "--help"}, {}, 0, "--verify", "--joliet"},
        {{"--version"}, {}, 0, "orvclient 2.7.2 (protocol 6)", "1.0"},
        {{"--version"}, {}, 0, "127.0.0.1", "not reached"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> environment = c.environment;
        std::vector<std::string> args = c.args;
        if (args[0] == "--version") args.insert(args.begin(), {"--host", "127.0.0.1"});
        Result result = client(args, environment);
        EXPECT_EQ(result.status, c.status) << result.output;
        EXPECT_TRUE(contains(result.output, c.present)) << result.output;
        EXPECT_FALSE(contains(result.output, c.absent)) << result.output;
    }
    Result version = client({"--version"});
    EXPECT_TRUE(contains(version.output, ": ORVserver Pro 2.7.2\n")) << version.output;

    std::ifstream page(std::string(ORV_SOURCE_DIR) + "/docs/man/orvclient.1");
    std::string manual((std::istreambuf_iterator<char>(page)), std::istreambuf_iterator<char>());
    std::string help = client({"--help"}).output;
    std::string commands = help.substr(help.find("Commands:"));
    commands = commands.substr(0, commands.find("\n\n"));
    std::regex command("\n  ([a-z-]+)");
    int count = 0;
    for (auto m = std::sregex_iterator(commands.begin(), commands.end(), command);
         m != std::sregex_iterator(); ++m, ++count) {
        std::string name = (*m)[1];
        if (name.find('-') != std::string::npos) name.replace(name.find('-'), 1, "\\-");
        bool found = false;
        for (const char* macro : {"\n.B ", "\n.BI ", "\n.BR "})
            for (const char* after : {" ", "\n"})
                found = found || contains(manual, macro + name + after);
        EXPECT_TRUE(found) << (*m)[1] << " is not in the manual page";
    }
    EXPECT_EQ(count, 15);
}

// The README's "First burn" commands, exactly as printed, in a copy of the
// layout make run leaves: build/ and run/ beside each other, a home folder.
TEST_F(ClientSystemTest, ReadmeFirstBurnRunsAsPrinted) {
    std::ifstream readme(std::string(ORV_SOURCE_DIR) + "/README.md");
    std::string script, line;
    bool inSection = false, inBlock = false;
    while (std::getline(readme, line)) {
        if (line.rfind("## ", 0) == 0) inSection = line == "## First burn";
        if (!inSection) continue;
        if (line.rfind("```", 0) == 0) {
            inBlock = !inBlock;
            continue;
        }
        if (inBlock) script += line + "\n";
    }
    ASSERT_TRUE(contains(script, "orvclient burn ~/Documents --volid DOCS --verify")) << script;

    // What make run gives: two writers with blank CD-Rs and autoloaders.
    server.addWriters(2);
    server.start();
    std::filesystem::create_directories(local / "home/Documents/letters");
    local.write("home/Documents/letters/first.txt", "Dear disc,\n");
    std::filesystem::create_symlink(ORV_BINARY_DIR, local / "build");
    std::filesystem::create_symlink(server.root.path(), local / "run");
    local.write("first-burn.sh", "set -e\nset -x\ncd " + local.path() + "\n" + script);
    // The server's port is another than make run's; the client takes it from ORV_PORT.
    Result ran =
        server.run({"/usr/bin/env", "HOME=" + (local / "home"), "PATH=/usr/bin:/bin",
                    "ORV_PORT=" + std::to_string(server.port), "/bin/sh", local / "first-burn.sh"});
    ASSERT_EQ(ran.status, 0) << ran.output;
    EXPECT_TRUE(contains(ran.output, "done: cdrecord success")) << ran.output;
    EXPECT_TRUE(contains(ran.output, "first.txt")) << ran.output;
    EXPECT_TRUE(contains(ran.output, "letters")) << ran.output;
    // The status page answers in the browser's place.
    EXPECT_TRUE(contains(server.exchange("GET / HTTP/1.0\r\n\r\n"), "200")) << "status page";
}

}  // namespace

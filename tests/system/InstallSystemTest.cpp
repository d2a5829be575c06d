// make install's rules and scripts/install-system, run into a temporary root:
// every file where an administrator looks for it, the user, owners and modes,
// and a second run that changes nothing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/ProtocolClient.h"
#include "support/TempDir.h"

namespace {

// Runs the project's installation steps in temporary directories and checks the result from
// outside, through file ownership, modes and texts and through servers started from it. One
// fixture prepares a small system root; its tests fill it with install() before installSystem()
// sets up the user and directories there, since the second step builds on the same root and
// prefix. The other fixture starts a script as a child process, reads its output from a pipe until
// the server announces itself, and then talks to the port kept in target. Both get new directories
// for each test, so no state passes between tests.
constexpr const char* kPrefix = "/opt/orv";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The numeric id of a name in a passwd or group file; -1 when absent.
int idOf(const std::string& file, const std::string& name) {
    // A file that cannot be opened yields no lines and so ends in -1, like an absent name.
    std::ifstream lines(file);
    for (std::string line; std::getline(lines, line);) {
        // The colon belongs to the match: "orv" must not find the line of "orvserve".
        if (line.rfind(name + ":", 0) != 0) continue;
        std::vector<std::string> fields;
        std::stringstream split(line);
        for (std::string field; std::getline(split, field, ':');) fields.push_back(field);
        // Both file formats keep the numeric id in the third field: "cdrom:x:24:" splits into
        // cdrom, x and 24, which gives 24.
        return fields.size() > 2 ? std::stoi(fields[2]) : -1;
    }
    return -1;
}

// Counts the lines that begin with start; a match further along a line does not count. Tests
// expect exactly 1 to show that an entry exists and that a second run did not append it again.
int countLines(const std::string& file, const std::string& start) {
    std::ifstream lines(file);
    int count = 0;
    for (std::string line; std::getline(lines, line);) count += line.rfind(start, 0) == 0;
    return count;
}

class InstallSystemTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so it holds for every test of
        // this fixture, the man page test included.
        if (geteuid() != 0) GTEST_SKIP() << "install-system gives files to other users: root only";
        std::filesystem::create_directories(root / "etc");
        // What the shadow tools expect to find on a system.
        root.write("etc/passwd", "root:x:0:0:root:/root:/bin/bash\n");
        // The cdrom group exists beforehand because the installation is expected to add its user
        // to it and leave the id 24 alone.
        root.write("etc/group", "root:x:0:\ncdrom:x:24:\n");
        root.write("etc/shadow", "root:*:19000:0:99999:7:::\n");
        root.write("etc/gshadow", "root:*::\ncdrom:*::\n");
        chmod((root / "etc/shadow").c_str(), 0640);
        chmod((root / "etc/gshadow").c_str(), 0640);
    }

    std::string installSystem() const {
        // env sets DESTDIR and PREFIX for the script alone; the environment of the test process
        // stays as it is.
        return outputOf({"/usr/bin/env", "DESTDIR=" + root.path(), std::string("PREFIX=") + kPrefix,
                         std::string(ORV_SOURCE_DIR) + "/scripts/install-system"});
    }

    // Plain concatenation, because the / operator of std::filesystem::path would drop the root in
    // front of an absolute path. The argument therefore needs its leading slash.
    std::string at(const std::string& path) const { return root.path() + path; }

    void install() const {
        // DESTDIR only moves where the files land. Texts inside them still name /opt/orv, which is
        // why the unit file is searched for paths without the temporary root.
        outputOf({"/usr/bin/env", "DESTDIR=" + root.path(), "cmake", "--install", ORV_BINARY_DIR,
                  "--prefix", kPrefix});
    }

    TempDir root;
};

TEST_F(InstallSystemTest, InstallsFilesUserDirectoriesAndRights) {
    install();
    std::string prefix = std::string(kPrefix);

    // Programs, links, data, man pages, unit, PAM service, logrotate snippet.
    const char* programs[] = {"sbin/ORVserver", "bin/orvclient", "bin/ORVverify", "bin/RUDizirIvav",
                              "bin/ORVmkisofs", "libexec/ORVserver/orvsim"};
    // Even for root, X_OK fails on a regular file that has no execute bit at all, so this checks
    // the mode and not just the presence.
    for (const char* file : programs)
        EXPECT_EQ(access(at(prefix + "/" + file).c_str(), X_OK), 0) << file;
    struct Link {
        const char* path;
        const char* target;
    };
    // The targets are relative to the link's own directory, so they hold under the temporary root
    // as well as in the final place.
    const Link links[] = {
        {"sbin/VARoruzar", "ORVserver"},
        {"sbin/ZIZuvovere", "ORVserver"},
        {"libexec/ORVserver/cdrecord-dummy", "orvsim"},
        {"libexec/ORVserver/cdrdao-dummy", "orvsim"},
        {"libexec/ORVserver/growisofs-dummy", "orvsim"},
        {"libexec/ORVserver/dvd+rw-format-dummy", "orvsim"},
        {"libexec/ORVserver/dvd+rw-mediainfo-dummy", "orvsim"},
        {"libexec/ORVserver/ORVverify-dummy", "orvsim"},
    };
    for (const Link& link : links) {
        std::error_code error;
        // With the error code, a missing link or a plain file gives an empty path instead of an
        // exception: that entry fails and the loop goes on to the next.
        EXPECT_EQ(std::filesystem::read_symlink(at(prefix + "/" + link.path), error), link.target)
            << link.path;
    }
    const char* data[] = {"share/ORVserver/http/status.html",   "share/ORVserver/http/config.html",
                          "share/ORVserver/config/config-root", "share/ORVserver/config/accounts",
                          "share/ORVserver/config/mime.types",  "share/man/man8/ORVserver.8",
                          "share/man/man8/ORVmkisofs.8",        "share/man/man1/orvclient.1",
                          "share/man/man1/orvsim.1"};
    for (const char* file : data)
        EXPECT_TRUE(std::filesystem::exists(at(prefix + "/" + file))) << file;
    EXPECT_TRUE(std::filesystem::exists(at("/etc/pam.d/ORVserver")));
    std::string logrotate = root.read("etc/logrotate.d/ORVserver");
    EXPECT_TRUE(contains(logrotate, "/var/log/ORVserver/log {"));
    EXPECT_TRUE(contains(logrotate, "systemctl reload ORVserver.service"));
    std::string unit = root.read("opt/orv/lib/systemd/system/ORVserver.service");
    // The newline at the end of each text makes the setting end there; an ExecStart with further
    // arguments after --fg would not match.
    for (const char* line :
         {"ExecStart=/opt/orv/sbin/ORVserver --fg\n", "ExecReload=/bin/kill -HUP $MAINPID\n",
          "Restart=on-failure\n", "Environment=BINDIR=/opt/orv/bin\n"})
        EXPECT_TRUE(contains(unit, line)) << line << unit;

    std::string said = installSystem();
    EXPECT_TRUE(contains(said, "/etc/ORVserver/password.initial")) << said;
    int uid = idOf(at("/etc/passwd"), "orvserve"), gid = idOf(at("/etc/group"), "orvserve");
    // Greater than 0 rules out both -1, an absent entry, and 0, which is root. The table below
    // uses these ids as expected owners, so the test cannot go on without them.
    ASSERT_GT(uid, 0);
    ASSERT_GT(gid, 0);
    EXPECT_TRUE(contains(root.read("etc/passwd"), ":/var/ORVserver:/usr/sbin/nologin\n"));
    EXPECT_TRUE(contains(root.read("etc/group"), "\ncdrom:x:24:orvserve\n"));

    struct Place {
        std::string path;
        int uid, gid;
        mode_t mode;  // with the file type bits
    };
    // Two modes carry special bits. 01770 lets the group create files in the directory, while the
    // sticky bit limits removing and renaming to a file's owner, the directory's owner and root.
    // 04750 on a file of root runs the program as root, and only members of the group may start
    // it.
    const Place places[] = {
        {"/etc/ORVserver", 0, gid, S_IFDIR | 01770},
        {"/etc/ORVserver/config-root", 0, 0, S_IFREG | 0644},
        {"/etc/ORVserver/accounts", uid, gid, S_IFREG | 0600},
        {"/etc/ORVserver/greeting", uid, gid, S_IFREG | 0644},
        {"/etc/ORVserver/waitForCD", uid, gid, S_IFREG | 0644},
        {"/etc/ORVserver/mime.types", 0, 0, S_IFREG | 0644},
        {"/etc/ORVserver/default_files", 0, gid, S_IFDIR | 0750},
        {"/var/log/ORVserver", uid, gid, S_IFDIR | 0750},
        {"/var/spool/ORVserver", uid, gid, S_IFDIR | 0700},
        {"/var/ORVserver", 0, 0, S_IFDIR | 0755},
        {"/var/ORVserver/projects", uid, gid, S_IFDIR | 0750},
        {"/var/ORVserver/export", uid, gid, S_IFDIR | 0755},
        {"/var/ORVserver/http", 0, 0, S_IFDIR | 0755},
        {"/var/ORVserver/http/status.html", 0, 0, S_IFREG | 0644},
        {"/var/ORVserver/bin", 0, 0, S_IFDIR | 0755},
        {"/var/ORVserver/cgi-bin", 0, 0, S_IFDIR | 0755},  // beside the web tree, not in it
        {prefix + "/bin/RUDizirIvav", 0, gid, S_IFREG | 04750},
        {prefix + "/bin/ORVverify", 0, gid, S_IFREG | 04750},
    };
    // Both runs are held to the same table; run only marks the messages. A failed ASSERT in here
    // leaves the lambda, not the test.
    auto expectPlaces = [&](const char* run) {
        for (const Place& place : places) {
            struct stat status;
            // lstat does not follow links, so a symbolic link in one of these places shows up as a
            // wrong file type instead of passing with the data of its target.
            ASSERT_EQ(lstat(at(place.path).c_str(), &status), 0) << run << place.path;
            EXPECT_EQ((int)status.st_uid, place.uid) << run << place.path;
            EXPECT_EQ((int)status.st_gid, place.gid) << run << place.path;
            EXPECT_EQ(status.st_mode, place.mode)
                << run << place.path << " " << std::oct << status.st_mode;
        }
        for (const char* tool : {"mkisofs", "readcd", "cdrecord", "cdrdao"}) {
            std::error_code error;
            // Only the link's text is read. It names a path of the final system, not one below the
            // temporary root, so following it would look in the wrong place.
            EXPECT_TRUE(std::filesystem::read_symlink(at("/var/ORVserver/bin/") + tool, error)
                            .string()
                            .rfind("/usr/bin/", 0) == 0)
                << run << tool;
        }
        EXPECT_TRUE(contains(root.read("etc/ORVserver/config-root"), "user=orvserve\n")) << run;
        // The editor's password crosses the network only encrypted.
        EXPECT_EQ(countLines(at("/etc/ORVserver/config-root"), "plainConfigPosts=off"), 1) << run;
    };
    expectPlaces("first run: ");
    // Texts for the clients, not the server's placeholders that name its files.
    EXPECT_TRUE(contains(root.read("etc/ORVserver/greeting"), "Welcome to ORVserver"));
    // $medium has to arrive in the file literally, not expanded during the installation.
    EXPECT_TRUE(contains(root.read("etc/ORVserver/waitForCD"), "Please insert a blank $medium"));
    for (const char* text : {"etc/ORVserver/greeting", "etc/ORVserver/waitForCD"})
        EXPECT_FALSE(contains(root.read(text), "/etc/ORVserver")) << text;

    // A second run changes nothing and keeps what the administrator changed.
    root.write("etc/ORVserver/config-root", "user=orvserve\ngroup=orvserve\n# mine\n");
    root.write("var/ORVserver/http/status.html", "my own page");
    root.write("etc/ORVserver/greeting", "Our own greeting\n");
    installSystem();
    expectPlaces("second run: ");
    EXPECT_EQ(countLines(at("/etc/passwd"), "orvserve:"), 1);
    EXPECT_EQ(countLines(at("/etc/group"), "orvserve:"), 1);
    EXPECT_EQ(idOf(at("/etc/passwd"), "orvserve"), uid);
    EXPECT_TRUE(contains(root.read("etc/ORVserver/config-root"), "# mine"));
    EXPECT_EQ(root.read("var/ORVserver/http/status.html"), "my own page");
    EXPECT_EQ(root.read("etc/ORVserver/greeting"), "Our own greeting\n");
}

// The installed server started as its system would, without simulation: the
// system's tools pass the tool checks for the run-as user.
TEST_F(InstallSystemTest, FreshServerHasNoToolError) {
    // Tries out whether a mount namespace can be made here; any failure of the command skips the
    // test.
    if (std::system("unshare --mount true 2> /dev/null") != 0) GTEST_SKIP() << "no mount namespace";
    install();
    installSystem();
    // Without search permission on the top directory, a process that is not root could reach
    // nothing below it, whatever the modes further down.
    std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
    std::string prefix = kPrefix;
    std::string said =
        outputOf({std::string(ORV_SOURCE_DIR) + "/tests/system/installed-server", root.path(),
                  prefix + "/sbin", prefix + "/bin", prefix + "/bin/orvclient"});
    EXPECT_TRUE(contains(said, "installed-server: passed")) << said;
}

// scripts/run-server in a checkout of its own: the trial installation of make
// run, started twice, each time on the port it is given.
class RunServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(top / "scripts");
        for (const char* script : {"run-server", "trial-mail"})
            std::filesystem::copy_file(std::string(ORV_SOURCE_DIR) + "/scripts/" + script,
                                       top / (std::string("scripts/") + script));
        // build, etc and www are links to the real directories, so writing through them would
        // change the real ones. What the trial run creates is read from top/run.
        std::filesystem::create_directory_symlink(ORV_BINARY_DIR, top / "build");
        for (const char* dir : {"etc", "www"})
            std::filesystem::create_directory_symlink(std::string(ORV_SOURCE_DIR) + "/" + dir,
                                                      top / dir);
    }
    // Runs after a failed ASSERT too, so no server outlives its test; after an explicit stop() it
    // does nothing.
    void TearDown() override { stop(); }

    // Starts the script with PORT and waits for the server's start line.
    void start(int port) {
        // The server in target is never started. Setting its port is enough for clients to connect
        // to the one the script runs.
        target.port = port;
        int ends[2];
        // Close-on-exec drops both pipe ends in the script; only the copies that dup2 makes as its
        // standard output and error stay open.
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        std::string portVariable = "PORT=" + std::to_string(port);
        script = fork();
        if (script == 0) {
            dup2(ends[1], 1);
            dup2(ends[1], 2);
            execl("/usr/bin/env", "env", portVariable.c_str(), "ORV_SIM_RATE=0",
                  "ORV_TIME_SCALE=100", "/bin/sh", (top / "scripts/run-server").c_str(),
                  (char*)nullptr);
            // Reached only when execl fails. _exit ends the child at once, so it does not go on
            // running the tests as a second process.
            _exit(127);
        }
        ::close(ends[1]);
        // The parent's write end is closed by now. Otherwise a script that dies early would never
        // produce an end of file here, and the loop would sit out its timeout.
        output = ends[0];
        said.clear();
        // The search covers all the text so far, so a marker split over two reads is still found.
        while (!contains(said, "*** ORVserver")) {
            struct pollfd wait = {output, POLLIN, 0};
            char block[4096];
            // The 60 seconds apply to each wait, not to the whole start. A timeout gives -1 and an
            // end of file 0; both fail the assertion below, which shows what was said until then.
            ssize_t n = ::poll(&wait, 1, 60000) > 0 ? ::read(output, block, sizeof block) : -1;
            ASSERT_GT(n, 0) << said;
            said.append(block, (size_t)n);
        }
    }
    // SIGTERM to the script, which ends the server and waits for it.
    void stop() {
        // The guard matters for more than repeated calls: kill with -1 would signal every process
        // that the caller may signal.
        if (script <= 0) return;
        kill(script, SIGTERM);
        int status = 0;
        // Waiting comes before the pipe is closed, since a process still writing to a pipe without
        // a reader would get SIGPIPE. It also keeps the next start from overlapping with this run.
        waitpid(script, &status, 0);
        script = -1;
        ::close(output);
    }
    std::string config() const { return top.read("run/etc/config"); }

    TempDir top;
    RuntimeServer target;  // only its port and connection are used
    // -1 while no script runs; output is a valid descriptor only as long as this is positive.
    pid_t script = -1;
    int output = -1;
    // Output of the latest start up to its start line; later output is not read.
    std::string said;
};

TEST_F(RunServerTest, TrialInstallation) {
    int first = RuntimeServer::freePort();
    start(first);
    EXPECT_TRUE(contains(said, "ORVserver on port " + std::to_string(first))) << said;
    {
        ProtocolClient c(target);
        c.write("setProtocol 5\n");
        c.untilFinal();
    }
    stop();

    // The second run takes the new port and changes nothing else.
    std::string before = config();
    int second = RuntimeServer::freePort();
    start(second);
    EXPECT_TRUE(contains(said, "ORVserver on port " + std::to_string(second))) << said;
    std::string after = config();
    // The newlines on both sides make this the whole line, so port 4000 would not be found in
    // portNo=40001.
    EXPECT_TRUE(contains(after, "\nportNo=" + std::to_string(second) + "\n")) << after;
    EXPECT_EQ(after.find("portNo=" + std::to_string(first)), std::string::npos);
    size_t at = before.find("portNo=");
    // Replaces the old setting up to the end of its line and compares whole files: with 5000
    // before and 5001 now, "portNo=5000" becomes "portNo=5001" and every other byte must be equal.
    EXPECT_EQ(before.replace(at, before.find('\n', at) - at, "portNo=" + std::to_string(second)),
              after);
    for (const char* decoder : {"mpg123", "ogg123"}) {
        // The expected value depends on the machine: "on" where the decoder is an executable in
        // /usr/bin, "off" otherwise.
        bool installed = access((std::string("/usr/bin/") + decoder).c_str(), X_OK) == 0;
        std::string item = std::string(decoder) == "mpg123" ? "MP3decoding=" : "oggDecoding=";
        EXPECT_TRUE(contains(after, item + (installed ? "on" : "off"))) << after;
    }

    // A greeting for people, MP3 and Ogg, a DVD+RW in the third writer, and
    // new accounts whose mail lands under run/mail.
    int socket = target.connect();
    ASSERT_GE(socket, 0);
    RuntimeServer::sendAll(socket, "ORVP\r\nnewAccount carol carol@example.org\nquit\n");
    std::string replies = RuntimeServer::readAll(socket);
    ::close(socket);
    EXPECT_TRUE(contains(replies, "INFO Welcome to ORVserver, the CD and DVD")) << replies;
    EXPECT_FALSE(contains(replies, top.path())) << replies;
    if (access("/usr/bin/mpg123", X_OK) == 0) {
        EXPECT_TRUE(contains(replies, "HINT mp3\n")) << replies;
    }
    EXPECT_TRUE(contains(replies, "OK added")) << replies;
    std::vector<std::filesystem::path> mails;
    for (const auto& entry : std::filesystem::directory_iterator(top / "run/mail"))
        mails.push_back(entry.path());
    // The name of the mail file is not known in advance; exactly one entry makes mails[0] the mail
    // for carol.
    ASSERT_EQ(mails.size(), 1u);
    std::string mail = top.read("run/mail/" + mails[0].filename().string());
    EXPECT_TRUE(contains(mail, "To: carol@example.org\nSubject: Zendrite Account\n")) << mail;
    EXPECT_TRUE(contains(mail, "User: carol, Password: ")) << mail;

    ProtocolClient c(target);
    EXPECT_EQ(c.command("setProtocol 5"), "OK ");
    EXPECT_EQ(c.command("newSession dvd"), "OK ");
    // The 2 is the length of the data "a\n" in bytes.
    EXPECT_EQ(c.command("putFile a.txt 2 644 0", "a\n"), "OK file stored");
    EXPECT_EQ(c.command("setMedium DVD+RW"), "OK ");
    // Sent with write() and read with untilFinal() because the request to insert a disc comes
    // before the final reply and is looked for among the lines.
    c.write("burnSession\n");
    std::vector<std::string> lines = c.untilFinal();
    EXPECT_EQ(lines.back(), "OK cdrecord success");
    EXPECT_TRUE(std::find(lines.begin(), lines.end(),
                          "INFO Please insert a blank DVD+RW into writer No. 3 and close the "
                          "tray; it is ejected when it is done.") != lines.end())
        << testing::PrintToString(lines);
}

// The man pages render without a warning of the formatter.
TEST_F(InstallSystemTest, ManPagesRenderWithoutWarnings) {
    if (access("/usr/bin/man", X_OK) != 0) GTEST_SKIP() << "no man program";
    for (const char* page : {"ORVserver.8", "ORVmkisofs.8", "orvclient.1", "orvsim.1"}) {
        std::string path = std::string(ORV_SOURCE_DIR) + "/docs/man/" + page;
        std::string warnings =
            outputOf({"/bin/sh", "-c",
                      "MANWIDTH=80 man --warnings -E UTF-8 -l '" + path + "' 2>&1 >/dev/null"});
        EXPECT_EQ(warnings, "") << page;
        std::string text =
            outputOf({"/bin/sh", "-c", "MANWIDTH=80 man -E UTF-8 -l '" + path + "'"});
        // A formatter that printed nothing would give no warnings either, so a second rendering
        // shows that there is text.
        EXPECT_TRUE(contains(text, "NAME")) << page;
    }
}

}  // namespace

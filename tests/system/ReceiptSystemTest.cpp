// Receipts of written discs: made at each copy's success, fetched by their
// owner only, and accepted by sha256sum -c on the files read back from the disc.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/JobSystemTest.h"

namespace {

// A name of a receipt line that starts with a backslash.
std::string unescaped(const std::string& name) {
    std::string plain;
    for (size_t i = 0; i < name.size(); i++) {
        if (name[i] == '\\' && i + 1 < name.size()) {
            i++;
            plain += name[i] == 'n' ? '\n' : name[i];
        } else {
            plain += name[i];
        }
    }
    return plain;
}

class ReceiptSystemTest : public JobSystemTest {
  protected:
    void start(int count = 1) {
        server.config["ejectOnDone"] = "off";
        startWith(count, "CD-R");
        addAccount("alice");
        addAccount("bob");
    }
    // The written disc stays in the writer for the check that follows.
    void keepDiscInWriter() {
        server.config["ejectOnReservation"] = "off";
        start();
        orvsim({"autoload", "1", "off"});
    }
    std::unique_ptr<ProtocolClient> client(const std::string& user, const std::string& project) {
        auto c = std::make_unique<ProtocolClient>(server);
        EXPECT_EQ(c->command("setProtocol 6"), "OK ");
        if (!user.empty()) {
            EXPECT_EQ(c->command("login " + user + " secret"), "OK LOGIN completed");
        }
        if (!project.empty()) {
            EXPECT_EQ(c->command("openSession " + project), "OK ");
            EXPECT_EQ(c->command("setRockRidge"), "OK ");
        }
        return c;
    }
    // The ids of the "HINT receipt" lines of a reply.
    static std::vector<std::string> receiptIds(const std::vector<std::string>& lines) {
        std::vector<std::string> ids;
        for (const std::string& line : lines) {
            size_t at = line.find("HINT receipt ");
            if (at != std::string::npos && (at == 0 || line.rfind("W", 0) == 0))
                ids.push_back(line.substr(at + 13));
        }
        return ids;
    }
    // A job to its end: the receipts it announced before its final reply.
    std::vector<std::string> burn(ProtocolClient& c) {
        c.write("burnSession\n");
        std::vector<std::string> lines = c.untilFinal();
        EXPECT_EQ(lines.back(), "OK cdrecord success");
        return receiptIds(lines);
    }
    // The receipt as getReceipt sends it, or the error reply.
    static std::string fetch(ProtocolClient& c, const std::string& id,
                             const std::string& password = "") {
        c.write("getReceipt " + id + (password.empty() ? "" : " " + password) + "\n");
        std::vector<std::string> lines = c.untilFinal();
        if (lines.back() != "OK receipt done") return lines.back();
        std::string text;
        for (size_t i = 0; i + 1 < lines.size(); i++) {
            EXPECT_EQ(lines[i].rfind("HINT ", 0), 0u) << lines[i];
            text += lines[i].substr(5) + "\n";
        }
        return text;
    }
    // The files of a written disc in a directory: the disc itself mounted
    // where a loop mount is allowed, else each file of the receipt extracted
    // with isoinfo.
    std::string readBack(const std::string& image, const std::string& receipt,
                         const std::string& name) {
        std::string target = server.root / name;
        std::filesystem::create_directories(target);
        if (server.run({"/bin/mount", "-o", "loop,ro", image, target}).status == 0) {
            mounts.push_back(target);
            return target;
        }
        for (size_t start = 0, end; (end = receipt.find('\n', start)) != std::string::npos;
             start = end + 1) {
            std::string line = receipt.substr(start, end - start);
            if (line.empty() || line[0] == '#') continue;
            std::string path = line[0] == '\\' ? unescaped(line.substr(67)) : line.substr(66);
            std::filesystem::create_directories(
                std::filesystem::path(target + "/" + path).parent_path());
            server.root.write(name + "/" + path, outputOf({"isoinfo", "-i", image, "-R", "-x",
                                                           "/" + path}));
        }
        return target;
    }
    // sha256sum -c of the receipt in the disc's top folder.
    RuntimeServer::Result sha256sumCheck(const std::string& folder, const std::string& receipt) {
        server.root.write("receipt.sha256", receipt);
        return server.run({"/bin/sh", "-c", "cd \"$0\" && sha256sum --strict -c \"$1\"", folder,
                           server.root / "receipt.sha256"});
    }
    void TearDown() override {
        for (const std::string& target : mounts) ::umount2(target.c_str(), MNT_DETACH);
        JobSystemTest::TearDown();
    }
    std::vector<std::string> mounts;
};

// A data disc's receipt: announced before the final OK, kept in
// logDir/receipts, holding the job's history line, the volume ID and a line
// per file that sha256sum -c accepts on the disc, for files sent whole, in
// pieces, linked from the server and sent again, with names in several
// scripts; on the fly and from the image file.
TEST_F(ReceiptSystemTest, DataDiscPassesSha256sum) {
    start();
    server.root.write("export/shared.txt", "from the server\n");
    for (const char* onTheFly : {"on", "off"}) {
        SCOPED_TRACE(onTheFly);
        server.stop();
        server.config["imageOnTheFly"] = onTheFly;
        orvsim({"insert", "1", "CD-R"});
        server.start();
        auto c = client("alice", std::string("disc") + onTheFly);
        ASSERT_EQ(c->command("setProtocol 4"), "OK ");
        ASSERT_EQ(putFile(*c, "tree/a.txt", "plain\n"), "OK file stored");
        ASSERT_EQ(putFile(*c, "tree/big.bin", randomBytes(700000, 4)), "OK file stored");
        ASSERT_EQ(putFile(*c, "again.txt", "sent first\n"), "OK file stored");
        ASSERT_EQ(putFile(*c, "again.txt", "sent again\n"), "OK file stored");
        ASSERT_EQ(putFile(*c, "%u03B1%u03B2%u03B3/%u65E5%u672C.txt", "scripts\n"),
                  "OK file stored");
        ASSERT_EQ(putFile(*c, "back%5Cslash.txt", "escaped\n"), "OK file stored");
        ASSERT_EQ(c->command("putFileStart pieces.bin"), "OK file created");
        ASSERT_EQ(c->command("putFileContinue 3", "abc"), "OK file continued");
        ASSERT_EQ(c->command("putFileContinue 4", "defg"), "OK file continued");
        ASSERT_EQ(c->command("putFileEnd 644 0"), "OK file closed");
        ASSERT_EQ(c->command("linkFile shared.txt linked.txt"), "OK file linked");
        ASSERT_EQ(c->command("setVolumeID RECEIPTS"), "OK ");
        std::vector<std::string> ids = burn(*c);
        ASSERT_EQ(ids.size(), 1u);

        std::string receipt = server.root.read("log/receipts/" + ids[0] + ".sha256");
        EXPECT_EQ(fetch(*c, ids[0]), receipt);
        EXPECT_TRUE(contains(receipt, "# volume ID: RECEIPTS\n")) << receipt;
        EXPECT_TRUE(contains(receipt, "# account: alice\n")) << receipt;
        EXPECT_TRUE(contains(receipt, " alice ")) << receipt;  // the history line
        EXPECT_TRUE(contains(receipt, "  again.txt\n")) << receipt;
        EXPECT_TRUE(contains(receipt, "\\") && contains(receipt, "  back\\\\slash.txt\n"))
            << receipt;
        EXPECT_EQ(std::count(receipt.begin(), receipt.end(), '\n') -
                      std::count(receipt.begin(), receipt.end(), '#'),
                  7);
        RuntimeServer::Result check =
            sha256sumCheck(readBack(disc(1), receipt, std::string("read-") + onTheFly), receipt);
        EXPECT_EQ(check.status, 0) << check.output;
        EXPECT_TRUE(contains(check.output, "again.txt: OK")) << check.output;
        // The image's digest: of the volume at the start of the disc.
        std::string volume = outputOf({"isoinfo", "-i", disc(1), "-d"});
        size_t size = volume.find("Volume size is: ");
        ASSERT_NE(size, std::string::npos) << volume;
        long long sectors = std::stoll(volume.substr(size + 16));
        std::string head = outputOf({"/bin/sh", "-c", "head -c \"$1\" \"$0\" | sha256sum", disc(1),
                                     std::to_string(sectors * 2048)});
        EXPECT_TRUE(contains(receipt, "# image SHA-256: " + head.substr(0, 64) + "\n")) << receipt;
        for (const std::string& target : mounts) ::umount2(target.c_str(), MNT_DETACH);
        mounts.clear();
    }
}

// Two copies on two writers get a receipt each, which checks its own disc.
TEST_F(ReceiptSystemTest, TwoCopiesOnTwoWriters) {
    start(2);
    auto c = client("alice", "copies");
    ASSERT_EQ(putFile(*c, "copy.txt", "copied\n"), "OK file stored");
    ASSERT_EQ(c->command("setCopies 2"), "OK ");
    std::vector<std::string> ids = burn(*c);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_NE(ids[0], ids[1]);
    for (int w = 1; w <= 2; w++) {
        std::string receipt = server.root.read("log/receipts/" + ids[w - 1] + ".sha256");
        EXPECT_TRUE(contains(receipt, "  copy.txt\n")) << receipt;
        RuntimeServer::Result check =
            sha256sumCheck(readBack(disc(w), receipt, "read" + std::to_string(w)), receipt);
        EXPECT_EQ(check.status, 0) << check.output;
    }
}

// A receipt goes to its account, on any connection, and to the administrator;
// another account, an anonymous connection and a wrong password hear that
// there is none. An anonymous job's receipt is fetched on its connection.
TEST_F(ReceiptSystemTest, OnlyTheOwnerFetchesIt) {
    server.config["anonymousUse"] = "on";
    start();
    std::string id;
    {
        auto c = client("alice", "mine");
        ASSERT_EQ(putFile(*c, "private.txt", "alice's\n"), "OK file stored");
        std::vector<std::string> ids = burn(*c);
        ASSERT_EQ(ids.size(), 1u);
        id = ids[0];
    }
    std::string receipt = server.root.read("log/receipts/" + id + ".sha256");
    EXPECT_EQ(fetch(*client("alice", ""), id), receipt);
    EXPECT_EQ(fetch(*client("bob", ""), id), "ERR no such receipt");
    EXPECT_EQ(fetch(*client("", ""), id), "ERR no such receipt");
    std::string password = server.root.read("etc/password.initial").substr(0, 8);
    EXPECT_EQ(fetch(*client("bob", ""), id, password), receipt);
    EXPECT_EQ(fetch(*client("bob", ""), id, "wrong"), "ERR Invalid password.");
    for (const char* bad : {"../sessions", "none", "20260101-000000-0000"})
        EXPECT_EQ(fetch(*client("alice", ""), bad), "ERR no such receipt") << bad;
    EXPECT_FALSE(contains(server.root.read("log/log"), password));

    orvsim({"insert", "1", "CD-R"});
    auto anonymous = client("", "");
    ASSERT_EQ(anonymous->command("newSession"), "OK ");
    ASSERT_EQ(putFile(*anonymous, "anonymous.txt", "nobody's\n"), "OK file stored");
    std::vector<std::string> ids = burn(*anonymous);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_TRUE(contains(fetch(*anonymous, ids[0]), "  anonymous.txt\n"));
    EXPECT_EQ(fetch(*client("", ""), ids[0]), "ERR no such receipt");
    EXPECT_EQ(fetch(*client("alice", ""), ids[0]), "ERR no such receipt");
}

// The status page's history links each job's receipt, which opens with the
// administrator's password only.
TEST_F(ReceiptSystemTest, StatusPageLinksTheReceipt) {
    start();
    auto c = client("alice", "linked");
    ASSERT_EQ(putFile(*c, "seen.txt", "on the page\n"), "OK file stored");
    std::vector<std::string> ids = burn(*c);
    ASSERT_EQ(ids.size(), 1u);
    std::string page = server.exchange("GET /status.html HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(contains(page, "<a href=\"/receipt/" + ids[0] + "\">")) << page;
    std::string get = "GET /receipt/" + ids[0] + " HTTP/1.0\r\n";
    EXPECT_TRUE(contains(server.exchange(get + "\r\n"), " 401 "));
    auto basic = [&](const std::string& password) {
        std::string encoded =
            outputOf({"/bin/sh", "-c", "printf 'admin:%s' \"$0\" | base64 -w0", password});
        return server.exchange(get + "Authorization: Basic " + encoded + "\r\n\r\n");
    };
    EXPECT_TRUE(contains(basic("wrong"), " 401 "));
    std::string answer = basic(server.root.read("etc/password.initial").substr(0, 8));
    EXPECT_TRUE(contains(answer, " 200 ")) << answer;
    std::string receipt = server.root.read("log/receipts/" + ids[0] + ".sha256");
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), receipt);
    EXPECT_TRUE(contains(server.exchange("GET /receipt/../sessions HTTP/1.0\r\n\r\n"), " 40"));
}

// Uploads of a session that outlives a restart of the daemon keep their
// digests: the receipt of the later job holds them, right.
TEST_F(ReceiptSystemTest, RestartBetweenUploadAndBurn) {
    start();
    {
        auto c = client("alice", "later");
        ASSERT_EQ(putFile(*c, "early.bin", randomBytes(200000, 7)), "OK file stored");
        ASSERT_EQ(c->command("quit"), "OK ");
    }
    server.stop();
    std::string journal = server.root.read("spool/alice-later/ORVserver.sha256");
    EXPECT_TRUE(contains(journal, " track001/early.bin\n")) << journal;
    server.start();
    auto c = client("alice", "later");
    std::vector<std::string> ids = burn(*c);
    ASSERT_EQ(ids.size(), 1u);
    std::string receipt = server.root.read("log/receipts/" + ids[0] + ".sha256");
    EXPECT_TRUE(contains(receipt, journal.substr(2, 64) + "  early.bin\n")) << receipt;
    RuntimeServer::Result check = sha256sumCheck(readBack(disc(1), receipt, "read"), receipt);
    EXPECT_EQ(check.status, 0) << check.output;
}

// An audio CD's receipt holds each track's samples as written: the disc's
// sectors of that track, for a WAV track and a converted one.
TEST_F(ReceiptSystemTest, AudioTrackHashes) {
    server.config["audioCDSupport"] = "on";
    server.config["oggDecoding"] = "on";
    start();
    std::string wav = server.root / "tone.wav", ogg = server.root / "tone.ogg";
    outputOf({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "1.3", "sine", "440"});
    outputOf({"oggenc", "--quiet", "-o", ogg, wav});
    auto c = client("alice", "audio");
    for (const char* kind : {"wav", "ogg"}) {
        std::string data = server.root.read(std::string("tone.") + kind);
        ASSERT_EQ(c->command(std::string("putTrack ") + kind + " " + std::to_string(data.size()), data),
                  "OK file stored");
    }
    ASSERT_EQ(c->command("setCloseCD"), "OK ");
    std::vector<std::string> ids = burn(*c);
    ASSERT_EQ(ids.size(), 1u);
    std::string receipt = server.root.read("log/receipts/" + ids[0] + ".sha256");

    std::vector<long long> starts;  // of the tracks, in sectors, and the end
    std::string toc = server.run({std::string(ORV_BINARY_DIR) + "/bin/cdrecord-dummy", "dev=1,0,0",
                                  "-toc"}).output;
    for (size_t at = toc.find("track:"); at != std::string::npos; at = toc.find("track:", at + 1)) {
        size_t lba = toc.find("lba:", at);
        if (lba != std::string::npos) starts.push_back(std::stoll(toc.substr(lba + 4)));
    }
    ASSERT_EQ(starts.size(), 3u) << toc;  // two tracks and the lead-out
    std::string written = server.root.read("sim/writer1/disc");
    // The first track's part ends where its samples do: the next one's pause follows.
    long long wavSectors = ((long long)server.root.read("tone.wav").size() - 44 + 2351) / 2352;
    long long lengths[2] = {wavSectors, starts[2] - starts[1]};
    for (int t = 0; t < 2; t++) {
        std::string sectors = written.substr((size_t)starts[t] * 2352, (size_t)lengths[t] * 2352);
        server.root.write("track.cdda", sectors);
        std::string hex = outputOf({"sha256sum", server.root / "track.cdda"}).substr(0, 64);
        std::string name = "track0" + std::to_string(t + 1) + ".cdda";
        EXPECT_TRUE(contains(receipt, hex + "  " + name + "\n")) << name << "\n" << receipt;
    }
}

// check-disc reads the disc in the writer file by file: a disc as written
// passes, a changed byte on it is reported with its file, as is the fault of
// a drive that reads a byte wrongly; each check is in the history, and
// another account's receipt is refused before a writer is taken.
TEST_F(ReceiptSystemTest, CheckDiscFindsAChangedByte) {
    keepDiscInWriter();
    std::string id;
    auto c = client("alice", "checked");
    ASSERT_EQ(putFile(*c, "a.txt", "first file, left alone\n"), "OK file stored");
    ASSERT_EQ(putFile(*c, "dir/b.txt", "second file, to be changed on the disc\n"), "OK file stored");
    ASSERT_EQ(putFile(*c, "c.bin", randomBytes(100000, 9)), "OK file stored");
    std::vector<std::string> ids = burn(*c);
    ASSERT_EQ(ids.size(), 1u);
    id = ids[0];

    auto check = [&](ProtocolClient& client) {
        client.write("checkDisc " + id + "\n");
        return client.untilFinal();
    };
    std::vector<std::string> lines = check(*c);
    EXPECT_EQ(lines.back(), "OK check OK: 3 files, 3 OK, 0 differ, 0 missing, 0 unreadable");
    for (const char* name : {"a.txt", "dir/b.txt", "c.bin"})
        EXPECT_TRUE(containsLine(lines, std::string("ORVverify OK: ") + name)) << name;

    // One byte of the file changed where it lies on the disc.
    std::fstream written(disc(1), std::ios::in | std::ios::out | std::ios::binary);
    std::string image((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
    size_t at = image.find("second file, to be changed");
    ASSERT_NE(at, std::string::npos);
    auto putByte = [&](char byte) {
        written.seekp((std::streamoff)at);
        written.put(byte);
        written.flush();
    };
    putByte('S');
    lines = check(*c);
    EXPECT_EQ(lines.back(), "ERR check failed: 3 files, 2 OK, 1 differ, 0 missing, 0 unreadable");
    EXPECT_TRUE(containsLine(lines, "ORVverify differs: dir/b.txt"));
    EXPECT_TRUE(containsLine(lines, "ORVverify OK: a.txt"));

    putByte('s');
    // The medium check reads the disc's user ID first: the fault strikes twice.
    orvsim({"fault", "1", "corrupt", "2"});
    lines = check(*c);
    EXPECT_TRUE(containsLine(lines, "ORVverify differs: a.txt"));
    EXPECT_TRUE(containsLine(lines, "ORVverify OK: dir/b.txt"));

    EXPECT_EQ(check(*client("bob", "")).back(), "ERR no such receipt");
    std::string sessions = server.root.read("log/sessions");
    EXPECT_TRUE(contains(sessions, " V OK\n")) << sessions;
    EXPECT_TRUE(contains(sessions, " V check_failed:_3_files,_2_OK,_1_differ")) << sessions;
}

// orvclient saves the receipt of a burn, fetches it later by its id and
// checks the disc with it.
TEST_F(ReceiptSystemTest, ClientSavesFetchesAndChecks) {
    keepDiscInWriter();
    std::filesystem::create_directories(server.root / "upload/sub");
    server.root.write("upload/one.txt", "one\n");
    server.root.write("upload/sub/two.txt", "two\n");
    auto orvclient = [&](std::vector<std::string> args) {
        std::vector<std::string> command = {"/usr/bin/env", "ORV_PORT=" + std::to_string(server.port),
                                            "ORV_PASSWORD=secret",
                                            std::string(ORV_BINARY_DIR) + "/bin/orvclient",
                                            "--user", "alice"};
        command.insert(command.end(), args.begin(), args.end());
        return server.run(command);
    };
    std::string saved = server.root / "disc.sha256";
    RuntimeServer::Result burned = orvclient({"burn", server.root / "upload", "--receipt", saved});
    ASSERT_EQ(burned.status, 0) << burned.output;
    std::string receipt = server.root.read("disc.sha256");
    EXPECT_TRUE(contains(receipt, "  sub/two.txt\n")) << receipt;
    size_t at = burned.output.find("receipt ");
    ASSERT_NE(at, std::string::npos) << burned.output;
    std::string id = burned.output.substr(at + 8, burned.output.find_first_of(" \n", at + 8) - at - 8);
    RuntimeServer::Result fetched = orvclient({"receipt", id});
    EXPECT_EQ(fetched.status, 0);
    EXPECT_EQ(fetched.output, receipt);
    RuntimeServer::Result checked = orvclient({"check-disc", id});
    EXPECT_EQ(checked.status, 0) << checked.output;
    EXPECT_TRUE(contains(checked.output, "OK: sub/two.txt")) << checked.output;
    EXPECT_TRUE(contains(checked.output, "check OK: 2 files")) << checked.output;
}

}  // namespace

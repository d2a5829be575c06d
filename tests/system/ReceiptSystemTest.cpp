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
    void start(int count = 1, const std::string& medium = "CD-R") {
        server.config["ejectOnDone"] = "off";
        startWith(count, medium.c_str(), medium.rfind("DVD", 0) == 0);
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
    // The image digest a receipt holds ("-" for none).
    static std::string imageDigestOf(const std::string& receipt) {
        size_t at = receipt.find("# image SHA-256: ");
        if (at == std::string::npos) return "no image line";
        at += 17;
        return receipt.substr(at, receipt.find('\n', at) - at);
    }
    // sha256sum of the sectors of a written disc from first up to end.
    std::string discDigest(long long first, long long end) const {
        return outputOf({"/bin/sh", "-c",
                         "dd if=\"$0\" bs=2048 skip=\"$1\" count=\"$2\" status=none | sha256sum",
                         disc(1), std::to_string(first), std::to_string(end - first)})
            .substr(0, 64);
    }
    // Sectors of the medium in writer 1 up to the end of its last track.
    long long usedSectors() const {
        std::string show = orvsim({"show", "1"}).output;
        size_t at = show.find(" used=");
        return at == std::string::npos ? -1 : std::stoll(show.substr(at + 6));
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
// owner's name and password or the administrator's password; another account
// hears the same whether the receipt exists or not. An anonymous job's
// receipt opens with the administrator's password only.
TEST_F(ReceiptSystemTest, StatusPageLinksTheReceipt) {
    server.config["anonymousUse"] = "on";
    start();
    auto c = client("alice", "linked");
    ASSERT_EQ(putFile(*c, "seen.txt", "on the page\n"), "OK file stored");
    std::vector<std::string> ids = burn(*c);
    ASSERT_EQ(ids.size(), 1u);
    std::string page = server.exchange("GET /status.html HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(contains(page, "<a href=\"/receipt/" + ids[0] + "\">")) << page;
    std::string get = "GET /receipt/" + ids[0] + " HTTP/1.0\r\n";
    EXPECT_TRUE(contains(server.exchange(get + "\r\n"), " 401 "));
    auto basic = [&](const std::string& name, const std::string& password,
                     const std::string& id) {
        std::string encoded = outputOf({"/bin/sh", "-c", "printf '%s:%s' \"$0\" \"$1\" | base64 -w0",
                                        name, password});
        return server.exchange("GET /receipt/" + id + " HTTP/1.0\r\nAuthorization: Basic " +
                               encoded + "\r\n\r\n");
    };
    std::string receipt = server.root.read("log/receipts/" + ids[0] + ".sha256");
    auto body = [](const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); };
    std::string admin = server.root.read("etc/password.initial").substr(0, 8);
    struct Case {
        const char *name, *password, *status;
        bool mine;  // the receipt itself, else one that does not exist
    } cases[] = {
        {"admin", "wrong", " 401 ", true},       {"admin", admin.c_str(), " 200 ", true},
        {"alice", "secret", " 200 ", true},      {"alice", "wrong", " 401 ", true},
        {"bob", "secret", " 403 ", true},        {"bob", "secret", " 403 ", false},
        {"alice", "secret", " 403 ", false},     {"nobody", "secret", " 401 ", true},
        {"admin", admin.c_str(), " 404 ", false},
    };
    for (const Case& t : cases) {
        std::string answer = basic(t.name, t.password, t.mine ? ids[0] : "20260101-000000-0000");
        EXPECT_TRUE(contains(answer, t.status)) << t.name << " " << t.password << "\n" << answer;
        if (std::string(t.status) == " 200 ") {
            EXPECT_EQ(body(answer), receipt);
        }
    }
    EXPECT_EQ(body(basic("bob", "secret", ids[0])), body(basic("bob", "secret", "20260101-000000-0000")));
    EXPECT_TRUE(contains(server.exchange("GET /receipt/../sessions HTTP/1.0\r\n\r\n"), " 40"));

    orvsim({"insert", "1", "CD-R"});
    auto anonymous = client("", "");
    ASSERT_EQ(anonymous->command("newSession"), "OK ");
    ASSERT_EQ(putFile(*anonymous, "anonymous.txt", "nobody's\n"), "OK file stored");
    std::vector<std::string> nobodys = burn(*anonymous);
    ASSERT_EQ(nobodys.size(), 1u);
    EXPECT_TRUE(contains(basic("alice", "secret", nobodys[0]), " 403 "));
    EXPECT_TRUE(contains(basic("admin", admin, nobodys[0]), " 200 "));
    std::string log = server.root.read("log/log");
    EXPECT_FALSE(contains(log, "secret")) << log;
    EXPECT_FALSE(contains(log, admin));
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

// check-disc on an audio CD reads each track's samples back: the disc as
// written passes, a changed byte is reported with its track, as is the fault
// of a drive that reads a byte wrongly; each check is in the history.
TEST_F(ReceiptSystemTest, CheckDiscReadsAudioTracks) {
    server.config["audioCDSupport"] = "on";
    keepDiscInWriter();
    std::string wav = server.root / "tone.wav";
    outputOf(
        {"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "1.3", "sine", "440"});
    std::string data = server.root.read("tone.wav");
    auto c = client("alice", "tones");
    for (int t = 0; t < 2; t++)
        ASSERT_EQ(c->command("putTrack wav " + std::to_string(data.size()), data),
                  "OK file stored");
    ASSERT_EQ(c->command("setCloseCD"), "OK ");
    std::vector<std::string> ids = burn(*c);
    ASSERT_EQ(ids.size(), 1u);
    auto check = [&]() {
        c->write("checkDisc " + ids[0] + "\n");
        return c->untilFinal();
    };
    std::vector<std::string> lines = check();
    EXPECT_EQ(lines.back(), "OK check OK: 2 tracks, 2 OK, 0 differ, 0 missing, 0 unreadable");
    EXPECT_TRUE(containsLine(lines, "ORVverify OK: track02.cdda"));

    std::string written = server.root.read("sim/writer1/disc");
    size_t second = written.rfind(data.substr(data.size() - 4000));  // the end of track 2
    ASSERT_NE(second, std::string::npos);
    std::fstream disc1(disc(1), std::ios::in | std::ios::out | std::ios::binary);
    disc1.seekp((std::streamoff)second);
    disc1.put((char)~written[second]);
    disc1.flush();
    lines = check();
    EXPECT_EQ(lines.back(), "ERR check failed: 2 tracks, 1 OK, 1 differ, 0 missing, 0 unreadable");
    EXPECT_TRUE(containsLine(lines, "ORVverify differs: track02.cdda"));
    EXPECT_TRUE(containsLine(lines, "ORVverify OK: track01.cdda"));

    disc1.seekp((std::streamoff)second);
    disc1.put(written[second]);
    disc1.flush();
    orvsim({"fault", "1", "corrupt", "2"});
    lines = check();
    EXPECT_TRUE(containsLine(lines, "ORVverify differs: track01.cdda"));
    EXPECT_TRUE(containsLine(lines, "ORVverify OK: track02.cdda"));
    std::string sessions = server.root.read("log/sessions");
    EXPECT_TRUE(contains(sessions, " V OK\n")) << sessions;
    EXPECT_TRUE(contains(sessions, " V check_failed:_2_tracks,_1_OK,_1_differ")) << sessions;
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

// ---- the image's digest of DVD sessions and uploaded images ----------------------------

// A DVD written from a session: growisofs runs mkisofs through ORVmkisofs,
// which takes the digest of the image as it passes. The receipt of the first
// session holds the digest of the disc's sectors and file lines that
// sha256sum -c accepts; the receipt of a session appended (-M) holds that of
// the sectors from where growisofs put it.
class DVDSessionDigest : public ReceiptSystemTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(DVDSessionDigest, MatchesTheDisc) {
    const std::string medium = GetParam();
    server.config["ejectOnReservation"] = "off";
    start(1, medium);
    std::vector<std::string> ids;
    for (const char* project : {"first", "second"}) {
        SCOPED_TRACE(project);
        auto c = client("alice", project);
        ASSERT_EQ(c->command("setMedium " + medium), "OK ");
        ASSERT_EQ(c->command("setShowMkisofs"), "OK ");
        ASSERT_EQ(putFile(*c, std::string(project) + "/small.txt", std::string(project) + "\n"),
                  "OK file stored");
        ASSERT_EQ(putFile(*c, std::string(project) + "/big.bin", randomBytes(3000000, 5)),
                  "OK file stored");
        c->write("burnSession\n");
        std::vector<std::string> lines = c->untilFinal();
        ASSERT_EQ(lines.back(), "OK cdrecord success");
        std::vector<std::string> made = receiptIds(lines);
        ASSERT_EQ(made.size(), 1u);
        std::string receipt = server.root.read("log/receipts/" + made[0] + ".sha256");
        // Where the session starts: growisofs tells its mkisofs with -C.
        long long start = 0;
        for (const std::string& line : lines) {
            if (!contains(line, "Executing '")) continue;
            EXPECT_TRUE(contains(line, "/ORVmkisofs ")) << line;
            size_t at = line.find(" -C ");
            if (at != std::string::npos) start = std::stoll(line.substr(line.find(',', at) + 1));
        }
        EXPECT_EQ(start > 0, ids.size() == 1) << start;
        EXPECT_EQ(imageDigestOf(receipt), discDigest(start, usedSectors())) << receipt;
        if (start == 0) {
            RuntimeServer::Result check =
                sha256sumCheck(readBack(disc(1), receipt, "read-first"), receipt);
            EXPECT_EQ(check.status, 0) << check.output;
            EXPECT_TRUE(contains(check.output, "first/big.bin: OK")) << check.output;
        }
        ids.push_back(made[0]);
    }
    EXPECT_NE(ids[0], ids[1]);
}

INSTANTIATE_TEST_SUITE_P(Media, DVDSessionDigest, ::testing::Values("DVD+R", "DVD+RW"),
                         [](const auto& info) {
                             std::string name = info.param;
                             return name == "DVD+R" ? std::string("DVDPlusR") : "DVDPlusRW";
                         });

// A DVD session that writes no image has no digest, and its job succeeds
// all the same: a dry run, and a server without ORVmkisofs, which says so.
TEST_F(ReceiptSystemTest, DVDWithoutImageDigest) {
    server.config["binDir"] = server.root / "no-helpers";
    server.config["ejectOnReservation"] = "off";
    start(1, "DVD+R");
    for (bool dryRun : {false, true}) {
        SCOPED_TRACE(dryRun);
        if (dryRun) {
            server.stop();
            server.config.erase("binDir");
            server.start();
        }
        auto c = client("alice", dryRun ? "dry" : "plain");
        ASSERT_EQ(c->command("setMedium DVD+R"), "OK ");
        if (dryRun) ASSERT_EQ(c->command("setLaserOff"), "OK ");
        ASSERT_EQ(putFile(*c, "file.txt", "no digest\n"), "OK file stored");
        std::vector<std::string> ids = burn(*c);
        ASSERT_EQ(ids.size(), 1u);
        std::string receipt = server.root.read("log/receipts/" + ids[0] + ".sha256");
        EXPECT_EQ(imageDigestOf(receipt), "-") << receipt;
        EXPECT_TRUE(contains(receipt, "  file.txt\n")) << receipt;
        if (!dryRun)
            EXPECT_TRUE(contains(server.output(), "no image digest: " +
                                                      (server.root / "no-helpers/ORVmkisofs") +
                                                      " is missing"));
    }
    EXPECT_TRUE(contains(orvsim({"show", "1"}).output, "sessions=1 "));
}

// An uploaded image, sent in two parts, is written as it is: the receipt's
// image digest is the image's, taken while it came in, also after a restart
// of the server between the upload and the burn; an image changed in the
// spool since is read once more.
struct UploadedImageCase {
    const char* name;
    const char* medium;
    bool restart;
    bool changed;
};

class UploadedImageDigest : public ReceiptSystemTest,
                            public ::testing::WithParamInterface<UploadedImageCase> {};

TEST_P(UploadedImageDigest, MatchesTheImage) {
    const UploadedImageCase& c = GetParam();
    start(1, c.medium);
    std::filesystem::create_directories(server.root / "tree");
    server.root.write("tree/inside.txt", "inside the image\n");
    server.root.write("tree/noise.bin", randomBytes(2500000, 9));
    std::string iso = server.root / "upload.iso";
    outputOf({"genisoimage", "-quiet", "-R", "-o", iso, server.root / "tree"});
    std::string bytes = server.root.read("upload.iso");
    std::string expected = outputOf({"sha256sum", iso}).substr(0, 64);
    size_t half = bytes.size() / 2;
    auto uploader = client("alice", "image");
    ASSERT_EQ(uploader->command("putTrack iso " + std::to_string(half), bytes.substr(0, half)),
              "OK file stored");
    ASSERT_EQ(uploader->command("putTrack continue " + std::to_string(bytes.size() - half),
                                bytes.substr(half)),
              "OK file stored");
    std::string track = "spool/alice-image/track001.iso";
    if (c.restart) {
        ASSERT_EQ(uploader->command("quit"), "OK ");
        uploader.reset();
        server.stop();
        std::string journal = server.root.read("spool/alice-image/ORVserver.sha256");
        EXPECT_TRUE(contains(journal, expected + " " + std::to_string(bytes.size()) +
                                          " ")) << journal;
        server.start();
        uploader = client("alice", "image");
    }
    if (c.changed)
        ASSERT_EQ(server.run({"/usr/bin/touch", "-d", "2001-01-01", server.root / track}).status, 0);
    ASSERT_EQ(uploader->command("setMedium " + std::string(c.medium)), "OK ");
    std::vector<std::string> ids = burn(*uploader);
    ASSERT_EQ(ids.size(), 1u);
    std::string receipt = server.root.read("log/receipts/" + ids[0] + ".sha256");
    EXPECT_EQ(imageDigestOf(receipt), expected) << receipt;
    EXPECT_EQ(contains(server.output(), "no digest recorded for "), c.changed);
    EXPECT_EQ(discDigest(0, (long long)bytes.size() / 2048), expected);
}

const UploadedImageCase kUploadedImageCases[] = {
    {"OnACD", "CD-R", false, false},
    {"OnADVD", "DVD-R", false, false},
    {"AfterARestart", "DVD+R", true, false},
    {"ChangedSinceTheUpload", "CD-R", true, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, UploadedImageDigest, ::testing::ValuesIn(kUploadedImageCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

#include "spool/FileHashes.h"

#include "support/SpoolFixture.h"

namespace {

class FileHashesTest : public SpoolTest {
  protected:
    void SetUp() override {
        SpoolTest::SetUp();
        store = makeStore();
        reopen(true);
    }
    void TearDown() override {
        session.reset();
        store.reset();
        SpoolTest::TearDown();
    }
    void reopen(bool discard = false) {
        session.reset();
        session = open(*store, connection, "p", discard);
    }
    void putFile(const std::string& name, const std::string& bytes) {
        Upload upload(dir, bytes);
        session->putFile(upload.stream(), String(name.c_str()), (int64_t)bytes.size(), 0644, 1000);
    }
    // The digest the session keeps for a file of its data track; "" for none.
    std::string kept(const std::string& name) const {
        std::string path = spool + "/alice-p/track001/" + name;
        struct stat status;
        if (::stat(path.c_str(), &status) != 0) return "";
        return session->hashes().digestOf("track001/" + name, status).value_or("");
    }
    // The line sha256sum writes for a file of the test's directory.
    std::string sha256sum(const std::string& name) const {
        EXPECT_EQ(runProgram({"sh", "-c", "cd \"$0\" && sha256sum -- \"$1\" > \"$2\"",
                              dir.path(), name, dir / "sum.out"}),
                  0);
        return dir.read("sum.out");
    }
    std::string actual(const std::string& name) const {
        return sha256sum("spool/alice-p/track001/" + name).substr(0, 64);
    }

    std::shared_ptr<Store> store;
    FakeConnection connection;
    std::unique_ptr<Session> session;
};

// Every way a file reaches the data track leaves the digest of what it holds,
// taken as it was written: whole uploads, pieces, placeholders, a file sent
// again, a link to a file of the server; a removed one leaves none, nor does a
// linked tree (a receipt reads it).
TEST_F(FileHashesTest, EveryUploadIsHashed) {
    putFile("whole.bin", randomBytes(300000, 1));
    // Larger than a batch of the digests' thread.
    putFile("large.bin", randomBytes(3 * (1 << 20) + 12345, 4));
    session->putFileStart(String("pieces.bin"));
    std::string piece = randomBytes(1500000, 2);
    session->putFileContinue(reinterpret_cast<const unsigned char*>(piece.data()), 1500000);
    Upload more(dir, randomBytes(1100000, 3));
    session->putFileContinue(more.stream(), 1100000);
    session->putFileContinue(reinterpret_cast<const unsigned char*>(piece.data()), 70000);
    session->putFileEnd(0644, 0);
    session->putDummy(String("///... 5000 x *"), String("dummy"), 5000, 0644, 0);
    putFile("again.txt", "first version\n");
    putFile("again.txt", "second version\n");
    putFile("gone/x", "soon removed");
    session->remove(String("gone"));
    dir.write("export/server.txt", "on the server\n");
    std::filesystem::create_directories(dir / "export/tree/sub");
    dir.write("export/tree/sub/deep.txt", "deep\n");
    session->linkFile(String((dir / "export/server.txt").c_str()), String("linked.txt"));
    session->linkFile(String((dir / "export/tree").c_str()), String("linkedTree"));

    for (const char* name :
         {"whole.bin", "large.bin", "pieces.bin", "dummy", "again.txt", "linked.txt"}) {
        EXPECT_EQ(kept(name), actual(name)) << name;
        EXPECT_EQ(kept(name).size(), 64u) << name;
    }
    EXPECT_EQ(kept("linkedTree/sub/deep.txt"), "");
    EXPECT_EQ(session->hashes().count(), 6u);
}

// Thousands of small files share the digests' batches; each digest belongs to
// its own file, also to the second of two files sent under one name with the
// same size and time, and all reach the journal.
TEST_F(FileHashesTest, ManySmallFilesInOrder) {
    constexpr int kFiles = 3000;
    for (int i = 0; i < kFiles; i++)
        putFile("many/f" + std::to_string(i), randomBytes((size_t)(i * 37) % 2000, (unsigned)i));
    putFile("same.bin", std::string(100, 'a'));
    putFile("same.bin", std::string(100, 'b'));
    session->saveInfo(true);
    reopen();
    for (int i = 0; i < kFiles; i += 7) {
        std::string name = "many/f" + std::to_string(i);
        std::string path = spool + "/alice-p/track001/" + name;
        ASSERT_EQ(kept(name), sha256OfFile(path.c_str()).value_or("-")) << name;
    }
    EXPECT_EQ(kept("same.bin"), actual("same.bin"));
    EXPECT_EQ(session->hashes().count(), (size_t)kFiles + 1);
}

// The digests outlive the session object (a reopened session, a restarted
// daemon) and count only while the file is as it was hashed.
TEST_F(FileHashesTest, KeptAcrossReopening) {
    putFile("kept.txt", "kept\n");
    putFile("replaced.txt", "old\n");
    putFile("replaced.txt", "new\n");
    putFile("changed.txt", "as sent\n");
    reopen();
    EXPECT_EQ(kept("kept.txt"), actual("kept.txt"));
    EXPECT_EQ(kept("replaced.txt"), actual("replaced.txt"));
    dir.write("spool/alice-p/track001/changed.txt", "changed behind the server\n");
    EXPECT_EQ(kept("changed.txt"), "");
    // A session started anew forgets them.
    reopen(true);
    EXPECT_EQ(session->hashes().count(), 0u);
}

// An image track's digest grows with each part sent; it is recorded after
// every part (a daemon ended between parts keeps it) and stays when the
// session moves on. An image linked from the server is read once; a track
// filled otherwise (a disc read into it) has none.
TEST_F(FileHashesTest, ImageTracksAreHashed) {
    std::string image = randomBytes(3 * (1 << 20) + 4096, 5);
    auto digestOf = [&](const std::string& track) {
        struct stat status;
        std::string path = spool + "/alice-p/" + track;
        if (::stat(path.c_str(), &status) != 0) return std::string();
        return session->hashes().digestOf(track, status).value_or("");
    };
    session->newTrack(String("iso"), false);
    size_t at = 0;
    for (size_t part : {(size_t)1000, (size_t)(2 << 20), image.size() - 1000 - (2 << 20)}) {
        Upload upload(dir, image.substr(at, part));
        session->storeTrackData(upload.stream(), (int64_t)part);
        at += part;
        EXPECT_EQ(digestOf("track001.iso"), sha256sum("spool/alice-p/track001.iso").substr(0, 64));
    }
    putFile("after.txt", "a data track follows\n");
    dir.write("export/server.iso", image.substr(0, 100000));
    session->linkTrack(String((dir / "export/server.iso").c_str()), String("iso"));
    session->newTrack(String("iso"), true);
    dir.write("spool/alice-p/track004.iso", "written by another program");
    reopen();
    EXPECT_EQ(digestOf("track001.iso"), sha256sum("spool/alice-p/track001.iso").substr(0, 64));
    EXPECT_EQ(digestOf("track003.iso"), sha256sum("export/server.iso").substr(0, 64));
    EXPECT_EQ(digestOf("track004.iso"), "");
    // Read once when none is recorded.
    EXPECT_EQ(session->fileDigest(String((spool + "/alice-p/track004.iso").c_str())),
              sha256sum("spool/alice-p/track004.iso").substr(0, 64));
}

// Lines as sha256sum writes them, also for names it escapes.
TEST_F(FileHashesTest, LinesAsSha256sumWritesThem) {
    const std::string names[] = {"plain.txt", "with blank", "back\\slash", "line\nfeed",
                                 "\xce\xb1\xce\xb2\xce\xb3.txt", " leading"};
    for (const std::string& name : names) {
        dir.write(name, "x");
        std::string expected = sha256sum(name);
        std::string hex = sha256OfFile((dir / name).c_str()).value_or("");
        EXPECT_EQ(checksumLine(hex, name) + "\n", expected) << name;
        std::string parsedHex, parsedName;
        ASSERT_TRUE(parseChecksumLine(checksumLine(hex, name), parsedHex, parsedName)) << name;
        EXPECT_EQ(parsedName, name);
        EXPECT_EQ(parsedHex, hex);
    }
    std::string hex, name;
    EXPECT_FALSE(parseChecksumLine("# a comment", hex, name));
}

}  // namespace

/*
 * Drives one session against a real temporary spool directory, then reads back the files, counters
 * and exception texts. Before each test the fixture opens a session for project "p", and its
 * helpers push bytes through an upload stream as a client would. The tests tie together the track
 * a byte lands in, the bytes and files the session counts, and the position at which the stream is
 * left. Closing the session writes its counters to ORVserver.info, so a test that checks that file
 * resets the session first.
 */
#include "spool/Session.h"

#include "support/SpoolFixture.h"
#include "process/AudioToWAV.h"

namespace {

class SessionTest : public SpoolTest {
  protected:
    void SetUp() override {
        SpoolTest::SetUp();
        store = makeStore();
        session = open(*store, connection, "p");
        base = spool + "/alice-p";
    }
    void TearDown() override {
        // The session goes before the store it was opened from, and both go before the base class
        // takes down its own set-up.
        session.reset();
        store.reset();
        SpoolTest::TearDown();
    }
    void putFile(const std::string& name, const std::string& bytes) {
        Upload upload(dir, bytes);
        session->putFile(upload.stream(), String(name.c_str()), (int64_t)bytes.size(), 0644, 0);
    }
    void putTrack(const char* kind, const std::string& bytes) {
        Upload upload(dir, bytes);
        session->newTrack(String(kind), false);
        session->storeTrackData(upload.stream(), (int64_t)bytes.size());
    }
    std::vector<std::string> walk() {
        std::vector<std::string> names;
        // A null track ends the loop. Cutting base.size() + 1 characters drops the session
        // directory and the slash after it, which leaves names such as "track001".
        for (auto track = session->firstTrack(); track; track = session->nextTrack())
            names.push_back(std::string(track->cString()).substr(base.size() + 1));
        return names;
    }

    std::shared_ptr<Store> store;
    FakeConnection connection;
    std::unique_ptr<Session> session;
    std::string base;
};

// Data files share a track until an audio track comes between; the engine's
// walk takes the tracks in number order and skips information files.
TEST_F(SessionTest, TracksFollowTheKindsOfTheUploads) {
    putFile("a", "first");
    putFile("dir/b", "second");
    makeWAV("tone.wav", 44100, 2);
    putTrack("WAV", dir.read("tone.wav"));
    // The current track is track002.wav, so this text takes over its number and becomes
    // track002.inf without using up a new one. The data file after it starts track003, because an
    // audio track now lies between it and track001.
    putTrack("inf", "CD-Text");
    putFile("c", "third");
    putTrack("iso", "image");
    putTrack("dir", "odd");
    putTrack("inf", "not after an audio track");

    EXPECT_EQ(dir.read("spool/alice-p/track001/a"), "first");
    EXPECT_EQ(dir.read("spool/alice-p/track001/dir/b"), "second");
    EXPECT_EQ(dir.read("spool/alice-p/track002.inf"), "CD-Text");
    EXPECT_EQ(dir.read("spool/alice-p/track003/c"), "third");
    EXPECT_EQ(dir.read("spool/alice-p/track004.iso"), "image");
    // The name is what exchanging the last four characters for ".inf" gives: track002.wav turns
    // into track002.inf, but track005 has no extension to lose and turns into trac.inf.
    EXPECT_EQ(dir.read("spool/alice-p/trac.inf"), "not after an audio track");
    EXPECT_EQ(session->tracks(), 5);
    // Just the three putFile calls count as files; uploads stored as whole tracks and information
    // texts do not.
    EXPECT_EQ(session->files(), 3);
    EXPECT_EQ(walk(), (std::vector<std::string>{"track001", "track002.wav", "track003",
                                                "track004.iso", "track005"}));
    WAVInfo converted = AudioToWAV::readWAVInfo((base + "/track002.wav").c_str());
    EXPECT_EQ(converted.channels, 2);
    // A plain WAV header takes 44 bytes, so the size in the header must match the rest of the file
    // exactly.
    EXPECT_EQ(converted.dataSize, fileSize(base + "/track002.wav") - 44);
    // 44100 frames of two 16-bit channels make 176400 bytes, one second of sound. The tolerance of
    // 5 percent lets the converted length differ by up to 8820 bytes.
    EXPECT_NEAR((double)converted.dataSize, 176400.0, 176400.0 * 0.05);
}

TEST_F(SessionTest, InformationWithoutACurrentTrackGetsANumber) {
    // With no track to attach to, the text becomes a track itself: it gets number 1, a name
    // without extension, and is counted.
    putTrack("inf", "text");
    EXPECT_EQ(dir.read("spool/alice-p/track001"), "text");
    EXPECT_EQ(session->tracks(), 1);
}

TEST_F(SessionTest, LinkedTracksAreCDAudioOrConverted) {
    std::string cdFormat = makeWAV("cd.wav", 44100, 2);
    std::string mono = makeWAV("mono.wav", 44100, 1);
    session->linkTrack(String(cdFormat.c_str()), String("wav"));
    session->linkTrack(String(mono.c_str()), String("wav"));
    session->closeAudioTrack();
    EXPECT_TRUE(isLink(base + "/track001.wav"));
    // Audio that is already 44100 Hz stereo is linked as it stands, so the link must point at the
    // very path that was given.
    EXPECT_EQ(std::filesystem::read_symlink(base + "/track001.wav"), cdFormat);
    EXPECT_FALSE(isLink(base + "/track002.wav"));
    WAVInfo converted = AudioToWAV::readWAVInfo((base + "/track002.wav").c_str());
    EXPECT_EQ(converted.channels, 2);
    EXPECT_EQ(converted.sampleRate, 44100);
    // The mono source holds half as many data bytes as the stereo one; doubling its channels has
    // to bring it to the same size.
    EXPECT_EQ(converted.dataSize, AudioToWAV::readWAVInfo(cdFormat.c_str()).dataSize);

    std::string missing = dir / "missing.wav";
    EXPECT_EQ(messageOf([&] { session->linkTrack(String(missing.c_str()), String("wav")); }),
              "Cannot open track " + missing + " on the server");
}

// A linked track is a file or directory of the server; nothing is written
// through it.
TEST_F(SessionTest, LinkedTracksAreNeverWrittenThrough) {
    std::filesystem::create_directories(dir / "export/tree");
    session->linkTrack(String((dir / "export/tree").c_str()), String("dir"));
    // The linked directory is track001, but it is no data track to add to, so the file opens
    // track002 instead of landing in the export.
    putFile("x", "data");
    EXPECT_TRUE(std::filesystem::is_empty(dir / "export/tree"));
    EXPECT_EQ(dir.read("spool/alice-p/track002/x"), "data");

    std::string cdFormat = makeWAV("cd.wav", 44100, 2);
    std::string original = dir.read("cd.wav");
    session->linkTrack(String(cdFormat.c_str()), String("wav"));
    Upload upload(dir, "appended?NEXT");
    // The announced nine bytes are "appended?". They are consumed although the store is refused,
    // which leaves exactly "NEXT" in the stream.
    EXPECT_EQ(messageOf([&] { session->storeTrackData(upload.stream(), 9); }),
              "cannot store track");
    EXPECT_EQ(upload.rest(), "NEXT");
    EXPECT_EQ(dir.read("cd.wav"), original);
}

TEST_F(SessionTest, NamesThroughLinksOrUpwardsAreRefused) {
    std::filesystem::create_directories(dir / "export/target");
    putFile("a/plain", "x");
    // The earlier putFile made "a" a real directory of the track; "a/b" now is a link to a
    // directory outside the session, so any name below it would leave the spool.
    session->linkFile(String((dir / "export/target").c_str()), String("a/b"));
    Upload upload(dir, "");
    struct Case {
        const char* name;
        std::function<void(const String&)> operation;
    } operations[] = {
        {"putFileStart", [&](const String& n) { session->putFileStart(n); }},
        {"mkdir", [&](const String& n) { session->mkdir(n, 0755, 0); }},
        {"remove", [&](const String& n) { session->remove(n); }},
        {"linkFile", [&](const String& n) { session->linkFile(String("/"), n); }},
    };
    for (const Case& c : operations) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(messageOf([&] { c.operation(String("a/b/c")); }), "file name contains link");
        EXPECT_EQ(messageOf([&] { c.operation(String("a//b")); }), "file name contains link");
        EXPECT_EQ(messageOf([&] { c.operation(String("x/../../y")); }), "file name contains /../");
        // Three dots are an ordinary name, so the check must not refuse everything that begins
        // with two. An empty message means that nothing was thrown. The operations share one
        // session, so each meets what the one before it left under this name.
        EXPECT_EQ(messageOf([&] { c.operation(String("a/...")); }), "");
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir / "export/target"));
    EXPECT_EQ(dir.read("spool/alice-p/track001/a/plain"), "x");
}

// Every stream-fed operation reads the announced bytes, also when it fails,
// so that the next command line comes from the right place.
TEST_F(SessionTest, RefusedUploadsKeepTheStreamInStep) {
    set("maxMBytesPerSession", "1");
    // Exactly as many bytes as the limit of 1 MB allows, so that one more byte is too many. The
    // limit is changed after the session was opened and still has to apply.
    std::string mebibyte(1048576, 'm');
    struct Case {
        const char* name;
        std::string data;
        std::function<void(InputStream&, int64_t)> upload;
        const char* message;
    } cases[] = {
        {"no open file", "abc", [&](InputStream& s, int64_t n) { session->putFileContinue(s, n); },
         "no open file"},
        {"too big", mebibyte + "!",
         [&](InputStream& s, int64_t n) { session->putFile(s, String("big"), n, 0644, 0); },
         "session too big"},
        {"cannot open", "abc",
         [&](InputStream& s, int64_t n) { session->putFile(s, String("a/../"), n, 0644, 0); },
         "file name contains /../"},
        {"rejected audio", randomBytes(200000, 5),
         [&](InputStream& s, int64_t n) {
             session->newTrack(String("wav"), false);
             session->storeTrackData(s, n);
         },
         "unexpected end of converter"},
        {"audio too big", std::string(1100000, 0),
         [&](InputStream& s, int64_t n) {
             session->newTrack(String("wav"), true);
             session->storeTrackData(s, n);
         },
         "session too big"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Upload upload(dir, c.data + "NEXT", 1000);
        // The announced size covers the case's data but not "NEXT", which stands for the following
        // command line.
        EXPECT_EQ(messageOf([&] { c.upload(upload.stream(), (int64_t)c.data.size()); }), c.message);
        EXPECT_EQ(upload.rest(), "NEXT");
        // A refused upload gives back whatever it had counted. The cases share the session, so
        // each one starts with the whole megabyte free.
        EXPECT_EQ(session->bytes(), 0);
    }
    // A refused file leaves nothing behind and is not counted.
    EXPECT_EQ(fileSize(base + "/track001/big"), -1);
    EXPECT_EQ(session->files(), 0);
    // The limit is inclusive: 1048576 bytes fit, and after them even a dummy of 100 bytes is
    // refused.
    putFile("fits", mebibyte);
    EXPECT_EQ(session->bytes(), 1048576);
    EXPECT_EQ(messageOf([&] { session->putDummy(String("///... "), String("d"), 100, 0644, 0); }),
              "session too big");
    EXPECT_EQ(fileSize(base + "/track001/d"), -1);
    EXPECT_EQ(session->files(), 1);

    // A negative size announces nothing.
    Upload negative(dir, "NEXT");
    session->newTrack(String("wav"), false);
    session->storeTrackData(negative.stream(), -5);
    EXPECT_EQ(negative.rest(), "NEXT");
}

// A placeholder larger than the session's room is refused before a byte of
// it is written.
TEST_F(SessionTest, OversizedDummyIsNotWrittenInPart) {
    set("maxMBytesPerSession", "1");
    EXPECT_EQ(messageOf([&] {
                  session->putDummy(String("///... 2000000 x *"), String("d"), 2000000, 0644, 0);
              }),
              "session too big");
    EXPECT_EQ(fileSize(base + "/track001/d"), -1);
    EXPECT_EQ(session->files(), 0);
    EXPECT_EQ(session->bytes(), 0);
}

// A client that goes away in the middle of an upload leaves counted exactly
// what reached the disk.
TEST_F(SessionTest, EndedUploadCountsWhatIsOnDisk) {
    // The client announces four chunks but delivers two and 5000 bytes of the third.
    Upload upload(dir, std::string(2 * Session::kChunk + 5000, 'u'), 4000);
    EXPECT_EQ(messageOf([&] {
                  session->putFile(upload.stream(), String("cut"), 4 * Session::kChunk, 0644, 0);
              }),
              "unexpected end of inStream");
    int64_t onDisk = fileSize(base + "/track001/cut");
    // Data is written in whole chunks, so the 5000 bytes of the unfinished one are not on disk and
    // must not be counted either.
    EXPECT_EQ(onDisk, 2 * Session::kChunk);
    EXPECT_EQ(session->bytes(), onDisk);
    EXPECT_EQ(store->sizeInKBytes(), onDisk / 1024);
    session.reset();
    // Unlike a refused file, the cut one stays on disk and is counted, hence files=1.
    EXPECT_EQ(dir.read("spool/alice-p/ORVserver.info"),
              "sizeInKBytes=" + std::to_string(onDisk / 1024) + "\nfiles=1\ntracks=1\n");
}

TEST_F(SessionTest, FilesDirectoriesAndDummies) {
    Upload pieces(dir, "0123456789", 3);
    // The trailing slash is dropped; the file is stored as "piece".
    session->putFileStart(String("piece/"));
    session->putFileContinue(pieces.stream(), 4);
    // Bytes from memory and from the stream may alternate within one open file: "0123", then "--",
    // then "456789" give the 12 bytes checked below.
    session->putFileContinue(reinterpret_cast<const unsigned char*>("--"), 2);
    session->putFileContinue(pieces.stream(), 6);
    session->putFileEnd(0640, 1234567);
    EXPECT_EQ(dir.read("spool/alice-p/track001/piece"), "0123--456789");
    struct stat status;
    ASSERT_EQ(::stat((base + "/track001/piece").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(status.st_mtime, 1234567);

    session->putDummy(String("///... 70000 name *"), String("dummy"), 70000, 0644, 0);
    std::string dummy = dir.read("spool/alice-p/track001/dummy");
    // The description is 19 characters long and begins the file; zero bytes fill it up to the
    // requested 70000.
    EXPECT_EQ(dummy, "///... 70000 name *" + std::string(70000 - 19, '\0'));

    session->mkdir(String("made/deep"), 0755, 7654321);
    ASSERT_EQ(::stat((base + "/track001/made/deep").c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mtime, 7654321);

    // A file replaces a directory tree of its name.
    putFile("made/deep/inner", "x");
    putFile("made", "now a file");
    EXPECT_EQ(dir.read("spool/alice-p/track001/made"), "now a file");
    // And a link of its name, which it never writes through.
    dir.write("outside", "kept");
    // The link is made directly on disk, so the session has to notice it there when it opens the
    // name.
    ASSERT_EQ(::symlink((dir / "outside").c_str(), (base + "/track001/link").c_str()), 0);
    putFile("link", "stored");
    EXPECT_EQ(dir.read("outside"), "kept");
    EXPECT_EQ(dir.read("spool/alice-p/track001/link"), "stored");
    session->remove(String("link"));
    session->remove(String("made"));
    // Removing a name that does not exist, even below an absent directory, is no error.
    session->remove(String("absent/entry"));
    EXPECT_FALSE(std::filesystem::exists(base + "/track001/made"));
    // Counted are piece, dummy, made/deep/inner, made and link. Directories do not count, and
    // neither replacing nor removing a file lowers the number.
    EXPECT_EQ(session->files(), 5);
    // The same holds for bytes: piece 12, dummy 70000, inner 1, made 10 and link 6, although some
    // of these files are gone by now.
    EXPECT_EQ(session->bytes(), 12 + 70000 + 1 + 10 + 6);
}

TEST_F(SessionTest, ReopenedSessionsContinueTheirCounters) {
    makeSessionDirectory("alice-old", "sizeInKBytes=2000\nfiles=3\ntracks=2\n");
    FakeConnection other;
    auto reopened = open(*store, other, "old", false);
    // The info file keeps KiB, so 2000 of them come back as 2000 * 1024 bytes.
    EXPECT_EQ(reopened->bytes(), 2048000);
    EXPECT_EQ(reopened->files(), 3);
    Upload upload(dir, "12345");
    reopened->putFile(upload.stream(), String("f"), 5, 0644, 0);
    EXPECT_EQ(dir.read("spool/alice-old/track003/f"), "12345");
    reopened.reset();
    // The stored size is rounded up: 2048005 bytes are more than 2000 KiB and are written as 2001.
    // The two recorded tracks make the new file go to track003.
    EXPECT_EQ(dir.read("spool/alice-old/ORVserver.info"), "sizeInKBytes=2001\nfiles=4\ntracks=3\n");
}

TEST_F(SessionTest, AGapInTheTrackNumbersEndsTheWalk) {
    for (const char* track : {"track001", "track003"})
        std::filesystem::create_directory(base + "/" + track);
    dir.write("spool/alice-p/track002.inf", "not a track");
    // The walk looks at the directory, not at the session's counter, since the session itself made
    // none of these tracks. An information file does not fill the gap at number 2.
    EXPECT_EQ(walk(), (std::vector<std::string>{"track001"}));
}

TEST_F(SessionTest, ClosingWithRemoveSessionsRemovesTheDirectory) {
    // The switch is set while the session is already open, so it has to be read at closing time.
    Config::instance().removeSessions = true;
    putFile("a", "x");
    session.reset();
    EXPECT_FALSE(std::filesystem::exists(base));
    EXPECT_EQ(store->sessionsTotal(), 0);
    EXPECT_EQ(store->openCount(), 0);
}

}  // namespace

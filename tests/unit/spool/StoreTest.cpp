/*
 * Tests the store, which hands out sessions, limits how many are open at once and keeps the total
 * size of the spool. Sessions are opened through simulated connections and write real files; the
 * tests then compare the directory with the store's counters. A store takes its starting totals
 * from the info files it finds when constructed, so tests that prepare sessions do so before
 * makeStore(). Space is reclaimed from closed sessions in the order of their directories'
 * modification times, which the tests set by hand. Two tests mount a small file system over the
 * spool to reach a disk that is really full.
 */
#include "spool/Store.h"

#include <sys/mount.h>

#include <future>
#include <thread>

#include "support/SpoolFixture.h"
#include "base/Clock.h"

namespace {

using StoreTest = SpoolTest;

// A file system of 1 MiB over the spool directory while it lives (root only).
struct SmallSpool {
    // A failed mount is only recorded, so the test can skip itself. The object has to be created
    // before the store, both to cover the directory in time and to be destroyed after everything
    // that uses it.
    explicit SmallSpool(const std::string& path)
        : path(path), mounted(::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=1m") == 0) {}
    ~SmallSpool() {
        // MNT_DETACH takes the mount out of the tree even if something still has a file open on
        // it.
        if (mounted) ::umount2(path.c_str(), MNT_DETACH);
    }
    std::string path;
    bool mounted;
};

// Slashes and hyphens inside either part become underscores, so the one hyphen left separates user
// from project. The whole name is limited to 64 characters: a user of 70 is cut to 63 to leave
// room for the hyphen, and after "user-" 59 characters of the project remain.
TEST(StoreNameTest, UserAndProjectPartsAreReplacedAndCut) {
    struct Case {
        std::string user, project, name;
    } cases[] = {
        {"a/b-c", "x-y", "a_b_c-x_y"},
        {std::string(70, 'u'), "p", std::string(63, 'u') + "-"},
        {"user", std::string(100, 'p'), "user-" + std::string(59, 'p')},
        {"", "", "-"},
        {":anon", "0007", ":anon-0007"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Store::sessionName(c.user.c_str(), c.project.c_str()).cString(), c.name);
}

TEST_F(StoreTest, NewSessionDiscardsAndOpenSessionContinues) {
    auto store = makeStore();
    FakeConnection connection;
    std::string dirPath = spool + "/alice-p";
    {
        auto session = open(*store, connection, "p");
        Upload upload(dir, "hello");
        session->putFile(upload.stream(), String("a.txt"), 5, 0644, 0);
    }
    // Five bytes are recorded as one KiB, since sizes are rounded up.
    EXPECT_EQ(dir.read("spool/alice-p/ORVserver.info"), "sizeInKBytes=1\nfiles=1\ntracks=1\n");
    // Sets the directory's time far back, so that the check further down can tell that reopening
    // renewed it. Without the renewal a session in use could look like the oldest one to the
    // removal.
    setModificationTime(dirPath, 1000);
    {
        auto session = open(*store, connection, "p", false);
        EXPECT_EQ(session->files(), 1);
        EXPECT_EQ(session->tracks(), 1);
        EXPECT_EQ(dir.read("spool/alice-p/track001/a.txt"), "hello");
        struct stat status;
        ASSERT_EQ(::stat(dirPath.c_str(), &status), 0);
        EXPECT_GT(status.st_mtime, 1000);
    }
    {
        // The last argument decides between the two: true throws away the earlier contents, false
        // continues with the files and counters found.
        auto session = open(*store, connection, "p", true);
        EXPECT_EQ(session->files(), 0);
        EXPECT_FALSE(std::filesystem::exists(dirPath + "/track001"));
    }
    // A closed session is still one of the total; only its slot is free again.
    EXPECT_EQ(store->sessionsTotal(), 1);
    EXPECT_EQ(store->openCount(), 0);
}

TEST_F(StoreTest, RefusedSessionsLeaveNoSlotTaken) {
    set("maxOpenSessions", "2");
    auto store = makeStore();
    FakeConnection first, second;
    dir.write("spool/alice-file", "x");
    // A directory without an info file is not accepted as a session, just as the plain file above
    // is not.
    std::filesystem::create_directory(spool + "/alice-directory");
    auto held = open(*store, first, "held");
    struct Case {
        const char* project;
        const char* message;
    } cases[] = {
        {"file", "Cannot get session directory."},
        {"directory", "Cannot get session directory."},
        {"held", "The session ID is already active."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.project);
        EXPECT_EQ(messageOf([&] { open(*store, second, c.project); }), c.message);
        // One slot is held by "held"; each refusal has to give back what it took before it failed.
        EXPECT_EQ(store->openCount(), 1);
    }
    // Had the refused connection kept a place in the queue, a third one would
    // have to wait for a slot, and its waiting client cancels at once.
    FakeConnection third;
    third.cancelWait = true;
    // Two slots exist and one is in use, so the third client gets the other without waiting. A
    // wait would have ended with a cancellation message instead of the empty one.
    EXPECT_EQ(messageOf([&] { open(*store, third, "third"); }), "");
}

// Anonymous clients of one address hold at most maxAnonymousSessionsPerPeer
// slots; the next is refused at once instead of waiting for ever. Logged-in
// clients and other addresses are not counted.
TEST_F(StoreTest, AnonymousSessionsPerAddressAreCapped) {
    auto store = makeStore();
    FakeConnection first, second, loggedIn, elsewhere;
    for (FakeConnection* pair : {&first, &second, &loggedIn}) pair->peer = String("192.0.2.1");
    elsewhere.peer = String("192.0.2.2");
    loggedIn.loggedIn = true;
    auto held = open(*store, first, "0001", true, ":anon");
    EXPECT_EQ(messageOf([&] { open(*store, second, "0002", true, ":anon"); }),
              "Anonymous sessions from your address are limited to 1; log in or close one.");
    EXPECT_EQ(store->openCount(), 1);
    auto other = open(*store, elsewhere, "0003", true, ":anon");
    // This client shares the address of the first, but as a logged-in one it is admitted.
    auto account = open(*store, loggedIn, "p");
    EXPECT_EQ(store->openCount(), 3);
    held.reset();
    // Closing the first session frees the place of its address, and the client refused above now
    // gets in.
    EXPECT_NE(open(*store, second, "0002", true, ":anon"), nullptr);
}

TEST_F(StoreTest, ConstructionCountsSessionsFromTheirInfoFiles) {
    makeSessionDirectory("alice-a", "sizeInKBytes=5\nfiles=1\n");
    // Comments are skipped, the key is matched regardless of case, and blanks around the equals
    // sign are allowed.
    makeSessionDirectory("bob-b", "# comment\nSIZEINKBYTES = 7\n");
    std::filesystem::create_directory(spool + "/no-info");
    dir.write("spool/cdimage0.iso", std::string(4096, 'i'));
    auto store = makeStore();
    // Only the two directories with an info file count; their 5 and 7 KiB make the total of 12.
    // Neither the bare directory nor the image file adds to it.
    EXPECT_EQ(store->sessionsTotal(), 2);
    EXPECT_EQ(store->sizeInKBytes(), 12);
    EXPECT_EQ(store->maxSizeInKBytes(), 4000 * 1024);

    set("spoolDir", (dir / "missing").c_str());
    EXPECT_EQ(messageOf([&] { makeStore(); }), "spoolDir does not exist");
}

TEST_F(StoreTest, ImageFilesOnTheSpoolDeviceReduceTheMaximum) {
    set("imageOnTheFly", "off");
    set("maxMBytesPerSession", "900");  // an image counts 800 MB at most
    // /dev/shm is a file system of its own where there is one.
    char elsewhere[] = "/dev/shm/orv-test-XXXXXX";
    // mkdtemp writes the final name into the array. Where it fails, the case for the other device
    // is left out.
    bool haveElsewhere = mkdtemp(elsewhere) != nullptr;
    struct Case {
        const char* name;
        std::string image;
        bool readOnly;
        int64_t maximum;
    } cases[] = {
        {"writer", spool + "/cdimage0.iso", false, (4000 - 800) * 1024},
        {"reader", spool + "/cdimage0.iso", true, 4000 * 1024},
        {"other device", std::string(elsewhere) + "/cdimage0.iso", false, 4000 * 1024},
    };
    Config& config = Config::instance();
    config.writerCount = 1;
    Drive& drive = config.drives[0];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.image.rfind(spool, 0) != 0 && !haveElsewhere) continue;
        drive = Drive();
        drive.speeds[0] = 24;
        // A drive with no value in speeds[1] is treated as a reader.
        if (!c.readOnly) drive.speeds[1] = 16;
        drive.image = c.image.c_str();
        auto store = makeStore();
        EXPECT_EQ(store->maxSizeInKBytes(), c.maximum);
        // Building the store creates the image file, for a reader as well; this is why a path in
        // an absent directory fails below.
        EXPECT_TRUE(std::filesystem::exists(c.image));
    }
    if (haveElsewhere) std::filesystem::remove_all(elsewhere);
    drive.image = (dir / "nowhere/cdimage0.iso").c_str();
    EXPECT_EQ(messageOf([&] { makeStore(); }), "can't create imageFile");
}

// With the spool over its quota every write removes inactive sessions, least
// recently used first; when only active ones are left it fails.
TEST_F(StoreTest, QuotaRemovesTheOldestInactiveSessionsThenRunsOut) {
    set("maxMBytesInSpoolDir", "1");
    makeSessionDirectory("alice-old", "sizeInKBytes=400\n");
    makeSessionDirectory("alice-newer", "sizeInKBytes=400\n");
    setModificationTime(spool + "/alice-old", 1000);
    setModificationTime(spool + "/alice-newer", 2000);
    // Built after the directories are in place, since their 800 KiB are counted at construction.
    auto store = makeStore();
    EXPECT_EQ(store->sizeInKBytes(), 800);

    FakeConnection connection, other;
    auto session = open(*store, connection, "active");
    auto idle = open(*store, other, "idle");
    // By its time this session would be the first to go; being open is what spares it.
    setModificationTime(spool + "/alice-idle", 1);  // oldest, but open
    session->putFileStart(String("f"));

    // One byte counts one KiB.
    session->putFileContinue(reinterpret_cast<const unsigned char*>("x"), 1);
    EXPECT_EQ(store->sizeInKBytes(), 801);

    std::string block(400 * 1024, 'b');
    auto bytes = reinterpret_cast<const unsigned char*>(block.data());
    // 801 and 400 KiB exceed the limit of 1024, and removing the oldest session brings the total
    // back to 801.
    session->putFileContinue(bytes, (int64_t)block.size());  // 1201 KiB: the old one goes
    EXPECT_FALSE(std::filesystem::exists(spool + "/alice-old"));
    EXPECT_TRUE(std::filesystem::exists(spool + "/alice-newer"));
    EXPECT_EQ(store->sizeInKBytes(), 801);
    EXPECT_EQ(store->sessionsTotal(), 3);

    session->putFileContinue(bytes, (int64_t)block.size());  // then the newer one
    EXPECT_FALSE(std::filesystem::exists(spool + "/alice-newer"));
    EXPECT_EQ(store->sizeInKBytes(), 801);

    // Once more the total would be 1201 KiB, but now both remaining sessions are open and nothing
    // can be freed.
    EXPECT_EQ(messageOf([&] { session->putFileContinue(bytes, (int64_t)block.size()); }),
              "out of disk space");
    EXPECT_TRUE(std::filesystem::exists(spool + "/alice-idle/ORVserver.info"));
    // The refused block left no part of itself in the file: it holds the single byte and the two
    // blocks that succeeded.
    EXPECT_EQ(fileSize(spool + "/alice-active/track001/f"), 1 + 2 * 400 * 1024);
}

TEST_F(StoreTest, RemovalNeverFollowsLinksAndSparesActiveSessions) {
    auto store = makeStore();
    std::filesystem::create_directories(dir / "export/tree");
    dir.write("export/tree/keep.txt", "keep");
    FakeConnection connection;
    {
        auto session = open(*store, connection, "p");
        // The link leads out of the spool, so a removal that descended into it would delete the
        // exported tree.
        session->linkFile(String((dir / "export/tree").c_str()), String("sub/tree"));
        session->mkdir(String("sub/deeper/dir"), 0755, 0);
        Upload upload(dir, "data");
        session->putFile(upload.stream(), String("sub/deeper/dir/f"), 4, 0644, 0);
        EXPECT_EQ(messageOf([&] { store->removeSession(String("alice-p")); }),
                  "Cannot remove an active session.");
    }
    // Works now because leaving the block closed the session. The link goes, its target stays, and
    // the session's size is taken off the total.
    store->removeSession(String("alice-p"));
    EXPECT_FALSE(std::filesystem::exists(spool + "/alice-p"));
    EXPECT_EQ(dir.read("export/tree/keep.txt"), "keep");
    EXPECT_EQ(store->sessionsTotal(), 0);
    EXPECT_EQ(store->sizeInKBytes(), 0);
}

TEST_F(StoreTest, ListsAndDescribesAUsersSessions) {
    makeSessionDirectory("alice-one", "sizeInKBytes=3\nfiles=2\ntracks=1\n");
    makeSessionDirectory("alice-two", "");
    makeSessionDirectory("bob-three", "");
    dir.write("spool/alice-plainfile", "");
    auto store = makeStore();
    std::vector<std::string> names;
    for (const String& name : store->listSessions("alice", 100)) names.push_back(name.cString());
    // Sorted because a directory is read in no particular order.
    std::sort(names.begin(), names.end());
    // The list goes by the name prefix alone, so even the plain file appears, with "alice-" cut
    // off.
    EXPECT_EQ(names, (std::vector<std::string>{"one", "plainfile", "two"}));
    EXPECT_EQ(store->listSessions("alice", 2).size(), 2u);

    SessionInfo one = store->getSessionInfo("alice", "one");
    EXPECT_EQ(one.files, 2);
    EXPECT_EQ(one.tracks, 1);
    EXPECT_EQ(one.sizeInKBytes, 3);
    SessionInfo none = store->getSessionInfo("alice", "none");
    // A session that does not exist yields zeros, while a plain file in its place is an error.
    EXPECT_EQ(none.files + none.tracks + none.sizeInKBytes, 0);
    EXPECT_EQ(messageOf([&] { store->getSessionInfo("alice", "plainfile"); }),
              "internal error: Cannot read sessionInfo.");
}

// A fourth client waits with its rank until one of three sessions closes, and
// may cancel its wait.
TEST_F(StoreTest, FourthClientWaitsForASessionSlot) {
    // Runs the clock at another scale for the waiting below. It is set through a static call and
    // would outlast the test, so the last line puts it back to 1.
    Clock::setScale(50);
    set("maxOpenSessions", "3");
    auto store = makeStore();
    FakeConnection c1, c2, c3, waiting, cancelling;
    auto s1 = open(*store, c1, "one");
    auto s2 = open(*store, c2, "two");
    auto s3 = open(*store, c3, "three");

    std::unique_ptr<Session> fourth;
    std::thread client([&] {
        fourth = open(*store, waiting, "four");
    });
    // The second waiting client starts only after the first has its rank; otherwise either of them
    // could be first in the queue.
    EXPECT_TRUE(waiting.waitForLine("HINT rank 1"));

    std::string cancelled;
    std::thread other([&] {
        cancelled = messageOf([&] { open(*store, cancelling, "five"); });
    });
    EXPECT_TRUE(cancelling.waitForLine("HINT rank 2"));
    cancelling.cancelWait = true;
    // The join comes before the message is read, because the other thread writes that string.
    other.join();
    EXPECT_EQ(cancelled, "Waiting for session cancelled.");

    s2.reset();
    client.join();
    ASSERT_TRUE(fourth);
    EXPECT_STREQ(fourth->id().cString(), "alice-four");
    // The waiting client took the slot that s2 gave up, so three are open again; the cancelled one
    // holds none.
    EXPECT_EQ(store->openCount(), 3);
    Clock::setScale(1);
}

// On a small file system of its own, a full disk removes inactive sessions and
// then fails without damaging what the active sessions hold.
TEST_F(StoreTest, FullDiskRemovesInactiveSessionsThenFails) {
    SmallSpool small(spool);
    if (!small.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
    set("reservedMBytes", "0");
    std::string kilobytes300(300 * 1024, 'o');
    // One stream supplies all three files of 300 KiB, one after the other.
    Upload upload(dir, kilobytes300 + kilobytes300 + kilobytes300);
    {
        auto store = makeStore();
        FakeConnection old, newer;
        auto a = open(*store, old, "a");
        a->putFile(upload.stream(), String("f"), 300 * 1024, 0644, 0);
        auto b = open(*store, newer, "b");
        b->putFile(upload.stream(), String("f"), 300 * 1024, 0644, 0);
    }
    // Both sessions were closed at the end of the block and can be removed; the times make "a" the
    // older.
    setModificationTime(spool + "/alice-a", 1000);
    setModificationTime(spool + "/alice-b", 2000);

    auto store = makeStore();
    FakeConnection first, second;
    auto kept = open(*store, first, "kept");
    // About 900 of the 1024 KiB are now in use, so only one block of 100 KiB fits before something
    // has to be removed.
    kept->putFile(upload.stream(), String("f"), 300 * 1024, 0644, 0);
    auto filling = open(*store, second, "filling");
    filling->putFileStart(String("big"));
    std::string chunk(100 * 1024, 'x');
    auto bytes = reinterpret_cast<const unsigned char*>(chunk.data());
    std::string error;
    int written = 0;
    // The bound of 20 ends the loop even if no error comes. Beside the 300 KiB of "kept" at most
    // seven blocks can fit.
    while (error.empty() && written < 20) {
        error = messageOf([&] { filling->putFileContinue(bytes, (int64_t)chunk.size()); });
        if (error.empty()) written++;
    }
    EXPECT_EQ(error, "out of disk space");
    EXPECT_FALSE(std::filesystem::exists(spool + "/alice-a"));
    EXPECT_FALSE(std::filesystem::exists(spool + "/alice-b"));
    // Three blocks are more than the free space at the start could take, so removed sessions must
    // have made room.
    EXPECT_GE(written, 3);
    EXPECT_EQ(dir.read("spool/alice-kept/track001/f"), kilobytes300);
    filling.reset();
    kept.reset();
    EXPECT_EQ(dir.read("spool/alice-kept/ORVserver.info"), "sizeInKBytes=300\nfiles=1\ntracks=1\n");
    // Only the end of the file is compared, as the size depends on how many blocks fitted.
    EXPECT_NE(dir.read("spool/alice-filling/ORVserver.info").find("files=1\ntracks=1\n"),
              std::string::npos);
}

// A disk that reports room it does not have makes a write fail with no space
// left; the store then removes an inactive session instead of retrying the same
// write for ever.
TEST_F(StoreTest, NoSpaceLeftOnARoomyLookingDiskStillRemovesSessions) {
    SmallSpool small(spool);
    if (!small.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
    set("reservedMBytes", "0");
    // Passes on the real figures but claims a million free blocks, so a look at the free space
    // finds enough while the write itself fails.
    Store::setStatfs([](const char* path, struct statfs* result) {
        int done = ::statfs(path, result);
        result->f_bavail = 1000000;
        return done;
    });
    auto store = makeStore();
    FakeConnection first, second;
    {
        auto old = open(*store, first, "old");
        old->putFileStart(String("f"));
        std::string block(700 * 1024, 'o');
        old->putFileContinue(reinterpret_cast<const unsigned char*>(block.data()),
                             (int64_t)block.size());
    }
    auto session = open(*store, second, "new");
    session->putFileStart(String("f"));
    std::string block(600 * 1024, 'n');
    // 700 and 600 KiB do not fit into 1024, so the write succeeds only once the closed session is
    // gone. The size check then shows that the block was stored completely and just once.
    session->putFileContinue(reinterpret_cast<const unsigned char*>(block.data()),
                             (int64_t)block.size());
    EXPECT_FALSE(std::filesystem::exists(spool + "/alice-old"));
    EXPECT_EQ(fileSize(spool + "/alice-new/track001/f"), 600 * 1024);
    // Another 600 KiB would make 1200, and the only session left is the one writing.
    EXPECT_EQ(messageOf([&] {
                  session->putFileContinue(reinterpret_cast<const unsigned char*>(block.data()),
                                           (int64_t)block.size());
              }),
              "out of disk space");
}

// Writes of different sessions overlap: one held up by its descriptor does
// not hold up another, and the count of many writing at once is exact.
TEST_F(StoreTest, WritesOverlapAndCountExactly) {
    auto store = makeStore();
    int stuck[2];
    ASSERT_EQ(::pipe2(stuck, O_CLOEXEC | O_NONBLOCK), 0);
    std::string block(4096, 'p');
    // Fills the pipe until a write would block, which the nonblocking mode reports as an error.
    while (::write(stuck[1], block.data(), block.size()) > 0) {
    }
    // Clears the nonblocking mode of the write end, so that the next write really hangs. The read
    // end keeps its own flag and can be drained later without blocking.
    ASSERT_EQ(::fcntl(stuck[1], F_SETFL, 0), 0);
    std::thread held([&] { store->write(block.data(), (int64_t)block.size(), stuck[1]); });

    constexpr int kThreads = 8, kWrites = 50, kBytes = 10000;
    std::vector<std::thread> writers;
    std::vector<int> files;
    for (int t = 0; t < kThreads; t++)
        files.push_back(::open((spool + "/w" + std::to_string(t)).c_str(),
                               O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    std::string bytes(kBytes, 'w');
    // The writers run behind a future so that the test can wait for a limited time. If one stuck
    // write held up the others, this would show as a failure and not as a test that hangs.
    auto all = std::async(std::launch::async, [&] {
        for (int t = 0; t < kThreads; t++)
            writers.emplace_back([&, t] {
                for (int w = 0; w < kWrites; w++)
                    store->write(bytes.data(), kBytes, files[(size_t)t]);
            });
        for (std::thread& writer : writers) writer.join();
    });
    bool overlapped = all.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(overlapped) << "the writes waited for one stuck on its descriptor";
    char drain[65536];
    // Emptying the pipe lets the stuck write finish and has to happen before the join. A short
    // read or an error on the empty pipe ends the loop.
    while (::read(stuck[0], drain, sizeof drain) == (ssize_t)sizeof drain) {
    }
    held.join();
    all.wait();
    for (int t = 0; t < kThreads; t++) {
        ::close(files[(size_t)t]);
        EXPECT_EQ(fileSize(spool + "/w" + std::to_string(t)), kWrites * kBytes);
    }
    ::close(stuck[0]);
    ::close(stuck[1]);
    // Each write is rounded up by itself: 10000 bytes count 10 KiB, 400 writes make 4000, and the
    // 4096 bytes sent to the pipe add 4.
    EXPECT_EQ(store->sizeInKBytes(), 4 + kThreads * kWrites * ((kBytes + 1023) / 1024));
}

}  // namespace

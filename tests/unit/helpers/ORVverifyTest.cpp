/*
 * Runs the medium verifier as a separate program and judges it by exit status and printed lines.
 * ORVverify gets image files in place of a medium, while ORVverify-dummy works on a virtual disc
 * that the test has burned, ejected, damaged or given a fault. The fixture first builds a
 * directory tree and an ISO image of it, so a test can compare a medium with either source. Tests
 * of damage flip one byte at an offset worked out from isoinfo's listing, so they know which place
 * the verifier must name.
 */
#include <cstdio>

#include "fixtures/sim/VirtualWriters.h"

using simtest::noise;
using simtest::readFile;

namespace {

class ORVverifyTest : public VirtualWriters {
  protected:
    void SetUp() override {
        setUp({"-n", "2"});
        insert(1, "CD-R");
        // The sizes add up to 4 MiB and 8 bytes, the source of the "4 MB total" that the directory
        // check expects.
        data = tree("data", {{"readme.txt", "read me\n"},
                             {"Mixed Case/long name of a file.dat", noise(1 << 20, 2)},
                             {"deep/er/big.bin", noise(3 << 20, 3)}});
        iso = image(data, "data.iso", {"-preparer", "Key: abc, ORVserver Pro 2.7.2"});
    }
    // XOR with 0x40 changes the byte whatever its value and keeps the file's length. The offset is
    // not checked, so it must lie inside the file.
    void flipByte(const std::string& path, long long offset) const {
        std::string bytes = readFile(path);
        bytes[offset] ^= 0x40;
        simtest::writeFile(path, bytes);
    }
    // Where a file's data starts, as isoinfo finds it in an image or a session of a disc.
    long long extentOf(const std::string& path, const std::string& name,
                       long long session = -1) const {
        std::vector<std::string> args = {"isoinfo", "-R", "-l", "-i", path};
        // -T makes isoinfo read the session that starts at this sector; without it, the first
        // session is listed.
        if (session >= 0) args.insert(args.end(), {"-T", std::to_string(session)});
        std::string listing = simtest::run(args).output;
        for (const std::string& l : simtest::lines(listing)) {
            // A listing line ends like "[ 123 00]  big.bin ". The brackets and blanks around the
            // name keep a longer name from matching, and the number after the bracket is the
            // extent in 2048-byte sectors.
            size_t open = l.find('[');
            long long extent;
            if (open != std::string::npos && contains(l, "]  " + name + " ") &&
                sscanf(l.c_str() + open, "[ %lld", &extent) == 1)
                return extent;
        }
        ADD_FAILURE() << name << " not in\n" << listing;
        return 0;
    }
    // The phrase has to stand on a line that begins with "error: ", so the same words in a
    // progress line do not count.
    bool errorLine(const std::string& output, const std::string& part) const {
        for (const std::string& l : simtest::lines(output))
            if (l.rfind("error: ", 0) == 0 && contains(l, part)) return true;
        return false;
    }
    std::string data, iso;
};

TEST_F(ORVverifyTest, MatchingImageAndDirectoryPassWithTotalAndProgress) {
    // An image file stands for the medium here: the real program reads it from sector 0.
    long long mb = (long long)readFile(iso).size() >> 20;
    simtest::Result image = simtest::run({simtest::bin("ORVverify"), iso, iso});
    EXPECT_EQ(image.status, 0) << image.output;
    EXPECT_EQ(image.output.substr(0, image.output.find('\n')), std::to_string(mb) + " MB total");
    EXPECT_TRUE(contains(image.output, "\n" + std::to_string(mb) + " MB, 0 errors\n"))
        << image.output;

    // The total counts file contents only, so it does not depend on the size of the image around
    // them.
    simtest::Result tree = simtest::run({simtest::bin("ORVverify"), "maxSpeed=8", data, iso});
    EXPECT_EQ(tree.status, 0) << tree.output;
    EXPECT_EQ(tree.output.substr(0, tree.output.find('\n')), "4 MB total");  // the files' bytes
    EXPECT_FALSE(contains(tree.output, "error:")) << tree.output;
}

TEST_F(ORVverifyTest, FlippedByteIsReported) {
    std::string copy = dir / "copy.iso";
    simtest::writeFile(copy, readFile(iso));
    // The extent times 2048 is the file's first byte in the image, so adding 1000 damages byte
    // 1000 of big.bin. The directory check must name exactly that byte, the image check just a
    // sector.
    flipByte(copy, extentOf(copy, "big.bin") * 2048 + 1000);
    struct Case {
        std::string source;
        const char* phrase;
    } cases[] = {{iso, "sector "}, {data, "deep/er/big.bin differs from the medium at byte 1000"}};
    for (const Case& c : cases) {
        simtest::Result r = simtest::run({simtest::bin("ORVverify"), c.source, copy});
        EXPECT_NE(r.status, 0) << r.output;
        EXPECT_TRUE(errorLine(r.output, c.phrase)) << r.output;
    }
}

TEST_F(ORVverifyTest, LastSessionOfAVirtualDiscIsVerified) {
    ASSERT_EQ(burn(1, {iso}).status, 0);
    std::string ms = tool("cdrecord-dummy", {"dev=1,0,0", "-msinfo"}).output;
    // The output is "last,next" and a line feed, which has to go because the pair becomes one
    // argument of -C.
    ms.pop_back();
    std::string more = tree("more", {{"added.txt", noise(5000, 4)}});
    std::string iso2 = image(more, "more.iso", {"-C", ms, "-M", disc(1)});
    ASSERT_EQ(burn(1, {iso2}).status, 0);
    // The last session holds both: the new files and, merged, the old ones.
    EXPECT_EQ(tool("ORVverify-dummy", {more, "1,0,0"}).status, 0);
    simtest::Result old = tool("ORVverify-dummy", {data, disc(1)});
    EXPECT_EQ(old.status, 0) << old.output;

    // The number after the comma is where the second session begins. Extents count from the start
    // of the disc, not of the session, so the offset into the disc file needs no correction.
    long long added = std::stoll(ms.substr(ms.find(',') + 1));
    flipByte(disc(1), extentOf(disc(1), "added.txt", added) * 2048 + 17);
    simtest::Result bad = tool("ORVverify-dummy", {more, "1,0,0"});
    EXPECT_NE(bad.status, 0);
    EXPECT_TRUE(contains(bad.output, "error: added.txt differs from the medium at byte 17"))
        << bad.output;
}

TEST_F(ORVverifyTest, ReadsThePreparerOfASession) {
    ASSERT_EQ(burn(1, {iso}).status, 0);
    simtest::Result r = tool("ORVverify-dummy", {"-readISOHeader", "0", disc(1)});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(contains(r.output, "preparer ID = Key: abc, ORVserver Pro 2.7.2\n")) << r.output;
    // No session starts at sector 100, so no preparer may be printed.
    simtest::Result none = tool("ORVverify-dummy", {"-readISOHeader", "100", disc(1)});
    EXPECT_FALSE(contains(none.output, "preparer ID = "));
}

TEST_F(ORVverifyTest, MissingMediumAndFaultsOfTheDrive) {
    ASSERT_EQ(burn(1, {iso}).status, 0);
    ASSERT_EQ(orvsim({"eject", "1"}).status, 0);
    simtest::Result open = tool("ORVverify-dummy", {data, "1,0,0"});
    EXPECT_NE(open.status, 0);
    EXPECT_TRUE(contains(open.output, "No medium found")) << open.output;
    EXPECT_FALSE(contains(open.output, "error:")) << open.output;  // counts as no verification
    // The medium has to be back in the drive, or the next check would meet the missing medium
    // instead of the read fault.
    ASSERT_EQ(orvsim({"close", "1"}).status, 0);

    ASSERT_EQ(orvsim({"fault", "1", "io-error"}).status, 0);
    simtest::Result io = tool("ORVverify-dummy", {iso, "1,0,0"});
    EXPECT_NE(io.status, 0);
    EXPECT_TRUE(contains(io.output, "error: read error at sector 0: Input/output error"))
        << io.output;
}

TEST_F(ORVverifyTest, TerminationStopsAHangingVerification) {
    ASSERT_EQ(burn(1, {iso}).status, 0);
    ASSERT_EQ(orvsim({"fault", "1", "hang"}).status, 0);
    simtest::Child verify({simtest::bin("ORVverify-dummy"), iso, "1,0,0"}, env());
    // Waiting for the first progress line makes sure the signal arrives during the verification
    // and not while the program is starting.
    ASSERT_TRUE(verify.readUntil("0 MB, 0 errors"));
    verify.signal(SIGTERM);
    EXPECT_EQ(verify.wait(), 3);
    EXPECT_TRUE(contains(verify.output, "verify cancelled")) << verify.output;
}

TEST_F(ORVverifyTest, BadArgumentsGiveUsage) {
    std::vector<std::vector<std::string>> cases = {
        {},
        {"only-one"},
        {"a", "b", "c"},
        {"maxSpeed=0", "a", "b"},
        {"maxSpeed=x", "a", "b"},
        {"-readISOHeader", "x", iso},
        {"-readISOHeader", "-1", iso},
        {"-readISOHeader", "16"},
    };
    // Each case is taken as a copy because the program's path is inserted in front; the first real
    // argument is then args[1], which the empty case lacks.
    for (auto args : cases) {
        args.insert(args.begin(), simtest::bin("ORVverify"));
        simtest::Result r = simtest::run(args);
        EXPECT_EQ(r.status, 2) << (args.size() > 1 ? args[1] : "");
        EXPECT_TRUE(contains(r.output, "usage: ORVverify")) << r.output;
    }
}

}  // namespace

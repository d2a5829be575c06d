#include <cstdio>

#include "fixtures/sim/VirtualWriters.h"

using simtest::noise;
using simtest::readFile;

namespace {

// ORVmkisofs run as growisofs runs its mkisofs: standard output into a file
// or a reader, the digest file named in its environment.
class ORVmkisofsTest : public VirtualWriters {
  protected:
    void SetUp() override {
        setUp({"-n", "1", "--dvd"});
        data = tree("data", {{"readme.txt", "read me\n"}, {"bin/big.bin", noise(3 << 20, 4)}});
    }
    // The helper with args, its output through the shell command after it.
    simtest::Result run(const std::vector<std::string>& args, const std::string& output,
                        bool digestFile = true) const {
        std::vector<std::string> command = {"/bin/sh", "-c", "\"$0\" \"$@\" " + output,
                                            simtest::bin("ORVmkisofs")};
        command.insert(command.end(), args.begin(), args.end());
        std::vector<std::string> environment = env();
        environment.push_back("ORV_MKISOFS=/usr/bin/genisoimage");
        if (digestFile) environment.push_back("ORV_IMAGE_DIGEST=" + digest);
        return simtest::run(command, environment, {}, data);
    }
    std::string sha256Of(const std::string& path) const {
        return simtest::run({"sha256sum", path}).output.substr(0, 64);
    }
    bool digestLeft() const { return std::filesystem::exists(digest); }

    std::string data;
    std::string digest = dir / "image.sha256";
    std::string image = dir / "image.iso";
};

// The image passes unchanged (isoinfo reads it) and the digest file holds
// its SHA-256 as one line.
TEST_F(ORVmkisofsTest, PassesTheImageAndLeavesItsDigest) {
    simtest::Result r = run({"-quiet", "-R", "."}, "> '" + image + "'");
    ASSERT_EQ(r.status, 0) << r.output;
    std::string files = isoFiles(image);
    EXPECT_TRUE(contains(files, "/bin/big.bin")) << files;
    EXPECT_EQ(readFile(digest), sha256Of(image) + "\n");

    // A session after it, the earlier one read from a descriptor that mkisofs
    // inherits, as growisofs names the medium.
    std::filesystem::remove(digest);
    std::string next = std::to_string(readFile(image).size() / 2048);
    std::string session = dir / "session.part";
    r = run({"-quiet", "-R", "-C", "0," + next, "-M", "/dev/fd/3", "."},
            "> '" + session + "' 3< '" + image + "'");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(readFile(digest), sha256Of(session) + "\n");
}

// Calls that make no image, an image only partly taken and a failing
// mkisofs leave no digest; mkisofs's own output and status pass.
TEST_F(ORVmkisofsTest, NoDigestWithoutAWholeImage) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string output;
        bool digestFile;
        bool succeeds;
    } cases[] = {
        {"size only", {"-quiet", "-print-size", "-R", "."}, "", true, true},
        {"version", {"-version"}, "", true, true},
        {"into a file", {"-quiet", "-o", image, "-R", "."}, "", true, true},
        {"no digest file", {"-quiet", "-R", "."}, "| wc -c", false, true},
        {"reader stops", {"-quiet", "-R", "."}, "| head -c 1000 > /dev/null; exit 0", true, true},
        {"failing mkisofs", {"-quiet", "-R", "nowhere"}, "> /dev/null", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(digest);
        simtest::Result r = run(c.args, c.output, c.digestFile);
        EXPECT_EQ(r.status == 0, c.succeeds) << r.output;
        EXPECT_FALSE(digestLeft());
    }
    // The size as mkisofs itself prints it.
    simtest::Result size = run({"-quiet", "-print-size", "-R", "."}, "");
    simtest::Result own = simtest::run({"genisoimage", "-quiet", "-print-size", "-R", "."}, {}, {}, data);
    EXPECT_EQ(size.output, own.output);
}

// growisofs runs it as its mkisofs, also for an appended session: the digest
// is that of the session's sectors on the disc.
TEST_F(ORVmkisofsTest, SessionsOfTheVirtualGrowisofs) {
    insert(1, "DVD+R");
    std::vector<std::string> environment = env();
    environment.insert(environment.end(), {"MKISOFS=" + simtest::bin("ORVmkisofs"),
                                           "ORV_MKISOFS=/usr/bin/genisoimage",
                                           "ORV_IMAGE_DIGEST=" + digest});
    long long start = 0;
    for (const char* mode : {"-Z", "-M"}) {
        SCOPED_TRACE(mode);
        std::filesystem::remove(digest);
        simtest::Result r = simtest::run({simtest::bin("growisofs-dummy"), mode, disc(1),
                                          "-use-the-force-luke=notray", "-R", "."},
                                         environment, {}, data);
        ASSERT_EQ(r.status, 0) << r.output;
        size_t at = r.output.find(" -C ");
        if (at != std::string::npos) start = std::stoll(r.output.substr(r.output.find(',', at) + 1));
        std::string written = readFile(disc(1)).substr((size_t)start * 2048);
        simtest::writeFile(dir / "session", written);
        EXPECT_EQ(readFile(digest), sha256Of(dir / "session") + "\n");
    }
    EXPECT_GT(start, 0);
}

}  // namespace

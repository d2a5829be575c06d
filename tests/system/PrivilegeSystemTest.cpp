// What the daemon does with root rights before it drops them, against links and files that
// the run-as user planted where it may write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/RuntimeServer.h"

namespace {

constexpr uid_t kNobody = 65534;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class PrivilegeSystemTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to start the daemon as root";
        std::filesystem::permissions(server.root.path(), std::filesystem::perms(0755));
        ASSERT_EQ(chown((server.root / "log").c_str(), kNobody, kNobody), 0);
        std::filesystem::create_directories(server.root / "secrets");
        std::filesystem::permissions(server.root / "secrets", std::filesystem::perms(0700));
        server.config["logLevel"] = "2";
    }
    // A file only root may read or write.
    std::string secret(const std::string& name) {
        std::string path = server.root / ("secrets/" + name);
        server.root.write("secrets/" + name, "root's own " + name + "\n");
        chmod(path.c_str(), 0600);
        return path;
    }
    static uid_t ownerOf(const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? st.st_uid : (uid_t)-1;
    }
    // Starts the daemon and waits until start-up has logged its notes.
    std::string startAndStop() {
        server.start();
        EXPECT_TRUE(server.waitForOutput("Config::reload() started")) << server.output();
        server.stop();
        return server.output();
    }

    RuntimeServer server;
};

}  // namespace

// A symbolic link and a hard link in logDir, and a link as the pid file, are not given to
// the run-as user or written through; the log says why.
TEST_F(PrivilegeSystemTest, PlantedLinksAreNotFollowed) {
    server.rootFile = "user=nobody\ngroup=nogroup\n";
    std::string linked = secret("linked"), hard = secret("hard"), pid = secret("pid");
    ASSERT_EQ(symlink(linked.c_str(), (server.root / "log/connects").c_str()), 0);
    ASSERT_EQ(link(hard.c_str(), (server.root / "log/log").c_str()), 0);
    std::filesystem::remove(server.env["pidFile"]);
    ASSERT_EQ(symlink(pid.c_str(), server.env["pidFile"].c_str()), 0);

    std::string log = startAndStop();
    for (const std::string& path : {linked, hard, pid}) {
        EXPECT_EQ(ownerOf(path), 0u) << path;
        EXPECT_TRUE(
            contains(server.root.read(path.substr(server.root.path().size() + 1)), "root's own"))
            << path;
    }
    EXPECT_TRUE(contains(log, "log/connects is a symbolic link, left untouched")) << log;
    EXPECT_TRUE(contains(log, "log/log has other hard links, left untouched")) << log;
    EXPECT_TRUE(contains(log, "ORVserver.pid is a symbolic link, left untouched")) << log;
    EXPECT_TRUE(contains(log, "uid = 65534, euid = 65534")) << log;
}

// The log files themselves still go to the run-as user.
TEST_F(PrivilegeSystemTest, OwnLogFilesAreGivenAway) {
    server.rootFile = "user=nobody\ngroup=nogroup\n";
    server.root.write("log/connects", "");
    std::string log = startAndStop();
    EXPECT_EQ(ownerOf(server.root / "log/connects"), kNobody) << log;
}

// A log directory of someone else's, which the run-as user may have named in the
// configuration file, gives nothing away.
TEST_F(PrivilegeSystemTest, ForeignLogDirectoryIsLeftAlone) {
    server.rootFile = "user=nobody\ngroup=nogroup\n";
    std::string connects = secret("connects");
    server.env["LOGDIR"] = server.root / "secrets";
    std::string log = startAndStop();
    EXPECT_EQ(ownerOf(connects), 0u) << log;
    EXPECT_TRUE(contains(log, "secrets are left untouched: the directory does not belong")) << log;
}

// A root file that the run-as user made (it may create files in the configuration
// directory) names no user, group or item.
TEST_F(PrivilegeSystemTest, ForeignRootFileIsIgnored) {
    server.writeConfiguration();
    std::string rootFile = server.root / "etc/config-root";
    server.root.write("etc/config-root", "user=nobody\ngroup=nogroup\n");
    ASSERT_EQ(chown(rootFile.c_str(), kNobody, kNobody), 0);
    server.rootFile = server.root.read("etc/config-root");
    // start() writes the file again; it keeps its owner.
    std::string log = startAndStop();
    EXPECT_TRUE(contains(log, "Ignored the root config file " + rootFile +
                                  ": not owned by root or writable by others"))
        << log;
    EXPECT_FALSE(contains(log, "uid = 65534")) << log;
}

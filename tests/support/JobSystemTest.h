/*
 * A fixture for job tests: SetUp fills the configuration, startWith adds the writers and starts
 * the daemon, and TearDown checks the state the test leaves behind. TearDown goes by the count
 * startWith stores, so writers added to server directly must be counted in writers too.
 */
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/ProtocolClient.h"
#include "support/RuntimeServer.h"

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

inline bool containsLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Jobs of the real daemon on virtual writers. Every test ends with every
// writer free (in the virtual writers and on the status page) and with one
// well-formed line per job that reached a writer in both histories.
class JobSystemTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Writing to a connection the other side has closed then fails with an error instead of
        // ending the test process.
        signal(SIGPIPE, SIG_IGN);
        server.config["logLevel"] = "5";
        server.env["ORV_TIME_SCALE"] = "100";
    }
    void TearDown() override {
        for (int w = 1; w <= writers; w++)
            EXPECT_TRUE(contains(orvsim({"show", std::to_string(w)}).output, "busy=no")) << w;
        if (server.pid > 0) {
            EXPECT_EQ(freeWriters(), writers);
        }
        // The third field is exactly 20 characters, blanks included. The job letter may carry a D:
        // "S" and "SD" match, "D" alone does not.
        static const std::regex kSessionsLine(
            "[0-9]{8} [0-9:]{8} .{20} [0-9:]{8} [0-9:]{8} [0-9]+ [SAICV]D? [^ ]+");
        std::string sessions = server.root.read("log/sessions");
        std::string infos = server.root.read("log/CDinfos");
        size_t lines = 0;
        // Only text ended by a newline counts as a line: "a\nb" gives one. The count of newlines
        // in infos below follows the same rule.
        for (size_t start = 0, end; (end = sessions.find('\n', start)) != std::string::npos;
             start = end + 1, lines++)
            EXPECT_TRUE(std::regex_match(sessions.substr(start, end - start), kSessionsLine))
                << sessions.substr(start, end - start);
        EXPECT_EQ(std::count(infos.begin(), infos.end(), '\n'), (long)lines);
    }

    // count writers holding a blank medium (DVD writers with dvd), the
    // daemon started on them.
    void startWith(int count, const char* medium, bool dvd = false) {
        writers = count;
        server.addWriters(count, medium, dvd);
        server.start();
    }
    void addAccount(const std::string& user, const std::string& password = "secret") {
        // The account tool is the server binary run through this link, with the password on its
        // standard input.
        std::string tool = server.root / "ZIZuvovere";
        // create_symlink throws when the link exists, so a second account in the same test reuses
        // it.
        if (!std::filesystem::exists(tool))
            std::filesystem::create_symlink(std::string(ORV_BINARY_DIR) + "/bin/ORVserver", tool);
        // A failed assertion leaves only this helper; the calling test goes on.
        ASSERT_EQ(server.run({tool, user}, password + "\n").status, 0);
    }
    // The writers the status page shows free.
    int freeWriters() const {
        std::string page = server.exchange("GET /status.html HTTP/1.0\r\n\r\n");
        int free = 0;
        for (size_t at = page.find(">free</td>"); at != std::string::npos;
             at = page.find(">free</td>", at + 1))
            free++;
        return free;
    }
    static std::string putFile(ProtocolClient& c, const std::string& name,
                               const std::string& data) {
        // The size is in bytes and must match the data that follows: "first\n" as first.txt gives
        // "putFile first.txt 6 644 0".
        return c.command("putFile " + name + " " + std::to_string(data.size()) + " 644 0", data);
    }
    RuntimeServer::Result orvsim(std::vector<std::string> args) const {
        // args is the function's own copy, so the caller's list stays as it was.
        args.insert(args.begin(), std::string(ORV_BINARY_DIR) + "/bin/orvsim");
        return server.run(args);
    }
    std::string disc(int writer) const {
        return server.root / ("sim/writer" + std::to_string(writer) + "/disc");
    }

    RuntimeServer server;
    int writers = 0;
};

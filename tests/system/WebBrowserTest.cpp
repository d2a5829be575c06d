#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/RuntimeServer.h"

// Pages rendered by Debian's chromium without a window. A screenshot of each
// is kept in the build directory's "artifacts".
namespace {

const char* const kChromium = "/usr/bin/chromium";

class WebBrowserTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (access(kChromium, X_OK) != 0) GTEST_SKIP() << "no " << kChromium;
        server.addWriters(2);
        server.start();
        std::filesystem::create_directories(artifacts);
    }

    // Chromium on the page with a profile of its own and nothing running in the background.
    // With credentials, as the administrator: the browser answers the
    // password question of the configuration pages with them.
    RuntimeServer::Result browse(const std::string& uri, const std::string& action,
                                 const std::string& credentials = "") {
        std::string profile = server.root / ("profile" + std::to_string(++runs));
        std::filesystem::create_directories(profile);
        server.env["HOME"] = profile;  // the daemon runs already; this is the browser's
        std::vector<std::string> args = {"/usr/bin/timeout", "120", kChromium, "--headless",
                                         "--disable-gpu"};
        if (geteuid() == 0) args.push_back("--no-sandbox");
        for (const char* flag :
             {"--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--disable-default-apps", "--disable-extensions", "--disable-domain-reliability",
              "--disable-client-side-phishing-detection", "--no-first-run", "--no-pings",
              "--disable-breakpad", "--enable-logging=stderr", "--v=0", "--window-size=412,915"})
            args.push_back(flag);
        args.push_back("--user-data-dir=" + profile);
        args.push_back(action);
        args.push_back("http://" + credentials + "127.0.0.1:" + std::to_string(server.port) + uri);
        return server.run(args);
    }

    // Status codes of the access lines the server wrote.
    std::vector<std::string> answeredStatuses() const {
        std::vector<std::string> statuses;
        std::stringstream in(server.output());
        for (std::string line; std::getline(in, line);) {
            size_t quote = line.rfind("\" ");
            if (line.find(" - - [") == std::string::npos || quote == std::string::npos) continue;
            statuses.push_back(line.substr(quote + 2, 3));
        }
        return statuses;
    }

    // "admin:" and the generated password, written for a URL, and "@".
    std::string administrator() const {
        std::string password = server.root.read("etc/password.initial").substr(0, 8), coded;
        for (unsigned char c : password) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            coded += std::isalnum(c) ? std::string(1, (char)c) : std::string(hex);
        }
        return "admin:" + coded + "@";
    }

    RuntimeServer server;
    std::string artifacts = std::string(ORV_BINARY_DIR) + "/artifacts";
    int runs = 0;
};

}  // namespace

TEST_F(WebBrowserTest, StatusAndConfigurationPagesLoadWithoutErrors) {
    struct Case {
        const char* uri;
        const char* screenshot;
        std::vector<std::string> shown;  // in the page as the browser built it
        bool administrator;
    } cases[] = {
        {"/status.html",
         "status.png",
         {"<th>Writer</th><th>Media</th><th>State</th>", "VIRTUAL CD-RW ", ">free</td>"},
         false},
        {"/config/general.html",
         "config-general.png",
         {"name=\"simulation\" value=\"on\" checked=\"checked\""},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        std::string shot = artifacts + "/" + c.screenshot;
        std::filesystem::remove(shot);
        std::string credentials = c.administrator ? administrator() : "";
        RuntimeServer::Result drawn = browse(c.uri, "--screenshot=" + shot, credentials);
        EXPECT_EQ(drawn.status, 0) << drawn.output;
        EXPECT_GT(std::filesystem::exists(shot) ? std::filesystem::file_size(shot) : 0, 1000u)
            << drawn.output;
        EXPECT_EQ(drawn.output.find(":CONSOLE"), std::string::npos) << drawn.output;

        RuntimeServer::Result dom = browse(c.uri, "--dump-dom", credentials);
        EXPECT_EQ(dom.status, 0);
        for (const std::string& part : c.shown)
            EXPECT_NE(dom.output.find(part), std::string::npos) << part << dom.output;
        EXPECT_EQ(dom.output.find(":CONSOLE"), std::string::npos) << dom.output;
    }
    // The style sheet and the logo were fetched, and every request was answered
    // (the configuration page first asks the browser for the password).
    std::string log = server.output();
    EXPECT_NE(log.find("\"GET /default.css HTTP/1.1\" 200 "), std::string::npos) << log;
    EXPECT_NE(log.find("\"GET /penguin.png HTTP/1.1\" 200 "), std::string::npos) << log;
    for (const std::string& status : answeredStatuses())
        EXPECT_TRUE(status == "200" || status == "304" || status == "401") << log;
}

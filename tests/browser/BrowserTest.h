#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/RuntimeServer.h"

// A test that drives a page in Debian's chromium: a real daemon with virtual
// writers, and a Node.js script of tests/browser (through puppeteer-core) that
// works the page and exits 0 when all went as expected. Skipped, with the
// reason, where chromium, node or the installed puppeteer-core are missing
// (scripts/install-deps brings all three).
class BrowserTest : public ::testing::Test {
  protected:
    static constexpr const char* kChromium = "/usr/bin/chromium";
    static constexpr const char* kNode = "/usr/bin/node";

    void SetUp() override {
        std::string puppeteer = std::string(ORV_SOURCE_DIR) + "/node_modules/puppeteer-core";
        if (access(kChromium, X_OK) != 0) GTEST_SKIP() << "no " << kChromium;
        if (access(kNode, X_OK) != 0) GTEST_SKIP() << "no " << kNode;
        if (!std::filesystem::exists(puppeteer))
            GTEST_SKIP() << "no " << puppeteer << " (scripts/install-deps installs it)";
        std::filesystem::create_directories(artifacts);
    }

    // Runs tests/browser/<script> against the started server (over HTTPS with
    // tls); `extra` adds to
    // its environment. Its output is the test's message when it fails.
    RuntimeServer::Result drive(const std::string& script,
                                const std::map<std::string, std::string>& extra = {}) {
        std::string profile = server.root / ("profile" + std::to_string(++runs));
        std::filesystem::create_directories(profile);
        std::map<std::string, std::string> saved = server.env;
        server.env["HOME"] = profile;
        server.env["ORV_URL"] =
            (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(server.port);
        server.env["ORV_ARTIFACTS"] = artifacts;
        server.env["ORV_PROFILE"] = profile;
        for (auto& [key, value] : extra) server.env[key] = value;
        RuntimeServer::Result result = server.run(
            {"/usr/bin/timeout", "600", kNode, std::string(ORV_SOURCE_DIR) + "/tests/browser/" + script});
        server.env = saved;
        return result;
    }

    RuntimeServer server;
    bool tls = false;  // the page over HTTPS on the same port, its WebSocket wss
    std::string artifacts = std::string(ORV_BINARY_DIR) + "/artifacts";
    int runs = 0;
};

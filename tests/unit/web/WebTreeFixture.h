/*
 * Gives web tests a temporary web tree to fill, with helpers that build a request's context, run a
 * page through the template steps and read back the log. SetUp builds the configuration before it
 * opens the log, and TearDown resets the state that the log, Template, Config and Clock would
 * otherwise carry into the next test. A test typically writes files with webFile, then passes the
 * result of contextFor to render.
 */
#pragma once

#include <gtest/gtest.h>
#include <utime.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "log/Log.h"
#include "unit/config/ConfigFixture.h"
#include "web/Template.h"

// A configuration with its web tree (httpDir) in a temporary directory, and
// the server log written to the tree's log directory.
class WebTreeFixture : public ConfigFixture {
  protected:
    void SetUp() override {
        ConfigFixture::SetUp();
        Config::instance().build();
        web = path("http");
        serverLog.setConfiguredLevel(1);
        serverLog.open(false);
    }

    void TearDown() override {
        serverLog.close();
        serverLog.setDebugTopics("");
        Template::setConfigurationControls({});
        Config::instance().clearError();
        Clock::setNow({});
        ConfigFixture::TearDown();
    }

    // A file of the web tree, with its directories.
    void webFile(const std::string& relative, const std::string& text) const {
        std::filesystem::create_directories(
            std::filesystem::path(web + "/" + relative).parent_path());
        writeFile("http/" + relative, text);
    }
    void setModificationTime(const std::string& relative, time_t time) const {
        struct utimbuf times = {time, time};
        // A failed ASSERT leaves only this helper, not the calling test.
        ASSERT_EQ(utime((web + "/" + relative).c_str(), &times), 0);
    }

    // Accept-Language ranges, separated by ",".
    static AcceptLanguage languagesOf(const std::string& ranges) {
        AcceptLanguage languages;
        std::stringstream in(ranges);
        // Order is kept and blanks are not trimmed; an empty string adds no range at all.
        for (std::string range; std::getline(in, range, ',');) languages.add(String(range.c_str()));
        return languages;
    }

    // A request for the page web + uri from the address "10.0.0.1".
    PageContext contextFor(const std::string& uri, const std::string& ranges = "",
                           const char* host = "srv") const {
        PageContext context;
        context.languages = languagesOf(ranges);
        context.uri = uri.c_str();
        context.host = host;
        context.peer = "10.0.0.1";
        context.documentRoot = web.c_str();
        // The parts are simply joined, so uri must begin with "/".
        context.path = (web + uri).c_str();
        return context;
    }

    static std::string text(const StringBuffer& page) {
        return std::string(page.data(), page.length());
    }

    // The context is taken by reference, so a test can inspect what the steps changed in it.
    std::string render(const std::string& page, PageContext& context) const {
        StringBuffer buffer(page.c_str());
        Template::applyCommonSteps(buffer, context);
        return text(buffer);
    }

    std::vector<std::string> logLines() const {
        std::vector<std::string> lines;
        std::stringstream in(readFile(path("log/log")));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line.size() > 17 ? line.substr(17) : line);
        return lines;
    }

    // Every "{web}" and "{etc}" of text replaced by those directories.
    std::string expand(std::string text) const {
        // The search restarts at the beginning after each replacement, so a directory's path must
        // not contain the name it replaces.
        for (auto [name, value] :
             {std::pair<std::string, std::string>{"{web}", web}, {"{etc}", root + "/etc"}})
            for (size_t at; (at = text.find(name)) != std::string::npos;)
                text.replace(at, name.size(), value);
        return text;
    }

    // Set in SetUp, without a final slash; the helpers add it.
    std::string web;
};

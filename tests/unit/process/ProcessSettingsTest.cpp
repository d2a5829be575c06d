/*
 * One thread installs two settings in turn while the main thread repeatedly takes the current set
 * and checks that its fields belong together.
 */
#include "process/ProcessSettings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "process/Cdrdao.h"

// Tools start on job threads while a reload pushes new settings: each start
// sees one whole set, never half of one.
TEST(ProcessSettingsTest, StartsSeeOneWholeSet) {
    std::shared_ptr<const ProcessSettings> saved = ProcessSettings::current();
    auto set = [](const std::string& tag) {
        auto settings = std::make_shared<ProcessSettings>();
        settings->cdrdaoPath = String(("/" + tag + "/cdrdao").c_str());
        settings->mpg123Args = String(("-" + tag).c_str());
        return std::shared_ptr<const ProcessSettings>(std::move(settings));
    };
    std::shared_ptr<const ProcessSettings> a = set("a"), b = set("b");
    ProcessSettings::install(a);
    std::atomic<bool> done{false};
    std::thread reloads([&] {
        for (int i = 0; i < 2000 && !done.load(); i++) ProcessSettings::install(i % 2 ? a : b);
    });
    for (int i = 0; i < 2000; i++) {
        // Holding the pointer keeps this set alive while the other thread replaces it.
        std::shared_ptr<const ProcessSettings> held = ProcessSettings::current();
        std::string program = Cdrdao(nullptr).program();
        ASSERT_TRUE(program == "/a/cdrdao" || program == "/b/cdrdao") << program;
        std::string path = held->cdrdaoPath.cString(), args = held->mpg123Args.cString();
        // Both comparisons must agree: "/a/cdrdao" goes with "-a", "/b/cdrdao" with "-b".
        ASSERT_EQ(path == "/a/cdrdao", args == "-a") << path << " " << args;
    }
    done.store(true);
    reloads.join();
    // Restored only after the join, so that no late install can overwrite the saved settings.
    ProcessSettings::install(saved);
}

/*
 * Runs parseServerOptions() on argument lists and compares the resulting fields: repeating an
 * option changes nothing, "--config=" without a path leaves it empty, and near misses such as
 * "--fgx" or "-fg" ask for the usage text.
 */
#include "daemon/Daemon.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(DaemonTest, ServerOptions) {
    struct Case {
        std::vector<const char*> args;
        const char* configFile;
        bool foreground, toStandardOutput, usage;
    } cases[] = {
        {{}, "", false, false, false},
        {{"--config=/etc/x"}, "/etc/x", false, false, false},
        {{"--config="}, "", false, false, false},
        {{"--stdout", "--fg", "--fg", "--stdout"}, "", true, true, false},
        {{"--fg", "--help"}, "", true, false, true},
        {{"--fgx"}, "", false, false, true},
        {{"-fg"}, "", false, false, true},
    };
    for (const Case& c : cases) {
        // The program name takes the first place, as in main(). No null pointer closes the list,
        // so the parser must rely on the count.
        std::vector<char*> argv = {const_cast<char*>("ORVserver")};
        for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
        ServerOptions options = parseServerOptions((int)argv.size(), argv.data());
        std::string what = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_STREQ(options.configFile, c.configFile) << what;
        EXPECT_EQ(options.foreground, c.foreground) << what;
        EXPECT_EQ(options.toStandardOutput, c.toStandardOutput) << what;
        EXPECT_EQ(options.usage, c.usage) << what;
    }
}

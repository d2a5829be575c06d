#include "protocol/CommandTable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using Command = Server::Command;

int fixedArguments(const Command& row) {
    return row.minArguments == Command::kAny ? 0 : row.maxArguments;
}

}  // namespace

// A second row of the same name would never be reached.
TEST(CommandTableTest, NamesAreUnique) {
    auto table = Server::commandTable();
    for (size_t i = 0; i < table.size(); i++) {
        for (size_t j = i + 1; j < table.size(); j++)
            EXPECT_NE(strcasecmp(table[i].name, table[j].name), 0) << table[i].name;
    }
    EXPECT_EQ(Server::findCommand(String("LOGIN")), Server::findCommand(String("login")));
    EXPECT_EQ(Server::findCommand(String("putFileX")), nullptr);
}

// Neither a password nor anything after it reaches the log, whatever the
// number of words on the line.
TEST(CommandTableTest, SecretArgumentsAreMasked) {
    // Where the protocol puts the passwords.
    EXPECT_EQ(Server::findCommand(String("login"))->secretArgument, 2);
    EXPECT_EQ(Server::findCommand(String("changePassword"))->secretArgument, 1);
    for (const Command& row : Server::commandTable()) {
        if (row.secretArgument == 0) continue;
        for (int words = 1; words <= Server::kMaxWords; words++) {
            std::string line = row.name;
            for (int n = 1; n < words; n++)
                line += n < row.secretArgument ? " shown" + std::to_string(n) : " s3cret";
            int level = 0;
            String logged = Server::loggedCommand(
                &row, Server::splitCommandLine(line.c_str(), 1, false), level);
            EXPECT_EQ(level, 2) << line;
            EXPECT_EQ(std::string(logged.view()).find("s3cret"), std::string::npos) << line;
            EXPECT_NE(std::string(logged.view()).find(" xxxx"), std::string::npos) << line;
        }
    }
}

// Numbers, upload sizes and checked names name arguments the command has.
TEST(CommandTableTest, ColumnsFitTheArguments) {
    for (const Command& row : Server::commandTable()) {
        int fixed = fixedArguments(row);
        EXPECT_LE((int)std::strlen(row.numbers), fixed) << row.name;
        EXPECT_LT(row.checkedNames >> (fixed + 1), 1) << row.name;
        EXPECT_LE((int)row.secretArgument, fixed) << row.name;
        if (row.uploadArgument > 0) {
            EXPECT_EQ(row.minArguments, row.maxArguments) << row.name;
            ASSERT_LE(row.uploadArgument, (int)std::strlen(row.numbers)) << row.name;
            EXPECT_EQ(row.numbers[row.uploadArgument - 1], 'd') << row.name;
        }
        bool usesUsage =
            row.refusal == Command::Refusal::kUsage || row.refusal == Command::Refusal::kReply;
        EXPECT_EQ(usesUsage, row.usage != nullptr) << row.name;
        // A silent line gets no final reply, not even "OK ".
        if (row.silent) {
            EXPECT_EQ(row.reply, nullptr) << row.name;
        }
        // A row that does nothing is a word that only a project records.
        if (!row.run) {
            EXPECT_EQ(row.recording, Command::Recording::kRecorded) << row.name;
        }
    }
}

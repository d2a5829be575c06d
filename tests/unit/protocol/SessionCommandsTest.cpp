/*
 * Runs session and upload commands against a real spool directory and checks both the replies and
 * the files left there. The fixture installs a store, then opens a connection; run() feeds it one
 * command with its upload data. Without a login key a session is bound to the connection, with one
 * it belongs to the account.
 */
#include "support/SpoolFixture.h"
#include "protocol/Server.h"

namespace {

class SessionCommandsTest : public SpoolTest {
  protected:
    void SetUp() override {
        SpoolTest::SetUp();
        // The store has to be in place before commands of the connection use it.
        Store::setCurrent(makeStore());
        connection = std::make_unique<ServerPair>();
    }
    void TearDown() override {
        // The connection goes first, so that its session can still clean up in the spool
        // directory.
        connection.reset();
        SpoolTest::TearDown();
    }
    Server& server() { return *connection->server; }
    // The reply lines to one command line whose upload bytes are data.
    std::string run(const char* line, const std::string& data = "") {
        // The command reads its data from the socket while it runs, so the bytes have to be there
        // before.
        connection->send(data);
        try {
            server().dispatchCommand(line);
        } catch (const Exception& e) {
            // A command that fails by exception thus yields an ERR line that the test can compare.
            server().error(e.message);
        }
        return connection->received();
    }
    std::string number() {
        char text[8];
        std::snprintf(text, sizeof text, "%04d", (int)server().connectionNumber);
        return text;
    }

    std::unique_ptr<ServerPair> connection;
};

// Without login the session is the connection's own, whatever name is asked
// for, and it goes with the connection.
TEST_F(SessionCommandsTest, AnonymousSessionsAreNamedAfterTheConnection) {
    EXPECT_EQ(run("newSession mine"), "OK \n");
    std::string name = ":unknown-" + number();
    ASSERT_TRUE(server().session);
    // The requested name "mine" is ignored. For connection 7 the id would be ":unknown-0007" and
    // the volume ID "0007".
    EXPECT_EQ(server().session->id().cString(), name);
    EXPECT_EQ(server().options.volumeID.cString(), number());
    EXPECT_EQ(run("putFile a 3 644 0", "abc"), "OK file stored\n");
    EXPECT_EQ(run("openSession"), "HINT files 1\nHINT tracks 1\nOK \n");
    EXPECT_EQ(run("closeSession"), "OK \n");
    // Closing the session keeps its files; they disappear only when the connection is destroyed.
    EXPECT_TRUE(std::filesystem::exists(spool + "/" + name + "/track001/a"));
    connection.reset();
    EXPECT_FALSE(std::filesystem::exists(spool + "/" + name));
}

TEST_F(SessionCommandsTest, SessionsOfALoggedInUser) {
    // It is the login key that makes this a named user, whose sessions carry the account as prefix
    // in the spool directory.
    server().loginKey = String("key");
    server().account = String("alice");
    makeSessionDirectory("alice-old", "sizeInKBytes=9\nfiles=2\ntracks=1\n");
    // The prefix "alice-" is removed from the names shown to the client.
    EXPECT_EQ(run("listSessions"), "HINT old\nOK \n");
    EXPECT_EQ(run("getSessionInfo old"), "HINT files 2\nHINT tracks 1\nOK \n");
    EXPECT_EQ(run("openSession old"), "HINT files 2\nHINT tracks 1\nOK \n");
    EXPECT_EQ(server().options.volumeID.cString(), std::string("old"));
    EXPECT_FALSE(server().sessionKey);
    EXPECT_EQ(run("putTrack inf 4", "text"), "OK file stored\n");
    // The session already counts one track, so the upload becomes track002. The type inf also sets
    // trackInformation.
    EXPECT_EQ(dir.read("spool/alice-old/track002"), "text");
    EXPECT_EQ(server().options.trackInformation, 1);
    EXPECT_EQ(run("newSession"), "OK \n");
    // Without a name the connection number is used. The former session stays on disk.
    EXPECT_EQ(server().session->id().cString(), "alice-" + number());
    EXPECT_TRUE(std::filesystem::exists(spool + "/alice-old/track002"));
}

}  // namespace

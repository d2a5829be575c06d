/*
 * Drives smoke.mjs against a daemon with one writer, then checks its picture and the served
 * stylesheet.
 */
#include "BrowserTest.h"

TEST_F(BrowserTest, DrawsStatusPage) {
    server.addWriters(1);
    server.start();
    // A picture left by an earlier run would satisfy the check below.
    std::filesystem::remove(artifacts + "/harness-status.png");
    RuntimeServer::Result drawn = drive("smoke.mjs");
    EXPECT_EQ(drawn.status, 0) << drawn.output;
    EXPECT_TRUE(std::filesystem::exists(artifacts + "/harness-status.png"));
    EXPECT_NE(server.output().find("\"GET /default.css HTTP/1.1\" 200 "), std::string::npos);
}

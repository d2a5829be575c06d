#include <string>

#include "BrowserTest.h"
#include "support/ProtocolClient.h"

// The status page in chromium follows a job on a virtual writer.
TEST_F(BrowserTest, StatusPageProgressMovesWithoutReload) {
    server.env["ORV_SIM_RATE"] = "1500000";  // bytes a second: the disc takes some seconds
    server.env["ORV_TIME_SCALE"] = "100";    // the waits of the job and the writer do not
    server.addWriters(1);
    server.start();
    ProtocolClient c(server);
    ASSERT_EQ(c.command("setProtocol 5"), "OK ");
    ASSERT_EQ(c.command("newSession watched"), "OK ");
    const std::string data = randomBytes(12000000, 9);
    ASSERT_EQ(c.command("putFile big.bin " + std::to_string(data.size()) + " 644 0", data),
              "OK file stored");
    c.write("burnSession\n");
    for (std::string line = c.nextLine(); line.rfind("HINT Track 01:", 0) != 0; line = c.nextLine())
        ASSERT_NE(line.rfind("OK ", 0) == 0 || line.rfind("ERR ", 0) == 0, true) << line;

    std::filesystem::remove(artifacts + "/status-live.png");
    RuntimeServer::Result watched = drive("status-live.mjs");
    EXPECT_EQ(watched.status, 0) << watched.output;
    EXPECT_TRUE(std::filesystem::exists(artifacts + "/status-live.png"));
    EXPECT_EQ(c.untilFinal().back(), "OK cdrecord success");

    // One page load; the figures came from /status.json as a module of the daemon's own.
    std::string log = server.output();
    size_t pages = 0;
    for (size_t at = log.find("\"GET /status.html "); at != std::string::npos;
         at = log.find("\"GET /status.html ", at + 1))
        pages++;
    EXPECT_EQ(pages, 1u) << log;
    EXPECT_NE(log.find("\"GET /js/status.js HTTP/1.1\" 200 "), std::string::npos);
    EXPECT_NE(log.find("\"GET /status.json HTTP/1.1\" 200 "), std::string::npos) << log;
}

// The daemon's own certificate over restarts, and a client that pins it.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>

#include "support/RuntimeServer.h"

namespace {

// Pinning the generated certificate: it survives a restart, and orvclient trusts it with
// --cacert alone.
TEST(SSLSystemTest, GeneratedCertificateCanBePinned) {
    signal(SIGPIPE, SIG_IGN);
    RuntimeServer server;
    server.addWriters(1);
    server.start();
    server.stop();
    server.start();
    std::string log = server.output();
    // A SHA-256 digest is 32 bytes, so the pattern takes 31 pairs with a colon and one without.
    // Group 1 is the whole fingerprint; group 2 would hold just the last repeated pair.
    std::regex line("SHA-256 fingerprint (([0-9A-F]{2}:){31}[0-9A-F]{2})");
    std::vector<std::string> prints;
    for (std::sregex_iterator i(log.begin(), log.end(), line), end; i != end; ++i)
        prints.push_back((*i)[1]);
    // One fingerprint is expected per start, so the log read after the second start has to hold
    // both.
    ASSERT_EQ(prints.size(), 2u) << log;
    EXPECT_EQ(prints[0], prints[1]);

    std::string pair = server.root.read("etc/ssl-generated.pem");
    std::string end = "-----END CERTIFICATE-----\n";
    ASSERT_NE(pair.find(end), std::string::npos);
    // The copy ends with the first END line, so pinned.crt holds that certificate and nothing that
    // follows it in the generated file.
    server.root.write("pinned.crt", pair.substr(0, pair.find(end) + end.size()));
    // The certificate has to match the server both by address and by name.
    for (const char* host : {"127.0.0.1", "localhost"}) {
        RuntimeServer::Result pinned =
            server.run({"/usr/bin/env", "ORV_PORT=" + std::to_string(server.port),
                        std::string(ORV_BINARY_DIR) + "/bin/orvclient", "--cacert",
                        server.root / "pinned.crt", "--host", host, "writers"});
        EXPECT_EQ(pinned.status, 0) << host << ": " << pinned.output;
        // Exit status 0 alone would not tell a verified connection from one the client accepted
        // unchecked.
        EXPECT_EQ(pinned.output.find("not checked"), std::string::npos) << pinned.output;
    }
}

}  // namespace

/*
 * Decides whether a connection may read a stored receipt and sends its text line by line.
 * sendReceipt fetches the whole text before the first HINT line, so a refusal throws with nothing
 * sent. A password is checked before the receipt is looked up, and a wrong one ends the request
 * even for the receipt's owner.
 */
#include "protocol/ReceiptCommands.h"

#include <string>

#include "base/Exception.h"
#include "config/AdminPassword.h"
#include "config/Config.h"
#include "config/LoginThrottle.h"
#include "spool/Receipts.h"

std::string readableReceipt(Server& server, const String& id, const String* password) {
    if (password) {
        LoginThrottle& throttle = LoginThrottle::shared();
        throttle.wait(server.peerName, server.loginTries);
        if (!AdminPassword(Config::instance()).matches(password->cString())) {
            throttle.failed(server.peerName, server.loginTries, String("administrator password"));
            throw Exception("Invalid password.");
        }
        throttle.succeeded(server.loginTries);
    }
    std::optional<std::string> text = receipts::read(id);
    if (!text) throw Exception("no such receipt");
    if (password || server.receiptsMade.contains(id)) return *text;
    std::optional<std::string> owner = receipts::accountOf(*text);
    if (server.isLoggedIn() && owner && *owner == receipts::oneLine(server.account.view()))
        return *text;
    // The same answer as for a missing one: ids are easy to guess.
    throw Exception("no such receipt");
}

void sendReceipt(Server& server, const Server::CommandLine& command) {
    std::string text =
        readableReceipt(server, command.argument(1), command.has(2) ? &command.argument(2) : nullptr);
    // A last line without a newline is sent too, and a final newline adds no empty line:
    // "a\n\nb\n" gives "a", an empty line and "b".
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        server.message("HINT", String(text.data() + start, (int)(end - start)));
        start = end + 1;
    }
}

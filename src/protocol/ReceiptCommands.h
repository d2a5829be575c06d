#pragma once

#include "protocol/Server.h"

// getReceipt <id> [administrator password]: the receipt's lines as HINT lines.
// A receipt goes to the account whose job it was, to the connection that
// made it (anonymous jobs), and to whoever gives the administrator password;
// anyone else hears that there is no such receipt.
void sendReceipt(Server& server, const Server::CommandLine& command);

// The receipt a connection may read; throws "no such receipt" otherwise.
std::string readableReceipt(Server& server, const String& id, const String* password);

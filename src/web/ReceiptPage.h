#pragma once

#include <optional>

#include "base/String.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"

// Who asks for a receipt page, as the credentials (HTTP Basic) proved it.
struct ReceiptReader {
    bool administrator = false;  // gave the administrator's password
    String account;              // or the name of the account whose password it gave
};

// "/receipt/<id>": a disc's receipt as plain text, for the administrator and
// for the account whose job it was; another account hears the same whether the
// receipt exists or not. None for other paths.
std::optional<HTTPResponse> receiptPage(const HTTPRequest& request, const ReceiptReader& reader);

// The path of a receipt's page, as the history table links it.
String receiptPagePath(const String& id);

#pragma once

#include <optional>

#include "base/String.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"

// "/receipt/<id>": a disc's receipt as plain text, for whoever gives the
// administrator's password (HTTP Basic, as the editor). None for other paths.
std::optional<HTTPResponse> receiptPage(const HTTPRequest& request, bool administrator);

// The path of a receipt's page, as the history table links it.
String receiptPagePath(const String& id);

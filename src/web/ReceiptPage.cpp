/*
 * Builds the paths of receipt pages and answers requests for them, both from one prefix, so links
 * and handler agree.
 */
#include "web/ReceiptPage.h"

#include <string>

#include "spool/Receipts.h"

namespace {
constexpr char kPrefix[] = "/receipt/";
constexpr char kRealm[] = "ORVserver receipts";
}  // namespace

String receiptPagePath(const String& id) {
    return TMP.append(kPrefix).append(id);
}

std::optional<HTTPResponse> receiptPage(const HTTPRequest& request, bool administrator) {
    if (!request.uri.startsWith(kPrefix)) return std::nullopt;
    // sizeof counts the closing zero byte, so the id starts at index 9.
    String id = request.uri.substring((int)sizeof kPrefix - 1);
    if (!receipts::isId(id)) return HTTPResponse::notFound();
    // Comes before the read, so without the password existing and missing receipts get the same
    // answer.
    if (!administrator) return HTTPResponse::unauthorized(kRealm);
    std::optional<std::string> text = receipts::read(id);
    if (!text) return HTTPResponse::notFound();
    HTTPResponse response;
    response.setBody(String(text->data(), (int)text->size()), "text/plain; charset=utf-8");
    return response;
}

#include "burn/Receipt.h"

#include <ctime>
#include <string>

#include "base/Clock.h"
#include "base/Exception.h"
#include "base/Product.h"
#include "config/Config.h"
#include "config/Paths.h"
#include "drives/WriterStatus.h"
#include "log/Log.h"
#include "burn/DVDplusRW.h"
#include "spool/Receipts.h"
#include "spool/Session.h"

namespace {

String localStamp(time_t when) {
    struct tm local;
    localtime_r(&when, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return String(text);
}

std::string header(DVDplusRW& server, const String& historyLine, const WriterStatus& entry) {
    std::string text = "# ";
    text += Product::kName;
    text += Product::kEdition;
    text += " ";
    text += Product::kVersion;
    text += " receipt; check the mounted disc with: cd <disc> && sha256sum -c <this file>\n";
    text += receipts::kHistoryLine + receipts::oneLine(historyLine.view()) + "\n";
    if (server.isLoggedIn())
        text += receipts::kAccountLine + receipts::oneLine(server.account.view()) + "\n";
    bool data = server.job.jobKind.equals("S");
    if (data) text += receipts::kVolumeLine + receipts::oneLine(server.options.volumeID.view()) + "\n";
    const std::optional<std::string>& image = server.imageDigest[entry.index()];
    if (data || server.job.jobKind.equals("I"))
        text += std::string(receipts::kImageLine) + (image ? *image : std::string("-")) + "\n";
    return text;
}

}  // namespace

void writeReceipt(DVDplusRW& server, const String& historyLine) {
    try {
        WriterStatus& entry = currentWriterStatus();
        std::string text = header(server, historyLine, entry);
        if (server.job.jobKind.equals("S") && server.session) {
            String root = joinPath(server.session->directory(), "track001");
            String defaults = withoutTrailingSlashes(Config::getActiveValue(keys::defaultFilesDir));
            if (!pathExists(defaults)) defaults = String();
            for (const std::string& line : receipts::fileLines(*server.session, root, defaults))
                text += line + "\n";
        }
        String stem = localStamp(Clock::now());
        char number[16];
        std::snprintf(number, sizeof number, "-%04d", (int)server.connectionNumber);
        stem.append(number);
        String id = receipts::create(stem, text);
        server.receiptsMade.add(id);
        serverLog.log(3, TMP.append("receipt ").append(id));
        server.message("HINT", TMP.append("receipt ").append(id));
    } catch (const Exception& e) {
        serverLog.log(1, TMP.append("writeReceipt: ").append(e.message));
    }
}

#include "burn/DVDplusRW.h"

#include "base/Exception.h"
#include "config/Config.h"
#include "log/Log.h"

void DVDplusRW::checkDVDSize() {
    if (!session) throw Exception("DVDplusRW::checkDVDSize: session == NULL");
}

void DVDplusRW::checkMediumSupported(const String& medium) {
    if (!Config::getActiveBoolean("DVDSupport"))
        throw Exception(TMP.append(medium).append(" support disabled!"));
    String supported = getSupportedMedia();
    supported.append(",");
    if (supported.indexOf(TMP.append(medium).append(",").cString()) < 0)
        throw Exception(TMP.append("No ").append(medium).append(" writer available!"));
}

String DVDplusRW::getSupportedMedia() {
    // Drive speed types from "DVD-R" on, in the order of Drive::kSpeedTypeNames.
    constexpr int kFirstDVDWriteType = 4;
    Config& config = Config::instance();
    String text;
    for (int i = 0; i < config.writerCount && i < Config::kMaxDrives; i++) {
        for (int type = kFirstDVDWriteType; type < Drive::kSpeedTypes; type++) {
            if (config.drives[i].speeds[type] == 0) continue;
            String entry(Drive::kSpeedTypeNames[type]);
            entry.append(", ");
            if (text.indexOf(entry.cString()) < 0) text.append(entry);
        }
    }
    if (text.length() > 2) text = text.substring(0, text.length() - 2);
    serverLog.log(5, TMP.append("getSupportedMedia(): <").append(text).append(">"));
    return text;
}

// The feature lines of the greeting and the client input that arrives while a
// job waits. The option commands are rows of the command table.
#include <cstring>
#include <vector>

#include "base/Exception.h"
#include "base/InputStream.h"
#include "base/Tokenizer.h"
#include "config/Config.h"
#include "drives/WriterStatus.h"
#include "log/Log.h"
#include "protocol/Numbers.h"
#include "protocol/Server.h"

void Server::sendFeatures() {
    Config& config = Config::instance();
    auto when = [&](BooleanKey item, const char* text) {
        if (Config::getActiveBoolean(item)) message("HINT", String(text));
    };
    when(keys::anonymousUse, "anonymousUse");
    when(keys::askForProjectInfo, "askForProjectInfo");
    when(keys::audioCDSupport, "audioCDSupport");
    when(keys::cdrdao, "cdrdao");
    if (Config::getActiveBoolean(keys::copySupport) && config.copyPossible)
        message("HINT", String("copySupport"));
    message("HINT", "defaultSpeed %d %d %d", (int)Config::getActiveInt(keys::defaultSpeed),
            (int)Config::getActiveInt(keys::defaultSpeedAudio),
            (int)Config::getActiveInt(keys::defaultSpeedCDRW));
    when(keys::exportOnly, "exportOnly");
    int32_t md5 = Config::getActiveInt(keys::featureCalculateMD5);
    if (md5 != 2) message("HINT", "md5=%d", (int)md5);
    when(keys::PAM, "managedAccounts");
    if (config.maxCopies > 1) message("HINT", "maxCopies %d", (int)config.maxCopies);
    message("HINT", "maxSpeed %d", (int)config.maxSpeed);
    message("HINT", "maxMBTransferPerProject %d", (int)config.maxMBytesPerSession);
    when(keys::MP3decoding, "mp3");
    when(keys::oggDecoding, "ogg");
    when(keys::overburnSupport, "overburnSupport");
    int32_t verify = Config::getActiveInt(keys::verify);
    if (verify >= 1) message("HINT", "verify=%d", (int)verify);
}

bool Server::filterCancel(bool inputWaiting) {
    // A thread still waiting in a writer queue holds no entry: nothing was
    // stored for it, every writer number is another's, and there is no tray.
    WriterStatus* own = findWriterStatus();
    String line;
    bool fromInput = false;
    if (own && own->takeCommand(line)) {
        inputWaiting = true;
    } else {
        if (!inputWaiting || !isConnectionThread()) return false;
        LineRead read = readCommandLine();
        // A refused line has had its answer; the wait goes on.
        if (read == LineRead::kRefused) return false;
        // The end of the connection, even within a line, cancels.
        if (read != LineRead::kCommand) return true;
        fromInput = true;
        lineBuffer[std::strcspn(lineBuffer, "\r")] = 0;
        if (lineBuffer[0] == 0) return true;
        linePending = true;
        line = lineBuffer;
    }

    std::vector<String> tokens;
    Tokenizer tokenizer(line.cString(), " \t\n");
    try {
        while (tokens.size() < 4) tokens.emplace_back(tokenizer.nextToken());
    } catch (const NoSuchElementException&) {
    }
    if (tokens.empty()) return inputWaiting;
    if (tokens[0].startsWith("W")) {
        int32_t n = 0;
        // Not a writer number: the line is not meant for a writer.
        if (!scanNumber(tokens[0].substring(1), 10, n)) return inputWaiting;
        if (options.protocol >= 6) n--;
        if ((!own || n != own->index()) && n >= 0 && n < WriterStatus::kCount) {
            // Only a writer of this connection's own job takes the line.
            if (writerStatus[n].putCommand(line, *this) || !fromInput) return false;
            linePending = false;
            openCommands++;
            error(TMP.append(tokens[0]).append(" is not a writer of this connection"));
            return false;
        }
        tokens.erase(tokens.begin());
        if (tokens.empty()) return inputWaiting;
    }
    const String& command = tokens[0];
    const char* argument = tokens.size() > 1 ? tokens[1].cString() : nullptr;

    if (command.equalsIgnoreCase("setBurnOffline")) {
        repliesOff = true;
        options.burnOffline = 1;
        serverLog.log(3, "Server::filterCancel: setBurnOffline");
        return false;
    }
    String logged("Server::filterCancel: ");
    if (command.equalsIgnoreCase("setAcceptEmptyCD")) {
        options.rejectEmptyCD = 0;
        logged.append("setAcceptEmptyCD");
    } else if (command.equalsIgnoreCase("setAcceptKey") ||
               command.equalsIgnoreCase("setAcceptKey2")) {
        options.acceptKey = Options::cutKey(argument ? argument : "default");
        logged.append("setAcceptKey2 <").append(options.acceptKey).append(">");
    } else if (command.equalsIgnoreCase("setAcceptMedium")) {
        if (own) options.medium = own->medium.mediumType;
        logged.append("setAcceptMedium");
    } else if (command.equalsIgnoreCase("setAcceptNonEmptyCD")) {
        options.waitForEmptyCD = 0;
        logged.append("setAcceptNonEmptyCD");
    } else if (command.equalsIgnoreCase("setAcceptWithoutUserID")) {
        options.rejectWithoutUserID = 0;
        logged.append("setAcceptWithoutUserID");
    } else {
        return inputWaiting;
    }
    linePending = false;
    serverLog.log(3, logged);
    if (own) closeTray();
    return false;
}

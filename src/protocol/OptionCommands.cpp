// The burning options: the "set" commands, the feature lines of the greeting,
// and the client input that arrives while a job waits.
#include <algorithm>
#include <cstring>
#include <vector>

#include "base/Exception.h"
#include "base/InputStream.h"
#include "base/Tokenizer.h"
#include "burn/WriterStatus.h"
#include "config/Config.h"
#include "log/Log.h"
#include "protocol/Numbers.h"
#include "protocol/Server.h"

bool Server::dispatchOption(const CommandLine& command) {
    const String& word = command.command();
    int words = command.count;
    auto usage = [&](int wanted, const char* text) {
        if (words != wanted) throw Exception(String(text));
    };
    // Commands that only switch a flag on.
    struct Flag {
        const char* name;
        int32_t Options::*field;
    };
    static const Flag kFlags[] = {
        {"setBlankTOC", &Options::blankTOC},
        {"setBurnOffline", &Options::burnOffline},
        {"setCloseCD", &Options::closeCD},
        {"setDAO", &Options::DAO},
        {"setDVDVideo", &Options::DVDVideo},
        {"setFormat", &Options::format},
        {"setHFS", &Options::HFS},
        {"setHideContents", &Options::hideContents},
        {"setJoliet", &Options::Joliet},
        {"setLaserOff", &Options::laserOff},
        {"setRejectEmptyCD", &Options::rejectEmptyCD},
        {"setRejectWithoutUserID", &Options::rejectWithoutUserID},
        {"setRockRidge", &Options::RockRidge},
    };
    for (const Flag& flag : kFlags) {
        if (word.equalsIgnoreCase(flag.name)) {
            options.*flag.field = 1;
            ok(String());
            return true;
        }
    }

    if (word.equalsIgnoreCase("resetOptions")) {
        options.reset();
    } else if (word.equalsIgnoreCase("setAcceptKey")) {
        usage(2, "setAcceptKey <key>");
        options.acceptKey = Options::cutKey(command.argument(1).cString());
    } else if (word.equalsIgnoreCase("setAcceptEmptyCD") ||
               word.equalsIgnoreCase("setAcceptKey2") || word.equalsIgnoreCase("setAcceptMedium") ||
               word.equalsIgnoreCase("setAcceptWithoutUserID")) {
        // Answers to a question of a job; outside one they get no reply.
        dropOpenCommand();
        return true;
    } else if (word.equalsIgnoreCase("setBootImage")) {
        usage(2, "setBootImage <filename>");
        checkFileName(command.argument(1));
        const char* name = command.argument(1).cString();
        while (*name == '/') name++;
        options.bootImage = name;
    } else if (word.equalsIgnoreCase("setCopies")) {
        int32_t copies = 0;
        if (words != 2 || !scanNumber(command.argument(1), 10, copies) || copies < 1 ||
            copies > Config::instance().maxCopies) {
            error(String("missing or invalid argument"));
            return true;
        }
        options.copies = copies;
    } else if (word.equalsIgnoreCase("setMedium")) {
        usage(2, "setMedium [CD-R | CD-RW | DVD-RW | DVD-R | DVD+RW | DVD+R | DVD+R%20DL]");
        String medium = command.argument(1);
        if (medium.equals("DVD+R DL")) medium = "DVD+R_DL";
        if (!medium.equals("CD-R") && !medium.equals("CD-RW")) checkMediumSupported(medium);
        options.medium = medium;
    } else if (word.equalsIgnoreCase("setOverburn")) {
        options.overburn = Config::getActiveBoolean(keys::overburnSupport) ? 1 : 0;
    } else if (word.equalsIgnoreCase("setProjectInfo")) {
        usage(5, "setProjectInfo <from> <to> <label> <contents>");
        options.projectFrom = command.argument(1);
        options.projectTo = command.argument(2);
        options.projectLabel = command.argument(3);
        options.projectContents = command.argument(4);
    } else if (word.equalsIgnoreCase("setProtocol")) {
        int32_t protocol = 0;
        if (words != 2 || !scanNumber(command.argument(1), 10, protocol))
            throw Exception(String("invalid"));
        options.protocol = protocol;
        if (protocol >= 2) showCdrecordLines = showMkisofsLines = true;
    } else if (word.equalsIgnoreCase("setShowCdrecord")) {
        showCdrecordLines = true;
    } else if (word.equalsIgnoreCase("setShowMkisofs")) {
        showMkisofsLines = true;
    } else if (word.equalsIgnoreCase("setSpeed")) {
        int32_t speed = 0;
        if (words != 2 || !scanNumber(command.argument(1), 10, speed)) {
            error(String("missing or invalid argument"));
            return true;
        }
        options.speed = std::min(speed, Config::instance().maxSpeed);
    } else if (word.equalsIgnoreCase("setVerify")) {
        if (Config::getActiveInt(keys::verify) < 1) {
            error(String("not supported"));
            return true;
        }
        options.verify = 1;
    } else if (word.equalsIgnoreCase("setVolumeID")) {
        usage(2, "setVolumeID <ID>");
        options.volumeID = Options::cutKey(command.argument(1).cString());
    } else if (word.equalsIgnoreCase("setWaitForEmptyCD")) {
        options.acceptKey = String();
        options.waitForEmptyCD = 1;
    } else if (word.equalsIgnoreCase("setWriteProtection")) {
        usage(2, "setWriteProtection <key>");
        options.writeProtection = Options::cutKey(command.argument(1).cString());
    } else if (word.equalsIgnoreCase("setWriter")) {
        options.writer = command.has(1) ? command.argument(1) : String();
    } else {
        return false;
    }
    ok(String());
    return true;
}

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

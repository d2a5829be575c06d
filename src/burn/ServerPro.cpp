/*
 * Extends the connection object with feature lines, writer status lines and the comparison of an
 * upload with a file already on this host. An upload runs through putFileStart(), any number of
 * putFileContinue() calls and putFileEnd(), and linkSource_ is the switch between the two ways:
 * while it is open, chunks are only compared and no session file exists. At the first difference
 * storeComparedPart() creates the session file and the base class takes over. If everything
 * matched, putFileEnd() makes a link.
 */
#include "burn/ServerPro.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "base/Clock.h"
#include "base/Exception.h"
#include "base/InputStream.h"
#include "config/Config.h"
#include "drives/WriterStatus.h"
#include "log/Log.h"

namespace {

// Fills exactly count bytes or throws, so the comparison never works on a partly filled chunk.
void readFully(InputStream& stream, unsigned char* bytes, int count) {
    for (int i = 0; i < count; i++) {
        int c = stream.read();
        if (c < 0) throw Exception("unexpected end of inStream");
        bytes[i] = (unsigned char)c;
    }
}

// Takes the rest of an upload block out of the stream, so that the next command is read from its
// beginning. The end of the stream stops it without an error.
void skip(InputStream& stream, int64_t count) {
    while (count-- > 0 && stream.read() >= 0) {
    }
}

// Indexed by state minus kBlanking, so the order must follow the state constants from kBlanking to
// kReading without a gap.
const char* const kBusyStates[] = {"blanking", "creating image", "writing",
                                   "fixating", "verifying",      "reading"};

}  // namespace

ServerPro::~ServerPro() {
    serverLog.log(5, "~ServerPro()");
    releaseLink();
}

String ServerPro::preparerText(const String& text) {
    // The write-protection key goes first; the accept key is used only when that one is empty.
    const String& key =
        options.writeProtection.isEmpty() ? options.acceptKey : options.writeProtection;
    if (key.isEmpty()) return text;
    return TMP.append("Key: ").append(key).append(", ").append(text);
}

void ServerPro::sendFeatures() {
    Server::sendFeatures();
    if (Config::getActiveBoolean(keys::importImageSupport))
        message("HINT", String("importImageSupport"));
    if (Config::getActiveBoolean(keys::DVDSupport)) {
        String media = getSupportedMedia();
        // Underscores become spaces for the client, so DVD+R_DL is sent as "DVD+R DL". An empty
        // list sends no line.
        if (!media.isEmpty()) message("HINT", TMP.append("media ").append(media.replace('_', ' ')));
    }
    if (Config::getActiveBoolean(keys::managedAccounts)) message("HINT", String("managedAccounts"));
    if (Config::getActiveBoolean(keys::saveImageAs)) message("HINT", String("saveImageAs"));
    if (Config::getActiveBoolean(keys::writeProtection)) message("HINT", String("writeProtection"));
    message("HINT", String("writerSelection"));
}

void ServerPro::sendWriterStatus() {
    Config& config = Config::instance();
    // Bounded by both tables, since the configured number of writers and the size of the status
    // table are separate values.
    for (int i = 0; i < config.writerCount && i < WriterStatus::kCount; i++) {
        WriterStatus& entry = writerStatus[i];
        String text = String::valueOf(i + 1);
        text.append(' ').append(config.drives[i].name).append(' ');
        // Read once, so that all branches below judge the same state even if another connection
        // changes it meanwhile.
        int state = entry.state.load();
        if (state == WriterStatus::kFree) {
            text.append("free");
        } else if (state == WriterStatus::kReserved) {
            text.append("reserved");
            WriterStatus::OwnerName owner = entry.ownerName();
            if (entry.owner.load() && Config::getActiveBoolean(keys::showUsers))
                text.append(" by ").append(owner.account).append('@').append(owner.peer);
            time_t left = entry.reservationDeadline.load() - Clock::now();
            // A reservation past its deadline shows 00:00:00 and not a negative time.
            if (left < 0) left = 0;
            struct tm parts;
            // Used only to split seconds into hours, minutes and seconds; UTC adds no zone offset,
            // so 3725 seconds give 01:02:05.
            gmtime_r(&left, &parts);
            char clock[16];
            std::snprintf(clock, sizeof clock, " %02d:%02d:%02d", parts.tm_hour, parts.tm_min,
                          parts.tm_sec);
            text.append(clock);
        } else if (state >= WriterStatus::kBlanking && state <= WriterStatus::kReading) {
            text.append(kBusyStates[state - WriterStatus::kBlanking])
                .append(' ')
                .append(entry.percentDone.load())
                .append('%');
        }
        numbered(199, text, 10);
    }
}

// ---- local file linking ------------------------------------------------------
//
// The whole upload is compared with the server file, and the link is made only
// when every byte matched and the sizes are equal; otherwise the upload is
// stored as sent. What matched so far is the server file's own beginning, so
// at most one chunk of the upload is ever held in memory.

void ServerPro::releaseLink() {
    // Ends the comparing mode and can be called repeatedly. The path, the name and the byte count
    // stay as they are, and putFileEnd() still needs them after this call.
    linkSource_.reset();
    compareBuffer_.reset();
}

// Starts the comparison only for a client connected through the loopback address that names a file
// which can be opened. In every other case the upload starts as an ordinary one.
void ServerPro::putFileStart(const String& name, const String& linkPath) {
    releaseLink();
    linked_ = 0;
    if (!linkPath.isEmpty() && peerName.equals("127.0.0.1")) {
        // Removes trailing slashes but keeps a lone "/": "/a/b//" becomes "/a/b".
        int end = linkPath.length();
        while (end > 1 && linkPath.charAt(end - 1) == '/') end--;
        linkSourcePath_ = linkPath.substring(0, end);
        struct stat status;
        if (stat(linkSourcePath_.cString(), &status) == 0) {
            linkSource_.reset(std::fopen(linkSourcePath_.cString(), "re"));
            if (linkSource_) {
                uploadName_ = name;
                compareBuffer_ = std::make_unique<unsigned char[]>(2 * kCompareChunk);
                bytesCompared_ = 0;
                // Returns without calling the base class, so no session file exists until a
                // difference or the end of the upload decides what it becomes.
                return;
            }
        }
    }
    Server::putFileStart(name, String());
}

// Turns a comparison into an ordinary upload by writing the matched bytes from the server file.
// They equal what the client sent, so the client need not send them again.
void ServerPro::storeComparedPart() {
    serverLog.log(3, TMP.append(linkSourcePath_).append(" does not match"));
    Server::putFileStart(uploadName_, String());
    // Uses the second half of the buffer, because the first half still holds the upload chunk that
    // the caller stores next.
    unsigned char* piece = compareBuffer_.get() + kCompareChunk;
    std::rewind(linkSource_.get());
    for (int64_t left = bytesCompared_; left > 0;) {
        int n = (int)std::min<int64_t>(left, kCompareChunk);
        // These bytes were read before, so a short read means that the file has changed or failed
        // since, and the upload cannot be completed from it.
        if (std::fread(piece, 1, (size_t)n, linkSource_.get()) != (size_t)n)
            throw Exception(
                TMP.append("Cannot read ").append(linkSourcePath_).append(" on the server"));
        continueSessionFile(piece, n);
        left -= n;
    }
}

void ServerPro::putFileContinue(InputStream& stream, int32_t length) {
    if (!linkSource_) {
        Server::putFileContinue(stream, length);
        return;
    }
    try {
        // Checked before any byte is taken, with the bytes compared so far included, so the size
        // limit holds although nothing has been stored yet.
        checkUploadSize(bytesCompared_ + length);
    } catch (const Exception&) {
        skip(stream, length);
        releaseLink();
        throw;
    }
    unsigned char* upload = compareBuffer_.get();
    unsigned char* server = upload + kCompareChunk;
    while (length > 0) {
        // A block of 150000 bytes is compared as 65536, 65536 and 18928.
        int n = std::min(length, kCompareChunk);
        readFully(stream, upload, n);
        length -= n;
        // A short read counts as a difference too: the upload is then longer than the server file.
        if (std::fread(server, 1, (size_t)n, linkSource_.get()) == (size_t)n &&
            std::memcmp(upload, server, (size_t)n) == 0) {
            bytesCompared_ += n;
            continue;
        }
        try {
            storeComparedPart();
            // The chunk that differed is stored from the upload, right behind the matched part,
            // which keeps the bytes in order.
            continueSessionFile(upload, n);
        } catch (const Exception&) {
            // length has already been lowered by the chunk just read, so exactly the unread bytes
            // are skipped.
            skip(stream, length);
            releaseLink();
            throw;
        }
        releaseLink();
        // Hands over what is left of this block. With linkSource_ closed, later blocks go to the
        // base class directly.
        Server::putFileContinue(stream, length);
        return;
    }
    ok("file continued");
}

void ServerPro::putFileEnd(int32_t mode, int32_t time) {
    // The link is already in place, so a further end of the same upload changes nothing.
    if (linked_) return;
    if (!linkSource_) {
        Server::putFileEnd(mode, time);
        return;
    }
    struct stat status;
    // An upload that stopped early would match as far as it went, so the sizes must agree too. The
    // extra read catches a file that has grown behind the compared bytes.
    bool sameSize = fstat(fileno(linkSource_.get()), &status) == 0 &&
                    status.st_size == bytesCompared_ && std::fgetc(linkSource_.get()) == EOF;
    if (sameSize) {
        releaseLink();
        linkUploadedFile(linkSourcePath_, uploadName_, bytesCompared_);
        // Set only after the link was made, so a failure there does not mark the upload as done.
        linked_ = 1;
        return;
    }
    try {
        // Everything sent matched but the server file is not of the same size, so the upload is
        // stored as a file of its own and gets its mode and time from the base class.
        storeComparedPart();
    } catch (const Exception&) {
        releaseLink();
        throw;
    }
    releaseLink();
    Server::putFileEnd(mode, time);
}

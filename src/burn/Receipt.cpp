/*
 * Makes the text record of a finished copy, in a form that sha256sum can check. reserveReceipt()
 * first takes a unique name, the caller puts that name into its history line, and writeReceipt()
 * then fills the receipt with a header and the lines that fit the job kind: file digests for "S",
 * track digests for "A", and for "I" the header with its image digest alone. An empty name links
 * the two steps: it means that no receipt could be reserved, and the second step then does
 * nothing. Exceptions of both steps are logged and go no further, because the disc is already
 * written.
 */
#include "burn/Receipt.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/Exception.h"
#include "base/Files.h"
#include "base/Product.h"
#include "config/Config.h"
#include "config/Paths.h"
#include "drives/WriterStatus.h"
#include "log/Log.h"
#include "burn/DVDplusRW.h"
#include "spool/FileHashes.h"
#include "spool/Receipts.h"
#include "spool/Session.h"

namespace {

// Yields 15 characters, date before time and every field of fixed width, so names sort by local
// time.
String localStamp(time_t when) {
    struct tm local;
    localtime_r(&when, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return String(text);
}

// Builds the lines above the digests. The first begins with "#", which sha256sum -c skips as a
// comment, so the receipt can be passed to it unchanged.
std::string header(DVDplusRW& server, const String& historyLine, const WriterStatus& entry) {
    std::string text = "# ";
    text += Product::kName;
    text += Product::kEdition;
    text += " ";
    text += Product::kVersion;
    text += " receipt; check the mounted disc with: cd <disc> && sha256sum -c <this file>\n";
    // Free text goes through oneLine, since a line break inside it would begin a receipt line of
    // its own.
    text += receipts::kHistoryLine + receipts::oneLine(historyLine.view()) + "\n";
    if (server.isLoggedIn())
        text += receipts::kAccountLine + receipts::oneLine(server.account.view()) + "\n";
    bool data = server.job.jobKind.equals("S");
    if (data) text += receipts::kVolumeLine + receipts::oneLine(server.options.volumeID.view()) + "\n";
    // Digests are kept per writer, so the entry must be that of the writer that made this copy.
    // Without a digest the line is still written, with "-" in its place; audio jobs get no image
    // line.
    const std::optional<std::string>& image = server.imageDigest[entry.index()];
    if (data || server.job.jobKind.equals("I"))
        text += std::string(receipts::kImageLine) + (image ? *image : std::string("-")) + "\n";
    return text;
}

constexpr int64_t kAudioSector = 2352;  // bytes of a CD-DA sector

uint32_t littleEndian32(const unsigned char* bytes) {
    return (uint32_t)bytes[0] | (uint32_t)bytes[1] << 8 | (uint32_t)bytes[2] << 16 |
           (uint32_t)bytes[3] << 24;
}

// The samples of a WAV track as they go onto the disc: its data chunk, padded
// with zeros to whole sectors (cdrecord -pad). None when it is no WAV file.
std::optional<std::string> audioDigest(const char* path) {
    File file(std::fopen(path, "re"));
    if (!file) return std::nullopt;
    unsigned char head[12];
    // Only the two markers are compared; the size field between them, bytes 4 to 7, is not used.
    if (std::fread(head, 1, 12, file.get()) != 12 || std::memcmp(head, "RIFF", 4) != 0 ||
        std::memcmp(head + 8, "WAVE", 4) != 0)
        return std::nullopt;
    // Walks the chunks, each with a name of 4 bytes and a length of 4 bytes, until "data" is
    // found. A file that ends before that gives no digest.
    for (unsigned char chunk[8]; std::fread(chunk, 1, 8, file.get()) == 8;) {
        uint32_t length = littleEndian32(chunk + 4);
        if (std::memcmp(chunk, "data", 4) != 0) {
            // RIFF chunks start on even offsets: one of 5 bytes is followed by a filler byte, so 6
            // are skipped.
            if (std::fseek(file.get(), (long)(length + (length & 1)), SEEK_CUR) != 0) break;
            continue;
        }
        Sha256 hash;
        std::vector<unsigned char> block(1 << 20);
        int64_t taken = 0;
        // Never takes more than the chunk's length, so chunks behind the samples stay out of the
        // digest. If the file ends early, the digest covers the bytes that were there.
        for (size_t n; taken < length && (n = std::fread(block.data(), 1,
                                                          std::min<size_t>(block.size(), length - taken),
                                                          file.get())) > 0;
             taken += (int64_t)n)
            hash.update(block.data(), n);
        // From here on the block serves as the source of zeros for the padding.
        std::fill(block.begin(), block.end(), 0);
        // 5000 bytes leave 296 in the last sector, so 2056 zeros follow and the sum is 7056, or 3
        // sectors. The outer remainder turns a full 2352 into 0, so whole sectors get no padding.
        for (int64_t pad = (kAudioSector - taken % kAudioSector) % kAudioSector; pad > 0;) {
            size_t n = (size_t)std::min<int64_t>(pad, (int64_t)block.size());
            hash.update(block.data(), n);
            pad -= (int64_t)n;
        }
        return hash.finish();
    }
    return std::nullopt;
}

// One line per audio track, named as a raw rip of it is (cdparanoia -r).
std::string audioLines(const std::vector<String>& tracks) {
    std::string text =
        "# audio tracks: raw CD-DA samples (16-bit little-endian stereo, 44100 Hz) padded to "
        "whole 2352-byte sectors, as cdparanoia -r 1 track01.cdda reads them\n";
    int number = 0;
    for (const String& track : tracks) {
        if (!track.endsWith(".wav")) continue;
        char name[32];
        // The number rises before the digest is taken. A track that cannot be read loses its line,
        // but the tracks after it keep their place on the disc.
        std::snprintf(name, sizeof name, "track%02d.cdda", ++number);
        std::optional<std::string> hex = audioDigest(track.cString());
        if (hex) text += checksumLine(*hex, name) + "\n";
    }
    return text;
}

}  // namespace

// Gives a digest only when the upload and the written image are the same bytes, which needs an "I"
// job with exactly one track. The session is tested before it is used, since a job can run without
// one.
std::optional<std::string> uploadedImageDigest(DVDplusRW& server) {
    const std::vector<String>& tracks = server.job.jobTracks;
    if (!FileHashes::taking() || !server.session || !server.job.jobKind.equals("I") ||
        tracks.size() != 1)
        return std::nullopt;
    return server.session->fileDigest(tracks[0]);
}

String reserveReceipt(DVDplusRW& server) {
    String stem = localStamp(Clock::now());
    char number[16];
    // The connection number separates copies that finish within the same second; connection 7 adds
    // "-0007".
    std::snprintf(number, sizeof number, "-%04d", (int)server.connectionNumber);
    stem.append(number);
    try {
        return receipts::reserve(stem);
    } catch (const Exception& e) {
        serverLog.log(1, TMP.append("reserveReceipt: ").append(e.message));
        return String();
    }
}

void writeReceipt(DVDplusRW& server, const String& id, const String& historyLine) {
    if (id.isEmpty()) return;
    try {
        WriterStatus& entry = currentWriterStatus();
        std::string text = header(server, historyLine, entry);
        if (server.job.jobKind.equals("S") && server.session) {
            // The files of a data session lie below its first track directory, which is the root
            // that the receipt's paths are made from.
            String root = joinPath(server.session->directory(), "track001");
            String defaults = withoutTrailingSlashes(Config::getActiveValue(keys::defaultFilesDir));
            // A configured directory that does not exist is passed on as empty, the same as none.
            if (!pathExists(defaults)) defaults = String();
            for (const std::string& line : receipts::fileLines(*server.session, root, defaults))
                text += line + "\n";
        } else if (server.job.jobKind.equals("A")) {
            text += audioLines(server.job.jobTracks);
        }
        // The receipt must be complete before it is recorded and announced: if filling it throws,
        // the client never hears of its name.
        receipts::fill(id, text);
        server.receiptsMade.add(id);
        serverLog.log(3, TMP.append("receipt ").append(id));
        server.message("HINT", TMP.append("receipt ").append(id));
    } catch (const Exception& e) {
        serverLog.log(1, TMP.append("writeReceipt: ").append(e.message));
    }
}

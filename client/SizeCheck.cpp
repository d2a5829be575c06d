#include "SizeCheck.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

namespace SizeCheck {

namespace {

// mkisofs's image of an empty folder: system area, descriptors, path tables,
// the root folder and the 150 sectors of padding it adds by default.
constexpr uint64_t kEmptyImage = 174;
constexpr uint64_t kRockRidgeArea = 1;  // the continuation area of the root's extensions
constexpr uint64_t kJolietTree = 6;     // its descriptor, path tables and root folder

constexpr size_t kIsoName = 31;       // -full-iso9660-filenames
constexpr size_t kJolietName = 64;    // characters
constexpr size_t kRecordBase = 33;    // a directory record without its name
constexpr size_t kRockRidge = 72;     // RR, PX, TF and NM without the name
constexpr size_t kRockRidgeDot = 67;  // RR, PX and TF of "." and ".."
constexpr size_t kLongestRecord = 254;

struct Folder {
    std::vector<std::pair<std::string, bool>> children;  // name, is a folder
};

size_t even(size_t n) {
    return n + (n & 1);
}

// UTF-16 units of a UTF-8 name.
size_t utf16Length(const std::string& name) {
    size_t units = 0;
    for (size_t i = 0; i < name.size(); i++) {
        unsigned char c = (unsigned char)name[i];
        if ((c & 0xC0) == 0x80) continue;
        units += c >= 0xF0 ? 2 : 1;
    }
    return units;
}

size_t isoRecord(const std::string& name, bool folder, const Layout& layout) {
    size_t length = std::min(name.size(), kIsoName);
    if (!folder) length += (name.find('.') == std::string::npos ? 1 : 0) + 2;  // ".;1"
    size_t record = even(kRecordBase + length);
    if (layout.rockRidge) record = even(record + kRockRidge + name.size());
    return std::min(record, kLongestRecord);
}

size_t jolietRecord(const std::string& name) {
    return even(kRecordBase + 2 * std::min(utf16Length(name), kJolietName));
}

// Sectors of a folder whose records may not cross a sector's end.
uint64_t folderSectors(const std::vector<size_t>& records) {
    uint64_t sectors = 1;
    size_t used = 0;
    for (size_t record : records) {
        if (used + record > kSector) {
            sectors++;
            used = 0;
        }
        used += record;
    }
    return sectors;
}

uint64_t sectorsOf(uint64_t bytes) {
    return (bytes + kSector - 1) / kSector;
}

}  // namespace

uint64_t imageSectors(const std::vector<LocalEntry>& entries, const Layout& layout) {
    std::map<std::string, Folder> folders;
    folders[""];
    uint64_t sectors =
        kEmptyImage + (layout.rockRidge ? kRockRidgeArea : 0) + (layout.joliet ? kJolietTree : 0);
    auto add = [&](const std::string& name, bool folder) {
        size_t slash = name.find_last_of('/');
        std::string parent = slash == std::string::npos ? "" : name.substr(0, slash);
        std::string own = slash == std::string::npos ? name : name.substr(slash + 1);
        folders[parent].children.emplace_back(own, folder);
        if (folder) folders[name];
    };
    for (const LocalEntry& entry : entries) {
        add(entry.name, entry.directory);
        if (!entry.directory) sectors += sectorsOf(entry.size);
    }
    uint64_t isoPathTable = 0, jolietPathTable = 0;
    for (const auto& [name, folder] : folders) {
        std::string own = name.substr(name.find_last_of('/') + 1);
        size_t dot = even(34 + (layout.rockRidge ? kRockRidgeDot : 0));
        std::vector<size_t> iso = {dot, dot}, joliet = {34, 34};
        for (const auto& [child, isFolder] : folder.children) {
            iso.push_back(isoRecord(child, isFolder, layout));
            joliet.push_back(jolietRecord(child));
        }
        // The root's first sector is part of the empty image.
        uint64_t own_sectors = folderSectors(iso) - (name.empty() ? 1 : 0);
        if (layout.joliet) own_sectors += folderSectors(joliet) - (name.empty() ? 1 : 0);
        sectors += own_sectors;
        isoPathTable += even(8 + (name.empty() ? 1 : std::min(own.size(), kIsoName)));
        jolietPathTable +=
            even(8 + (name.empty() ? 1 : 2 * std::min(utf16Length(own), kJolietName)));
    }
    // Each path table is written twice (both byte orders); one sector each is
    // part of the empty image.
    sectors += 2 * (sectorsOf(isoPathTable) - 1);
    if (layout.joliet) sectors += 2 * (sectorsOf(jolietPathTable) - 1);
    return sectors;
}

std::optional<uint64_t> capacity(const std::string& medium) {
    // What a blank medium holds: an 80-minute CD, single and double layer DVDs.
    static const std::map<std::string, uint64_t> kCapacities = {
        {"", 359847},        {"CD-R", 359847},      {"CD-RW", 359847},
        {"DVD-R", 2295104},  {"DVD-RW", 2295104},   {"DVD+R", 2295104},
        {"DVD+RW", 2295104}, {"DVD+R DL", 4173824}, {"DVD+R_DL", 4173824},
    };
    auto found = kCapacities.find(medium);
    if (found == kCapacities.end()) return std::nullopt;
    return found->second;
}

std::string megabytes(uint64_t bytes, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f MB", decimals, (double)bytes / (double)kMiB);
    return text;
}

std::optional<std::string> mediumProblem(uint64_t sectors, const std::string& medium,
                                         const Server& server) {
    std::optional<uint64_t> room = capacity(medium);
    if (!room || sectors <= *room) return std::nullopt;
    // Decimals where whole numbers would look alike.
    int decimals = megabytes(sectors * kSector, 0) == megabytes(*room * kSector, 0) ? 1 : 0;
    std::string size = megabytes(sectors * kSector, decimals);
    std::string roomText = megabytes(*room * kSector, decimals);
    std::string name = medium.empty() ? "CD-R" : medium == "DVD+R_DL" ? "DVD+R DL" : medium;
    std::string text = size + " does not fit on a " + name + " (" + roomText + ")";
    std::set<std::string> offered;
    for (size_t start = 0; start < server.dvdMedia.size();) {
        size_t end = server.dvdMedia.find(", ", start);
        if (end == std::string::npos) end = server.dvdMedia.size();
        offered.insert(server.dvdMedia.substr(start, end - start));
        start = end + 2;
    }
    // The smallest medium of the server's that holds it.
    for (const char* larger : {"DVD+R", "DVD-R", "DVD+RW", "DVD-RW", "DVD+R DL"}) {
        if (!offered.count(larger) || sectors > *capacity(larger)) continue;
        std::string option = larger;
        if (option.find(' ') != std::string::npos) option = "\"" + option + "\"";
        return text + "; use --medium " + option;
    }
    return text + (offered.empty() ? "; this server writes no DVDs"
                                   : "; it fits on no medium this server writes");
}

std::optional<std::string> limitProblem(uint64_t uploadBytes, const Server& server) {
    // The server counts whole KiB against its limit in MiB.
    if (!server.limitMB || (uploadBytes + 1023) / 1024 <= *server.limitMB * 1024)
        return std::nullopt;
    uint64_t limit = *server.limitMB * kMiB;
    int decimals = megabytes(uploadBytes, 0) == megabytes(limit, 0) ? 1 : 0;
    return "the upload of " + megabytes(uploadBytes, decimals) +
           " is larger than this server takes for one project (" + megabytes(limit, decimals) + ")";
}

}  // namespace SizeCheck

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Upload.h"

// Finds out before the upload whether a project fits: on the medium asked for
// and within the server's limit per project.
namespace SizeCheck {

constexpr uint64_t kSector = 2048;
constexpr uint64_t kMiB = 1 << 20;

struct Layout {
    bool rockRidge = true;
    bool joliet = false;
};

// The sectors of the ISO 9660 image mkisofs makes of the entries (with
// -full-iso9660-filenames and its default padding): a close estimate.
uint64_t imageSectors(const std::vector<LocalEntry>& entries, const Layout& layout);

// The sectors a blank medium of the type holds; nullopt for an unknown type.
std::optional<uint64_t> capacity(const std::string& medium);

// What the server tells: its limit per project in MiB ("maxMBTransferPerProject"),
// and the DVD media its writers take ("media DVD+RW, DVD+R").
struct Server {
    std::optional<uint64_t> limitMB;
    std::string dvdMedia;
};

// Why a project of the given image sectors and upload bytes cannot be
// written on the medium ("" for a CD), in numbers; nullopt when it fits.
std::optional<std::string> mediumProblem(uint64_t sectors, const std::string& medium,
                                         const Server& server);
std::optional<std::string> limitProblem(uint64_t uploadBytes, const Server& server);

// MiB for the user: "750 MB".
std::string megabytes(uint64_t bytes, int decimals);

}  // namespace SizeCheck

#pragma once

#include <optional>
#include <string>

#include "base/String.h"

class DVDplusRW;

// After a copy was written with success: its receipt's name in
// logDir/receipts, taken before its history line names it; empty when none
// can be made (logged: the disc is written all the same).
String reserveReceipt(DVDplusRW& server);
// Then the receipt itself, and HINT "receipt <id>" to the client. historyLine
// is the copy's "sessions" line.
void writeReceipt(DVDplusRW& server, const String& id, const String& historyLine);
// The digest of the image that an image job writes as it is: its upload's,
// when the job writes one image track. None without digests.
std::optional<std::string> uploadedImageDigest(DVDplusRW& server);

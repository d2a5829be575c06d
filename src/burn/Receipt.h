#pragma once

#include "base/String.h"

class DVDplusRW;

// After a copy was written with success: its receipt into logDir/receipts,
// and HINT "receipt <id>" to the client. historyLine is the copy's "sessions"
// line. A receipt that cannot be written is logged; the disc is written all
// the same.
void writeReceipt(DVDplusRW& server, const String& historyLine);

/*
 * Turns the text cdrecord prints into state a caller can query. nextLine reads a line through
 * Process and hands it to interpretLine, where the first matching rule updates a command's status,
 * the progress counters, the shared MediumInfo or a flag, or throws. Lines build on each other: a
 * command line selects the opcode under which later sense and finish lines are booked, and the
 * block counts feed the later start and last-chance rules.
 */
#include "process/Cdrecord.h"

#include <cstdio>
#include <cstring>

#include "base/Exception.h"
#include "process/ProcessSettings.h"
#include "process/ToolText.h"
#include "process/ToolWords.h"

namespace {

using ToolText::contains;
using ToolText::startsWith;

// A scanf pattern can only match when the line starts with its first (literal) character.
bool mayMatch(const char* line, const char* pattern) {
    return line[0] == pattern[0];
}

const String& deviceAddressOf(int writerNumber) {
    std::shared_ptr<const ProcessSettings> settings = ProcessSettings::current();
    const String* address =
        settings->writerAddress ? settings->writerAddress(writerNumber) : nullptr;
    if (!address) throw Exception("Cdrecord: no writer %d", writerNumber);
    return *address;
}
}  // namespace

Cdrecord::Cdrecord(int writerNumber, MediumInfo* medium)
    : Cdrecord(deviceAddressOf(writerNumber), medium) {}

Cdrecord::Cdrecord(const String& deviceAddress, MediumInfo* medium)
    : Cdrecord(ProcessSettings::current()->cdrecordPath.cString(), deviceAddress, medium) {}

Cdrecord::Cdrecord(const char* program, const String& deviceAddress, MediumInfo* medium)
    : Process(program), medium_(medium) {
    CdrecordWords::addDevice(*this, deviceAddress);
}

const char* Cdrecord::nextLine(int timeoutSeconds) {
    const char* line = Process::nextLine(timeoutSeconds);
    if (line) interpretLine(line);
    return line;
}

// The patterns are tried in this order; the first that matches decides.
void Cdrecord::interpretLine(const char* line) {
    namespace W = CdrecordWords;
    lineKind = otherLine;
    int a = 0, b = 0, c = 0, d = 0, values = 0;
    unsigned x = 0, y = 0, z = 0;

    if (mayMatch(line, W::blocksLine) && std::sscanf(line, W::blocksLine, &a, &b, &c) == 3) {
        if (medium_) {
            medium_->blocksTotal = a;
            medium_->blocksCurrent = b;
            medium_->blocksRemaining = c;
        }
        lineKind = blockCountLine;
    } else if (contains(line, W::noWritableAddress)) {
        // The exception passes through nextLine with the child still running; the destructor of
        // Process kills it unless the caller stops it earlier.
        throw Exception("can't read first writable address");
    } else if (contains(line, W::noSessionOffset)) {
        sessionOffsetUnreadable = true;
    } else if (contains(line, W::noTOCHeader) || contains(line, W::noTOCPMA)) {
        tocUnreadable = true;
    } else if (mayMatch(line, W::cdbLine) && std::sscanf(line, W::cdbLine, &x) == 1) {
        // commands_ has 256 entries, one per opcode byte. A new command clears the sense data left
        // by the previous one with the same opcode but keeps successCount, which counts over the
        // whole run.
        if (x <= 255) {
            currentOpcode_ = (int)x;
            CommandStatus& command = commands_[x];
            command.senseKey = command.senseCode = command.qualifier = 0;
            command.errorText.assign("");
        } else {
            // Without a valid opcode, the sense and finish lines that follow change no command's
            // status.
            currentOpcode_ = -1;
        }
    } else if (startsWith(line, W::commandFinished)) {
        if (currentOpcode_ >= 0) {
            CommandStatus& command = commands_[currentOpcode_];
            // Finishing alone is not success: sense data stored since the command line rules it
            // out.
            if (command.senseKey == 0 && command.senseCode == 0 && command.qualifier == 0)
                command.successCount++;
        }
    } else if (mayMatch(line, W::sectorSizeLine) && std::sscanf(line, W::sectorSizeLine, &a) == 1) {
        if (medium_) medium_->sectorSize = a;
    } else if (startsWith(line, W::fixating)) {
        fixating = true;
    } else if (contains(line, W::erasable)) {
        if (medium_) medium_->erasable = 1;
    } else if (contains(line, W::notErasable)) {
        if (medium_) medium_->erasable = 0;
    } else if (contains(line, W::lastChance)) {
        lastChanceRule();
    } else if (mayMatch(line, W::manufacturerLine) &&
               std::sscanf(line, W::manufacturerLine, &a) == 1) {
        if (medium_) medium_->manufacturerIndex = a;
    } else if (contains(line, W::mayNotFit)) {
        mayNotFit_ = !ignoreSizeWarning;
    } else if (mayMatch(line, W::modeSenseLine) &&
               std::sscanf(line, W::modeSenseLine, &x, &y, &z) == 3) {
        // Fills in only a state still unknown, so it does not override one learned from sense
        // data; z = 0 leaves it unknown, z = 3 gives 1.
        if (trayState_ < 0 && (int)z > 0) trayState_ = (int)(z & 1);
    } else if (contains(line, W::noSuchDevice)) {
        noSuchDevice_ = true;
    } else if (contains(line, W::reloadDisk)) {
        throw Exception("Hardware error. Try again!");
    } else if (mayMatch(line, W::senseCodeLine) &&
               std::sscanf(line, W::senseCodeLine, &x, &y) == 2) {
        senseCodeRule(line, (int)x, (int)y);
    } else if (mayMatch(line, W::senseKeyLine) && std::sscanf(line, W::senseKeyLine, &x) == 1) {
        // The key has a line of its own; it waits here until senseCodeRule stores it together with
        // the code.
        pendingSenseKey_ = (int)x;
    } else if (mayMatch(line, W::startLine) && std::sscanf(line, W::startLine, &a) == 1) {
        if (medium_) startOfWritingRule(line, a);
    } else if (mayMatch(line, W::audioTrackLine) &&
               std::sscanf(line, W::audioTrackLine, &a, &b) == 2) {
        totalMB_ += b;
    } else if (mayMatch(line, W::dataTrackLine) &&
               std::sscanf(line, W::dataTrackLine, &a, &b) == 2) {
        totalMB_ += b;
    } else if (mayMatch(line, W::progressLine) &&
               (values = std::sscanf(line, W::progressLine, &a, &b, &c, &d)) >= 3) {
        trackProgress(values, b, c, d);
    } else if (contains(line, W::highSpeedMedium)) {
        throw Exception(W::highSpeedMedium);
    }
}

// Books sense data under the current command. firstErrorOpcode_ is set once and lastErrorOpcode_
// each time, so the first failing command stays known after later errors. The pending fields are
// kept even when no command is current.
void Cdrecord::senseCodeRule(const char* line, int code, int qualifier) {
    pendingSenseCode_ = code;
    pendingQualifier_ = qualifier;
    if (currentOpcode_ < 0) return;
    if (firstErrorOpcode_ < 0) firstErrorOpcode_ = currentOpcode_;
    lastErrorOpcode_ = currentOpcode_;
    CommandStatus& command = commands_[currentOpcode_];
    command.senseKey = pendingSenseKey_;
    command.senseCode = code;
    command.qualifier = qualifier;
    if (const char* open = std::strchr(line, '(')) {
        if (const char* close = std::strchr(open + 1, ')')) {
            // With '(' at index 10 and ')' at 18, the text is the 7 characters between them.
            int length = (int)(close - open - 1);
            if (length > kErrorTextLimit) length = kErrorTextLimit;
            command.errorText = String(open + 1, length);
        }
    }
    // Opcode 0 is TEST UNIT READY and sense code 3A means that no medium is present; qualifier 1
    // adds that the tray is closed, 2 that it is open.
    if (currentOpcode_ == 0 && code == 0x3A) {
        mediumAbsent_ = true;
        if (qualifier == 1) trayState_ = 0;
        if (qualifier == 2) trayState_ = 1;
    }
}

void Cdrecord::startOfWritingRule(const char* line, int speed) {
    // interpretLine has checked medium_ for null. Speed 0 is stored as 1, because it is the
    // divisor below.
    medium_->speed = speed == 0 ? 1 : speed;
    if (contains(line, CdrecordWords::multiSession))
        medium_->singleSession = 0;
    else if (contains(line, CdrecordWords::singleSession))
        medium_->singleSession = 1;
    // Lead-in and lead-out of a blank medium take 11250 blocks, of an appended session 6750.
    int overhead = medium_->blocksCurrent == medium_->blocksTotal ? 11250 : 6750;
    // 75 blocks are one second at single speed. A blank medium at speed 4 gives 150 / 4 = 37,
    // hence 81 seconds if erasable and 51 otherwise.
    int base = (overhead / 75) / medium_->speed;
    fixationSeconds = medium_->erasable ? base * 220 / 100 : base * 140 / 100;
}

// cdrecord's count-down before the write: the last moment to give up cheaply.
void Cdrecord::lastChanceRule() {
    if (mayNotFit_) {
        // Stopped first, so the child has ended before the exception reaches the caller and cannot
        // begin the write meanwhile.
        stop();
        throw Exception("may not fit");
    }
    if (medium_ && !medium_->singleSession && medium_->blocksRemaining <= 11249) {
        stop();
        throw RestartWithoutMulti();
    }
}

void Cdrecord::trackProgress(int values, int written, int size, int fifo) {
    lineKind = trackProgressLine;
    // A completed track moves into the sum: after 50 of 50 and then 10 of 30, getProgress reports
    // 50 + 10 = 60.
    if (written == size) {
        finishedTracksMB_ += written;
        currentTrackMB_ = 0;
    } else {
        currentTrackMB_ = written;
    }
    fifoPercent = values >= 4 ? fifo : 100;
}

const char* Cdrecord::firstErrorText() const {
    if (firstErrorOpcode_ >= 0) return commands_[firstErrorOpcode_].errorText.cString();
    return mayNotFit_ ? "may not fit" : nullptr;
}

void Cdrecord::getProgress(int& writtenMB, int& totalMB) const {
    writtenMB = finishedTracksMB_ + currentTrackMB_;
    totalMB = totalMB_;
}

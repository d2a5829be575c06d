#pragma once

#include "base/String.h"
#include "drives/MediumInfo.h"
#include "process/Process.h"

#include "base/Exception.h"

// The medium has too little room left for another session: the write is to
// be made again without multisession.
class RestartWithoutMulti : public Exception {
  public:
    RestartWithoutMulti() : Exception(String("restartWithoutMulti")) {}
};

// cdrecord run as a child: every output line is interpreted while it is read,
// into the status of each SCSI command (by opcode), the write progress, facts
// about the medium, and conditions that end the run at once (thrown).
class Cdrecord : public Process {
  public:
    struct CommandStatus {
        int senseKey = -1;
        int senseCode = 0;
        int qualifier = 0;
        String errorText;  // the parenthesised text of the sense-code line, at most 44 characters
        int successCount = 0;
    };

    enum LineKind { otherLine = 0, blockCountLine = 1, trackProgressLine = 2 };

    static constexpr int kErrorTextLimit = 44;

    // The configured cdrecord, with "dev=" + the device address of the writer
    // as first argument. medium may be null.
    Cdrecord(int writerNumber, MediumInfo* medium);
    // The same for a drive given by its device address.
    Cdrecord(const String& deviceAddress, MediumInfo* medium);
    // The same with another program in cdrecord's place.
    Cdrecord(const char* program, const String& deviceAddress, MediumInfo* medium);

    const char* nextLine(int timeoutSeconds) override;
    // The interpretation nextLine applies to each line.
    void interpretLine(const char* line);

    // The error text of the first command that reported a sense code; else
    // "may not fit" when cdrecord warned so; else null.
    const char* firstErrorText() const;
    void getProgress(int& writtenMB, int& totalMB) const;
    bool unitReady() const { return commands_[0].successCount > 0; }
    bool becomingReady() const {
        return commands_[0].senseCode == 0x04 && commands_[0].qualifier == 0x01;
    }
    bool noMedium() const { return commands_[0].senseCode == 0x3A; }
    bool noSuchDevice() const { return noSuchDevice_; }
    bool trayClosed() const { return trayState_ == 0; }
    bool trayOpen() const { return mediumAbsent_ && trayState_ == 1; }

    const CommandStatus& commandStatus(int opcode) const { return commands_[opcode & 0xff]; }
    int currentOpcode() const { return currentOpcode_; }
    int firstErrorOpcode() const { return firstErrorOpcode_; }
    int lastErrorOpcode() const { return lastErrorOpcode_; }
    bool mayNotFit() const { return mayNotFit_; }
    bool mediumAbsent() const { return mediumAbsent_; }
    int trayState() const { return trayState_; }  // -1 unknown, 0 closed, 1 open

    // Read by the caller after each line; ignoreSizeWarning is set before the start.
    int lineKind = otherLine;
    int fifoPercent = 0;
    int fixationSeconds = 150;
    bool tocUnreadable = false;
    bool sessionOffsetUnreadable = false;
    bool fixating = false;
    bool ignoreSizeWarning = false;

  private:
    void senseCodeRule(const char* line, int code, int qualifier);
    void startOfWritingRule(const char* line, int speed);
    void lastChanceRule();
    void trackProgress(int values, int written, int size, int fifo);

    CommandStatus commands_[256];
    int currentOpcode_ = -1;
    int firstErrorOpcode_ = -1;
    int lastErrorOpcode_ = -1;
    int pendingSenseKey_ = 0;
    int pendingSenseCode_ = 0;
    int pendingQualifier_ = 0;
    bool mayNotFit_ = false;
    bool mediumAbsent_ = false;
    int trayState_ = -1;
    MediumInfo* medium_;
    int finishedTracksMB_ = 0;
    int currentTrackMB_ = 0;
    int totalMB_ = 0;
    bool noSuchDevice_ = false;
};

#pragma once

#include <atomic>
#include <ctime>
#include <thread>

#include "base/Lock.h"
#include "base/String.h"
#include "drives/MediumInfo.h"

class ConnectionView;

// The status of one writer number: who holds it, what it does, how far it got
// and what is known about its medium. Only the thread that reserved an entry
// writes it; the status pages read it at any time, so the fields they show are
// atomic.
struct WriterStatus {
    static constexpr int kCount = 20;

    // States, in the order the status pages know them.
    enum State : int {
        kFree = 0,
        kReserved = 1,
        kBlanking = 2,
        kCreatingImage = 3,
        kWriting = 4,
        kFixating = 5,
        kVerifying = 6,
        kReading = 7
    };

    std::atomic<int> bufferPercent{100};
    std::atomic<const ConnectionView*> owner{nullptr};
    std::atomic<std::thread::id> ownerThread{};
    std::atomic<int> state{kFree};
    std::atomic<int> percentDone{0};
    std::atomic<time_t> reservationDeadline{0};
    std::atomic<unsigned char> burnfreeCapable{1};
    // medium.commandText only through putCommand and takeCommand; the owner
    // changes medium.mediumType through setMediumType
    MediumInfo medium;
    std::atomic<time_t> writeStartTime{0};

    // What the holder does with the writer, for the status pages; set after
    // each reservation.
    enum Job : int { kNoJob = 0, kDataJob, kAudioJob, kImageJob, kCopyJob, kBlankJob, kReadJob };
    std::atomic<int> job{kNoJob};

    // The command text: a client line meant for this writer, stored by a
    // thread of the connection that reserved it and taken by the thread owning
    // the entry. False, and nothing stored, when the entry is free or another
    // connection's.
    bool putCommand(const String& line, const ConnectionView& sender);
    // The stored line, emptied; false when there was none.
    bool takeCommand(String& line);

    // Every medium fact back to its initial value; the command text stays.
    void resetMedium();
    // The medium type, written by the owner and read by the status pages.
    void setMediumType(const String& type);
    String mediumType();

    // Index of this entry in the table (its writer number).
    int index() const;

    // The reserving connection, and its names as the status tables show them:
    // copies, since the connection may end while a table is being made.
    struct OwnerName {
        String account;
        String peer;
    };
    // Also drops a command text left for the previous owner.
    void setOwner(const ConnectionView& connection);
    // The names of the last owner; empty names before any.
    OwnerName ownerName();

  private:
    Mutex commandLock_;  // guards medium.commandText, and medium.mediumType against other threads
    Mutex ownerLock_;    // guards ownerName_
    OwnerName ownerName_;
};

// The process-wide table, one entry per writer number, never freed.
extern WriterStatus writerStatus[WriterStatus::kCount];

// The first entry in use whose owner thread is the calling thread; throws
// "Internal error: Has no writer" when there is none.
WriterStatus& currentWriterStatus();
// The same lookup without the exception: null when the thread holds no writer.
WriterStatus* findWriterStatus();

/*
 * Keeps the table of writers and finds the entry a thread holds. A thread of the reserving
 * connection leaves a command with putCommand and the owning thread fetches it with takeCommand;
 * commandLock_ covers this exchange and the medium type, ownerLock_ the owner's names. setOwner
 * takes the two locks one after the other, never nested.
 */
#include "drives/WriterStatus.h"

#include "base/ConnectionView.h"
#include "base/Exception.h"

WriterStatus writerStatus[WriterStatus::kCount];

bool WriterStatus::putCommand(const String& line, const ConnectionView& sender) {
    Guard guard(commandLock_);
    // Tested under commandLock_, which setOwner also holds while it changes the owner, so a line
    // cannot slip in between the emptying and the change.
    if (state.load() == kFree || owner.load() != &sender) return false;
    medium.commandText = line;
    return true;
}

bool WriterStatus::takeCommand(String& line) {
    Guard guard(commandLock_);
    if (medium.commandText.isEmpty()) return false;
    line = medium.commandText;
    medium.commandText = String();
    return true;
}

void WriterStatus::resetMedium() {
    Guard guard(commandLock_);
    // The assignment below would otherwise wipe a line that still waits for takeCommand.
    String command = medium.commandText;
    medium = MediumInfo();
    medium.commandText = command;
}

void WriterStatus::setMediumType(const String& type) {
    Guard guard(commandLock_);
    medium.mediumType = type;
}

String WriterStatus::mediumType() {
    Guard guard(commandLock_);
    return medium.mediumType;
}

int WriterStatus::index() const {
    // The pointer difference counts entries: for the entry at writerStatus[3] it is 3.
    return (int)(this - writerStatus);
}

WriterStatus* findWriterStatus() {
    std::thread::id self = std::this_thread::get_id();
    for (WriterStatus& entry : writerStatus) {
        if (entry.state.load() != WriterStatus::kFree && entry.ownerThread.load() == self)
            return &entry;
    }
    return nullptr;
}

WriterStatus& currentWriterStatus() {
    WriterStatus* entry = findWriterStatus();
    if (!entry) throw Exception("Internal error: Has no writer");
    return *entry;
}

void WriterStatus::setOwner(const ConnectionView& connection) {
    {
        Guard guard(ownerLock_);
        ownerName_ = OwnerName{connection.accountName(), connection.peerAddress()};
    }
    Guard guard(commandLock_);
    medium.commandText = String();
    job = kNoJob;
    owner = &connection;
}

WriterStatus::OwnerName WriterStatus::ownerName() {
    Guard guard(ownerLock_);
    return ownerName_;
}

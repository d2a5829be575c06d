/*
 * Carries one client connection from greeting to close: reads command lines, hands them to
 * dispatchCommand and writes the replies. run() greets, then repeats processCommand until quit is
 * set. Final OK and ERR lines go through sendFinal, which uses up one count of openCommands for
 * each, while other messages go through sendInfo and use none. The loop and the checks made during
 * a job share lineBuffer and linePending: a line read during a job but not used there stays
 * pending and becomes the next command. Threads that reply at the same time take turns at
 * sendLock.
 */
#include "protocol/Server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>

#include "base/Clock.h"
#include "base/Exception.h"
#include "base/Files.h"
#include "base/InputStream.h"
#include "base/Product.h"
#include "config/Config.h"
#include "config/Paths.h"
#include "drives/WriterStatus.h"
#include "log/Log.h"
#include "net/Socket.h"
#include "process/Process.h"
#include "spool/Session.h"

namespace {

// limit must not exceed kMaxReply, the size of the buffer.
String formatted(int limit, const char* format, va_list values) {
    char text[Server::kMaxReply + 1];
    int length = std::vsnprintf(text, (size_t)limit + 1, format, values);
    if (length < 0) length = 0;
    // vsnprintf returns the length the full text would have had: with a limit of 10 and a text of
    // 25 it returns 25, of which only 10 characters are there.
    if (length > limit) length = limit;
    return String(text, length);
}

String cut(const String& text, int limit) {
    return text.length() > limit ? text.substring(0, limit) : text;
}

// True when nothing arrives on descriptor within millis.
bool silentFor(int descriptor, long long millis) {
    struct pollfd wait = {descriptor, POLLIN, 0};
    int ready;
    // A signal restarts the wait with its full length.
    do {
        ready = ::poll(&wait, 1, Clock::scaledMillis(millis));
    } while (ready < 0 && errno == EINTR);
    // A poll error counts as not silent, so the caller goes on to read and meets the failure
    // there.
    return ready == 0;
}

String hostName() {
    // The zeroed buffer and the size less one guarantee a terminator, which gethostname may leave
    // out when it cuts a long name.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return String("localhost");
    return String(name);
}

}  // namespace

Server::Server(Socket& socket)
    : socket(socket), input(*socket.getInputStream()), lineReader_(input) {
    startTime = Clock::now();
    serverLog.log(2, TMP.append("Server::Server started ").append(dateTimeText(startTime)));
    // Comes before the early return below, because the destructor calls connectionClosed in any
    // case.
    connectionNumber = Config::instance().connectionOpened();
    connectionThread = std::this_thread::get_id();
    int descriptor = socket.getDescriptor();
    if (descriptor < 0) return;
    struct sockaddr_in address = {};
    socklen_t length = sizeof address;
    // Only an IPv4 peer sets peerName here; otherwise it keeps its initial value.
    if (getpeername(descriptor, (struct sockaddr*)&address, &length) == 0 &&
        address.sin_family == AF_INET) {
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &address.sin_addr, text, sizeof text)) peerName = text;
        serverLog.log(2, TMP.append("peerName <")
                             .append(peerName)
                             .append("> port = ")
                             .append((int)ntohs(address.sin_port)));
    }
    // Keepalive probes let the system notice a peer that vanished without closing. A failure is
    // only logged, as the connection works without them.
    int on = 1;
    if (setsockopt(descriptor, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
        char text[256];
        serverLog.log(
            1,
            TMP.append("setsockopt SO_KEEPALIVE: ").append(strerror_r(errno, text, sizeof text)));
    }
}

// An exception leaving a destructor would end the program, so the steps that may throw catch their
// own.
Server::~Server() {
    // Each step runs whatever the one before it met.
    try {
        if (socket.getDescriptor() >= 0) writeConnectsLine();
    } catch (const Exception& e) {
        serverLog.log(1, TMP.append("Server::~Server: ").append(e.message));
    }
    try {
        session.reset();
        if (sessionKey) releaseSessionKey();
    } catch (const Exception& e) {
        serverLog.log(1, TMP.append("Server::~Server: ").append(e.message));
    }
    sessionKey.reset();
    projectFile.reset();
    try {
        // The last connection out runs a reload that waited for it.
        Config::instance().connectionClosed();
    } catch (const Exception& e) {
        serverLog.log(1, TMP.append("Server::~Server: ").append(e.message));
    }
    serverLog.log(2, TMP.append("Server::~Server terminated ").append(dateTimeText(Clock::now())));
}

// ---- virtual operations of the plain connection -----------------------------

String Server::preparerText(const String& text) {
    return text;
}

void Server::checkDVDSize() {}

// The plain connection has no medium to accept here, so the call throws whatever the argument.
void Server::checkMediumSupported(const String& medium) {
    throw Exception(
        TMP.append("This version of ORVserver has no ").append(medium).append(" support!"));
}

// Does nothing on a plain connection; DVDplusRW overrides it.
void Server::writeDVD() {}

void Server::sendWriterStatus() {}

// ---- command loop -------------------------------------------------------------

void Server::run() {
    greet();
    while (!quit) processCommand();
}

void Server::greet() {
    message(
        "INFO",
        TMP.append(Product::kName).append(Product::kEdition).append(' ').append(Product::kVersion));
    sendFeatures();
    if (File file{std::fopen(Config::instance().greetingFile.cString(), "re")}) {
        char line[kLineSize];
        while (std::fgets(line, sizeof line, file.get())) {
            line[std::strcspn(line, "\n")] = 0;
            message("INFO", String(line));
        }
    }
    // The greeting is answered like a command. Without this count sendFinal would find nothing
    // open and log instead of sending the OK or ERR below.
    openCommands++;
    Config& config = Config::instance();
    if (config.getErrorLevel() >= 100) {
        error("Server Configuration Error - see http://%s:%d/ for details", hostName().cString(),
              (int)Config::getActiveInt(keys::portNo));
        quit = true;
        return;
    }
    int32_t maximum = Config::getActiveInt(keys::maxOpenConnections);
    // The constructor has already counted this connection, hence <=: a maximum of 5 admits the
    // fifth and turns away the sixth.
    if (config.openConnections() <= maximum) {
        ok("connected");
    } else {
        error("%d users (the maximum) are already connected", (int)maximum);
        quit = true;
    }
}

void Server::processCommand() {
    // A connection that holds no session may not keep its place for ever.
    int32_t idleMinutes = Config::getActiveInt(keys::maxIdleMinutes);
    // Bytes already taken into input or socket are invisible to poll, so both must be empty before
    // silence on the descriptor means anything. The cap on the minutes below keeps the wait in
    // range: 30000 minutes are 1800000000 ms, which fits an int.
    bool holdsNothing =
        !session && !sessionKey && !projectFile && input.available() == 0 && socket.pending() == 0;
    // The line was read during a job and is still in lineBuffer; reading now would overwrite it.
    if (linePending) {
        linePending = false;
    } else if (holdsNothing && idleMinutes > 0 &&
               silentFor(input.descriptor(), std::min(idleMinutes, 30000) * 60000LL)) {
        serverLog.log(2, TMP.append("no command for ")
                             .append(idleMinutes * 60)
                             .append(" seconds: connection closed"));
        quit = true;
        return;
    } else {
        LineRead read = readCommandLine();
        if (read == LineRead::kRefused) return;
        if (read != LineRead::kCommand) {
            // A line cut off by the end was logged by readCommandLine already.
            if (read == LineRead::kEnded) serverLog.log(3, "fgets(..., inStream) == NULL");
            quit = true;
            return;
        }
    }
    size_t length = std::strcspn(lineBuffer, "\n\r");
    lineBuffer[length] = 0;
    for (size_t i = 0; i < length; i++) {
        // The cast matters where char is signed: bytes above 127, as in UTF-8 names, would be
        // negative and be refused. A tab is refused too.
        if ((unsigned char)lineBuffer[i] < 32) {
            // The line never reaches dispatchCommand, so the count that error() uses up is added
            // here.
            openCommands++;
            error("command contains control-characters");
            quit = true;
            return;
        }
    }
    try {
        dispatchCommand(lineBuffer);
    } catch (const Exception& e) {
        // A failed command gets its ERR line and the connection goes on.
        error(e.message);
        serverLog.log(1, TMP.append("exception: ").append(e.message));
    }
    if (session) {
        // The client waits for an answer when nothing of a next command has arrived.
        struct pollfd next = {input.descriptor(), POLLIN, 0};
        bool idle = !linePending && input.available() == 0 && ::poll(&next, 1, 0) <= 0;
        session->saveInfo(idle);
    }
    // Nothing of a finished line (a password, say) stays for a later lineStr file.
    if (!linePending) explicit_bzero(lineBuffer, sizeof lineBuffer);
}

// Reads one line into lineBuffer and reduces the reader's results to what callers act on. kRefused
// means that the client has had its ERR line, so callers must not answer again.
Server::LineRead Server::readCommandLine() {
    if (inputClosed_) return LineRead::kEnded;
    CommandLineReader::Result result = lineReader_.read(lineBuffer, kLineSize);
    switch (result) {
        case CommandLineReader::kLine:
            return LineRead::kCommand;
        case CommandLineReader::kEnd:
            return LineRead::kEnded;
        case CommandLineReader::kCutOff:
            // Cut off by the end of the connection: "rm tree/old" must not run as "rm tree".
            serverLog.log(3, "connection ended within a command line");
            return LineRead::kCutOff;
        case CommandLineReader::kTooLong:
        case CommandLineReader::kOverflow:
            break;
    }
    // No piece of the line runs: "noop <1018 x> remove important" is no remove.
    openCommands++;
    error(String("command too long"));
    if (result == CommandLineReader::kOverflow) {
        serverLog.log(2, TMP.append("command longer than ")
                             .append((int)CommandLineReader::kMaxKept)
                             .append(" bytes: the connection ends"));
        // The rest of an overflowing line cannot be told from commands, so nothing more is read.
        // This call reports kRefused, the next one kEnded, and that makes processCommand quit.
        inputClosed_ = true;
        return LineRead::kRefused;
    }
    std::string line = lineReader_.refusedLine();
    serverLog.log(2, TMP.append("command too long: ").append((int)line.size()).append(" bytes"));
    line.resize(std::strcspn(line.c_str(), "\r"));
    // The data of an upload follows its line; it must not be read as commands.
    CommandLine command =
        splitCommandLine(line.c_str(), options.protocol, Config::instance().mkisofsWithUTF8);
    // The line may hold a password. explicit_bzero is used because an optimiser may drop a plain
    // memset of memory that is not read again.
    explicit_bzero(line.data(), line.size());
    lineReader_.forgetRefusedLine();
    skipInput(announcedUpload(command));
    return LineRead::kRefused;
}

bool Server::isCommandCancelled() {
    if (!isConnectionThread()) return false;
    struct pollfd wait = {input.descriptor(), POLLIN, 0};
    // A zero timeout makes this a mere look, so a running job is not held up when nothing has
    // arrived.
    if (::poll(&wait, 1, 0) <= 0) return false;
    // A refused line has had its answer; a line cut off by the end of the
    // connection is no command, and the next read finds the end.
    if (readCommandLine() != LineRead::kCommand) return false;
    // Only the first six bytes are compared and logged: "CANCEL now" cancels too, and the rest of
    // a longer line stays out of the log.
    String shown(lineBuffer, (int)strnlen(lineBuffer, 6));
    serverLog.log(5, TMP.append("* isCommandCancelled: <").append(shown).append(">"));
    if (shown.equalsIgnoreCase("cancel")) return true;
    // Some other command: it is left for processCommand to run after the job.
    linePending = true;
    return false;
}

void Server::closeSession() {
    session.reset();
}

// ---- replies ----------------------------------------------------------------

void Server::send(const String& line) {
    const char* text = line.cString();
    // Only the text up to the first newline is sent: "a\nb" goes out as "a". A newline inside a
    // reply can therefore not start a second line that the client would take for another reply.
    const char* end = static_cast<const char*>(std::memchr(text, '\n', (size_t)line.length()));
    if (end) {
        Guard guard(sendLock);
        socket.write(text, (int)(end - text) + 1);
        return;
    }
    // One write per line: with no delay on the socket, two would go as two packets.
    std::string whole(text, (size_t)line.length());
    whole.push_back('\n');
    Guard guard(sendLock);
    socket.write(whole.data(), (int)whole.size());
}

void Server::sendFinal(const char* prefix, const String& text) {
    if (repliesOff) return;
    // Takes one count without a lock. When another thread changes the count first,
    // compare_exchange_weak reloads open and the test runs again: with one command open and two
    // threads answering, one sends and the other finds 0 and only logs. The count never drops
    // below 0 here.
    int32_t open = openCommands.load();
    do {
        if (open <= 0) {
            serverLog.logf(3, "error: openCommands = %d", (int)open);
            return;
        }
    } while (!openCommands.compare_exchange_weak(open, open - 1));
    String line(prefix);
    line.append(cut(text, kMaxReply)).append('\n');
    send(line);
}

void Server::ok(const char* format, ...) {
    va_list values;
    va_start(values, format);
    String text = formatted(kMaxReply, format, values);
    va_end(values);
    sendFinal("OK ", text);
}

void Server::ok(const String& text) {
    sendFinal("OK ", text);
}

void Server::error(const char* format, ...) {
    va_list values;
    va_start(values, format);
    String text = formatted(kMaxReply, format, values);
    va_end(values);
    sendFinal("ERR ", text);
}

void Server::error(const String& text) {
    sendFinal("ERR ", text);
}

void Server::dropOpenCommand() {
    // Takes a count as sendFinal does, but sends nothing; at 0 it leaves the count alone.
    int32_t open = openCommands.load();
    while (open > 0 && !openCommands.compare_exchange_weak(open, open - 1)) {
    }
}

int Server::inputDescriptor() const {
    return socket.getDescriptor();
}

void Server::message(const char* tag, const char* format, ...) {
    va_list values;
    va_start(values, format);
    String text = formatted(kMaxMessage, format, values);
    va_end(values);
    message(tag, text);
}

void Server::message(const char* tag, const String& text) {
    String line(tag);
    line.append(' ').append(cut(text, kMaxMessage)).append('\n');
    // The test is on the start of the line, so it covers any tag that begins with these words.
    if (!showCdrecordLines && line.startsWith("CDRECORD")) return;
    if (!showMkisofsLines && line.startsWith("MKISOFS")) return;
    sendInfo(line, 10);
}

void Server::numbered(int code, const String& text, int level) {
    WriterStatus* entry = findWriterStatus();
    String line = String::valueOf(code);
    // Protocol 5 shows the writer after the number, counted from 0; from protocol 6 on sendInfo
    // puts it in front, counted from 1. The first writer gives "710 W0 ..." in one and "W1 710
    // ..." in the other.
    if (options.protocol == 5 && entry) line.append(" W").append(entry->index());
    line.append(' ').append(text).append('\n');
    sendInfo(line, level);
}

void Server::sendInfo(const String& line, int level) {
    if (repliesOff) return;
    // Up to protocol 5 only the connection's own thread sends these lines; those of other threads
    // are dropped, log entry included.
    if (!isConnectionThread() && options.protocol <= 5) return;
    String out;
    // A thread still waiting for its writer has no number to show.
    WriterStatus* entry = writersInUse > 1 ? findWriterStatus() : nullptr;
    if (entry && options.protocol >= 6) out.append("W").append(entry->index() + 1).append(' ');
    out.append(line);
    // Levels up to 9 also reach the log, without the newline; level 10 goes to the client only.
    if (level <= 9) {
        int end = out.indexOf("\n");
        serverLog.log(level, end >= 0 ? out.substring(0, end) : out);
    }
    send(out);
}

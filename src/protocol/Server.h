#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "base/ConnectionView.h"
#include "base/Files.h"
#include "base/Lock.h"
#include "base/String.h"
#include "config/LoginThrottle.h"
#include "protocol/CommandLineReader.h"
#include "protocol/Options.h"
#include "queue/BurnJob.h"
#include "spool/Receipts.h"

class Accounts;
class InputStream;
class Session;
class Socket;
class Worker;

// One client connection speaking the command protocol: its identity, login,
// open session, options and pending replies, the command loop and the reply
// operations. Every connection is a ServerPro (Server <- DVDplusRW <-
// ServerPro): the writing jobs are DVDplusRW's (burn/), and the commands reach
// them through the virtual operations below. The spool, the writer queues and
// the waits see a connection only as a ConnectionView; a writing job's state
// is its BurnJob.
//
// Threads: the connection thread runs the command loop and alone reads input;
// worker threads of a job send lines through the same object, serialised by
// the send lock.
class Server : public ConnectionView {
  public:
    static constexpr int kLineSize = 1024;  // a command line holds at most 1023 bytes
    static constexpr int kMaxWords = 6;     // command word and five arguments
    static constexpr int kMaxReply = 8191;  // characters of an ok or error text
    static constexpr int kMaxMessage = 4095;

    struct SessionCloser {
        void operator()(Session* session) const;
    };
    // The words of one command line, arguments decoded.
    struct CommandLine {
        const char* line = "";  // as received
        String words[kMaxWords];
        int count = 0;  // words, command included
        int argumentCount() const { return count > 0 ? count - 1 : 0; }
        const String& command() const { return words[0]; }
        const String& argument(int n) const { return words[n]; }  // 1..5
        bool has(int n) const { return n < count; }
    };

    using Worker = ::Worker;  // a further writer of a multi-writer job

    explicit Server(Socket& socket);
    virtual ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // ---- Virtual operations (Server, DVDplusRW, ServerPro) ----------------
    // The ISO preparer text: a copy of text here.
    virtual String preparerText(const String& text);
    virtual void checkDVDSize();
    // Throws "This version of ORVserver has no <medium> support!" here.
    virtual void checkMediumSupported(const String& medium);
    virtual void putFileContinue(InputStream& stream, int32_t length);
    virtual void putFileEnd(int32_t mode, int32_t time);
    virtual void putFileStart(const String& name, const String& linkPath);
    virtual void writeDVD();
    virtual void sendFeatures();
    void sendWriterStatus() override;

    // ---- The writing jobs (burn/) -------------------------------------------
    // args may hold "multi" and "offline".
    virtual void burnSession(const String& args) = 0;
    virtual void burnCopy() = 0;
    // args: "all", "fast" or "session"; anything else blanks with "help".
    virtual void blank(const String& args) = 0;
    // The createImage command: the image streamed to the client.
    virtual void createISOImage() = 0;
    virtual void readImage() = 0;
    virtual void closeTray() = 0;
    // The disc in a writer read file by file and compared with a receipt.
    virtual void checkDisc(const String& receiptId) = 0;

    // ---- Connection and command loop ----------------------------------------
    void run();
    void greet();
    void processCommand();
    // True when the client has just sent "cancel"; any other line waits in the
    // line buffer for the command loop. Connection thread only.
    bool isCommandCancelled();
    // Input arriving while a job waits: the accept answers, burn offline, lines
    // for another writer of the job. True ends the caller's wait.
    bool filterCancel(bool inputWaiting) override;
    bool isConnectionThread() const override {
        return std::this_thread::get_id() == connectionThread;
    }
    bool isLoggedIn() const override { return loginKey.has_value(); }

    // ---- The view of spool, queues and jobs -------------------------------------
    int32_t connectionId() const override { return connectionNumber; }
    bool waitCancelled() const override { return job.cancelled; }
    int inputDescriptor() const override;
    const String& peerAddress() const override { return peerName; }
    const String& accountName() const override { return account; }

    // ---- Replies --------------------------------------------------------------
    // Final replies "OK " / "ERR " + text; each pays one open command.
    void ok(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void ok(const String& text);
    void error(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void error(const String& text);
    // Tag + " " + text; CDRECORD and MKISOFS lines only when the client asked.
    void message(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void message(const char* tag, const String& text) override;
    // Code + " " + text; with protocol 5 and a writer, code + " W" + index + " " + text.
    void numbered(int code, const String& text, int level);
    void sendInfo(const String& line, int level);
    // Writes the line up to and including its first line feed (one is added
    // when there is none) under the send lock.
    void send(const String& line);

    // ---- Dispatcher -------------------------------------------------------------
    void dispatchCommand(const char* line);
    struct Command;  // a row of the command table (protocol/CommandTable.h)
    // Every command of the protocol, the option commands included.
    static std::span<const Command> commandTable();
    // The row of a command word, ignoring case; null for an unknown word.
    static const Command* findCommand(const String& word);
    // The log text of a command line of that row (null: unknown) and its
    // level; a password shows as " xxxx".
    static String loggedCommand(const Command* row, const CommandLine& command, int& level);
    // The first kMaxWords words of line (split at white space), the arguments
    // decoded for the protocol.
    static CommandLine splitCommandLine(const char* line, int protocol, bool utf8);
    // The bytes of upload data that follow a putFile, putFileContinue or
    // putTrack line, whether the command runs or not; 0 after any other line.
    static int32_t announcedUpload(const CommandLine& command);
    void requireLogin() const;
    void requireSession() const;
    // Throws "invalid user name" when the account cannot be a path component.
    void requireAccountPath() const;
    // Sends 711 progress and 710 digest lines for a file or a tree. A directory
    // link back to a directory being walked (ancestors) is passed over.
    void reportMD5(const String& path, const String& name,
                   std::vector<std::pair<uint64_t, uint64_t>>* ancestors = nullptr);
    // Size of a tree in KiB; count grows by the files seen.
    static int64_t treeSize(const String& path, int32_t& count, int depth);
    // Closes the session, if any.
    void closeSession();
    void closeProjectFile() { projectFile.reset(); }
    // The accounts object of the process.
    static Accounts& accounts();

    // ---- Spool store and sessions (protocol/SessionCommands.cpp) --------------
    // newSession (discard) and openSession after their argument check.
    void openSession(const String& name, bool discard);
    void listSessions();
    // Files, tracks and KiB of the connection's session of that project (all 0
    // without one).
    void sessionInfo(const String& project, int32_t& files, int32_t& tracks, int32_t& kib);
    void releaseSessionKey();
    void putFile(const String& name, int32_t size, int32_t mode, int32_t time);
    void putDummy(const String& header, const String& name, int32_t size, int32_t mode,
                  int32_t time);
    void putTrack(const String& kind, int32_t size);
    void makeDirectory(const String& name, int32_t mode, int32_t time);
    void removeFile(const String& name);
    // A symbolic link in the session to a server path.
    void linkSessionFile(const String& path, const String& name);
    // An upload that matched a file of this host: linked, counted in the session's size.
    void checkUploadSize(int64_t length);
    void linkUploadedFile(const String& path, const String& name, int64_t length);
    void linkTrack(const String& path, const String& kind);
    // The buffer form of the session's putFileContinue.
    void continueSessionFile(const unsigned char* bytes, int32_t length);

    // ---- The connection's log lines (protocol/ConnectionLog.cpp) -----------------
    // The login name, "unknown" before a login.
    const char* loginName() const;
    void writeConnectsLine();
    // The raw line buffer into logDir/lineStr/pid<pid>.<n>.
    void saveLineStr();
    // logDir/user/start.NNN for the connection's next program run; the user's
    // directory is created when missing.
    String nextChildLogName();

    // ---- Connection state -------------------------------------------------------
    Socket& socket;  // owned by the connection thread
    InputStream& input;
    Mutex sendLock;  // serialises the writing of reply lines
    std::thread::id connectionThread;
    std::atomic<int32_t> writersInUse{0};
    int32_t connectionNumber = 0;
    time_t startTime = 0;
    time_t sessionStartTime = 0;
    String peerName{kUnknown};
    char lineBuffer[kLineSize] = {};
    uint32_t bytesReceived = 0;            // announced by putFile, putFileContinue and putTrack
    std::atomic<int32_t> openCommands{0};  // command lines that still owe a final reply
    std::atomic<bool> repliesOff{false};   // the job went offline: nothing is sent
    std::atomic<bool> linePending{false};  // lineBuffer holds the next command
    String systemName{kUnknown};
    String systemVersion{kUnknown};
    String userID{kUnknown};
    String userName{kUnknown};
    String account{kUnknown};
    std::optional<String> loginKey;   // set by a successful login
    LoginThrottle::Tries loginTries;  // failed logins of this connection
    bool showCdrecordLines = false;
    bool showMkisofsLines = false;
    Options options;
    std::unique_ptr<Session, SessionCloser> session;
    std::optional<String> sessionKey;  // of the last session opened anonymously
    File projectFile;                  // saveProject records into it
    bool quit = false;

    // ---- Job state ----------------------------------------------------------------
    BurnJob job;                // the writing job, shared with its workers
    ReceiptsMade receiptsMade;  // fetched later without a login
    int32_t childLogCount = 0;  // program runs of this connection

  protected:
    // One open command less, never below 0: for the lines that get no reply
    // ("cancel" and the silent accept commands outside a job).
    void dropOpenCommand();

  private:
    enum class LineRead { kCommand, kRefused, kCutOff, kEnded };
    // The next command line into lineBuffer. A line too long for it is
    // answered here with "ERR command too long", and the upload bytes it
    // announces are passed over; after one too long even to be kept, the
    // input counts as ended.
    LineRead readCommandLine();
    // A command line by its row: the checks of its columns, then the command.
    void runCommand(const Command& row, const CommandLine& command);
    // The rows (protocol/CommandTable.cpp): a member, so that their commands
    // reach the connection's own operations.
    static const Command kCommands[];
    void sendFinal(const char* prefix, const String& text);
    void login(const CommandLine& command);
    // True on an ORVPS connection.
    bool isEncrypted() const;
    void newAccount(const String& user, const String& address);
    void setUser(const CommandLine& command);
    void listWriters();
    void list(const String& directory);
    void statPath(const String& path);
    void listProjects();
    void saveProject(const String& name);
    void loadProject(const String& name);
    void linkFile(const CommandLine& command);
    void skipInput(int64_t count);

    int64_t unconsumedUpload_ = 0;  // announced bytes no operation has taken yet
    CommandLineReader lineReader_;
    bool inputClosed_ = false;  // nothing more is read from the client
};

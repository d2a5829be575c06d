/*
 * Stores one session's tracks and counts their bytes. Uploads enter through putFile and its parts
 * or through storeTrackData, and end in copy or copyFromStream, which check the limit, raise
 * bytes_ and hand the data to the Store, feeding hashes_ as well when takesDigest says so.
 * newTrack moves currentTrack_, the place that later calls write to, after finishing a converter
 * or image digest still open. The counters live in memory, and writeCounters brings the info file
 * up to them. firstTrack and nextTrack walk the tracks by number, moving currentTrack_ too.
 */
#include "spool/Session.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/ArgumentCoding.h"
#include "base/Exception.h"
#include "base/Files.h"
#include "base/InputStream.h"
#include "config/Config.h"
#include "config/Paths.h"
#include "log/Log.h"
#include "process/AudioToWAV.h"
#include "process/Descriptor.h"
#include "spool/Store.h"

namespace {

constexpr int kInfoLine = 1024;  // 1023 characters and the terminator

String infoPath(const char* directory) {
    return joinPath(directory, Session::kInfoFile);
}

bool isBlankOrTab(char c) {
    return c == ' ' || c == '\t';
}

// The counters of an info file, read with the configuration file's key-value
// rule; none when the file cannot be opened.
std::optional<SessionInfo> readInfo(const char* directory) {
    File file(std::fopen(infoPath(directory).cString(), "re"));
    if (!file) return std::nullopt;
    SessionInfo info;
    char line[kInfoLine];
    while (std::fgets(line, sizeof line, file.get())) {
        line[std::strcspn(line, "\r\n")] = 0;
        if (line[0] == '#') continue;
        char* key = line;
        while (isBlankOrTab(*key)) key++;
        char* end = key;
        while (*end && !isBlankOrTab(*end) && *end != '=') end++;
        // The key is ended only after the value is found: a terminator at end would stop this scan
        // at once. "files = 12" gives key files and value 12.
        char* value = end;
        while (isBlankOrTab(*value) || *value == '=') value++;
        *end = 0;
        int32_t number = (int32_t)std::strtol(value, nullptr, 10);
        if (strcasecmp(key, "files") == 0)
            info.files = number;
        else if (strcasecmp(key, "sizeInKBytes") == 0)
            info.sizeInKBytes = number;
        else if (strcasecmp(key, "tracks") == 0)
            info.tracks = number;
    }
    return info;
}

// Rewritten in place, so that a full disk cannot leave it empty.
bool writeInfo(const char* directory, const SessionInfo& info) {
    // Three numbers of at most 11 characters and 29 of fixed text make 62, so the text always fits
    // and length is what gets written.
    char text[128];
    int length = std::snprintf(text, sizeof text, "sizeInKBytes=%d\nfiles=%d\ntracks=%d\n",
                               (int)info.sizeInKBytes, (int)info.files, (int)info.tracks);
    int fd =
        ::open(infoPath(directory).cString(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    // The write overlays the old text, and ftruncate then cuts off what a longer one left.
    bool written = ::write(fd, text, (size_t)length) == length && ::ftruncate(fd, length) == 0;
    ::close(fd);
    return written;
}

String fileNameOf(const String& path) {
    int slash = path.lastIndexOf("/");
    return slash < 0 ? path : path.substring(slash + 1);
}

bool isAudioKind(const String& kind) {
    return kind.equalsIgnoreCase("wav") || kind.equalsIgnoreCase("mp3") ||
           kind.equalsIgnoreCase("ogg");
}

void setTimes(const char* path, int32_t time) {
    struct utimbuf times = {(time_t)time, (time_t)time};
    ::utime(path, &times);
}

// Opens a data file for writing. The parents are made, and a directory, link
// or read-only file in the way removed, only when the first attempt says so:
// for a folder of small files every saved call counts.
int createDataFile(const String& path) {
    constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(path.cString(), kFlags, 0666);
    if (fd < 0 && errno == ENOENT) {
        makeParentDirectories(path.cString());
        fd = ::open(path.cString(), kFlags, 0666);
    }
    if (fd < 0 && (errno == EISDIR || errno == ELOOP || errno == EACCES)) {
        removeTree(path);
        fd = ::open(path.cString(), kFlags, 0666);
    }
    return fd;
}

// Counters written while uploads stream in: at most this often.
constexpr auto kInfoInterval = std::chrono::milliseconds(100);

// Track files are never opened through a link: a linked track is a file of
// the server.
File openTrack(const String& path, int flags, const char* mode) {
    int fd = ::open(path.cString(), flags | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    File file(::fdopen(fd, mode));
    if (!file) ::close(fd);
    return file;
}

}  // namespace

// ---- life cycle ------------------------------------------------------------------------

Session::Session(ConnectionView* owner, std::shared_ptr<Store> store, const String& id,
                 const String& directory)
    : owner_(owner),
      store_(std::move(store)),
      id_(id),
      directory_(withoutTrailingSlashes(directory)),
      hashes_(directory_) {
    struct stat status;
    // An existing directory must have an info file, or readSessionInfo throws. The size comes back
    // in whole kilobytes: 1500 bytes were saved as 2 and return as 2048.
    if (::stat(directory_.cString(), &status) == 0) {
        SessionInfo info = readSessionInfo(directory_.cString());
        files_ = info.files;
        tracks_ = info.tracks;
        bytes_ = (int64_t)info.sizeInKBytes * 1024;
        saved_ = info;
        return;
    }
    // Making the parents of the info file makes the session directory itself.
    String info = infoPath(directory_.cString());
    makeParentDirectories(info.cString());
    // Zero counters rather than an empty file: the file then owns the block
    // that its rewrite at the end needs, even on a full disk.
    if (!writeInfo(directory_.cString(), SessionInfo{}))
        throw Exception("internal error: Cannot create infofile.");
}

Session::~Session() {
    // An exception leaving a destructor would end the program. The removal has its own try, so a
    // failure caught here still lets the counters be saved, the session unregistered and its
    // directory removed.
    try {
        if (converter_) closeAudioTrack();
        if (openFile_) putFileEnd(-1, 0);
        endImageTrack();
    } catch (const Exception& e) {
        serverLog.log(1, TMP.append("Session::~Session: ").append(e.message));
    }
    saveInfoNow();
    store_->unregister(this);
    if (Config::instance().removeSessions) {
        try {
            store_->removeSession(id_);
        } catch (const Exception& e) {
            serverLog.log(1, TMP.append("Session::~Session: ").append(e.message));
        }
    }
}

void Session::saveInfo(bool idle) {
    // A skipped save is not lost: the counters stay in memory until a later call or saveInfoNow
    // writes them.
    if (!idle && std::chrono::steady_clock::now() - savedAt_ < kInfoInterval) return;
    // The digests follow when their thread has taken them: the client does not wait.
    hashes_.saveSoon();
    writeCounters();
}

void Session::saveInfoNow() {
    hashes_.save();
    writeCounters();
}

void Session::writeCounters() {
    Guard guard(infoLock_);
    // Rounds up: 1 to 1024 bytes give 1, 1025 give 2.
    SessionInfo info{files_, tracks_, (int32_t)((bytes_ + 1023) / 1024)};
    // Set before the comparison, so a look that finds nothing changed also starts a new interval
    // for saveInfo.
    savedAt_ = std::chrono::steady_clock::now();
    if (info.files == saved_.files && info.tracks == saved_.tracks &&
        info.sizeInKBytes == saved_.sizeInKBytes)
        return;
    // saved_ follows only a successful write; after a failure the next call finds a difference and
    // tries again.
    if (writeInfo(directory_.cString(), info)) saved_ = info;
}

bool Session::isSessionDirectory(const char* directory) {
    struct stat status;
    return ::stat(infoPath(directory).cString(), &status) == 0;
}

SessionInfo Session::readSessionInfo(const char* directory) {
    std::optional<SessionInfo> info = readInfo(directory);
    if (!info) throw Exception("internal error: Cannot read sessionInfo.");
    serverLog.logf(3, "read previous session: files=%d, tracks=%d, size_KB=%d", (int)info->files,
                   (int)info->tracks, (int)info->sizeInKBytes);
    return *info;
}

int32_t Session::readSessionSize(const char* directory) {
    std::optional<SessionInfo> info = readInfo(directory);
    if (!info) throw Exception("internal error: can't read sessionInfo");
    return info->sizeInKBytes;
}

// ---- files of the data track -----------------------------------------------------------

std::string Session::relativeName(const String& path) const {
    std::string_view text = path.view();
    // The one more is the slash: below /s/7 the path /s/7/track001/a becomes track001/a. The start
    // of path is not compared, so callers pass paths below the directory.
    size_t prefix = (size_t)directory_.length() + 1;
    return std::string(text.size() > prefix ? text.substr(prefix) : text);
}

String Session::trackPath(const String& name) const {
    return TMP.append(*currentTrack_).append('/').append(name);
}

// newTrack only chooses the name. The directory itself appears with its first entry, when
// createDataFile, mkdir, remove or linkFile makes the missing parents, so nothing here needs to
// create it.
void Session::ensureDataTrack() {
    // A linked track is never written through, even when it names a directory.
    if (!currentTrack_ || !isRealDirectory(currentTrack_->cString())) newTrack(String("dir"), true);
}

void Session::checkLinks(const String& name) const {
    checkFileName(name);
    // links_ counts the links made through linkFile; while there are none, the lstat per component
    // is saved. The name itself has been checked already.
    if (links_ <= 0 || !currentTrack_ || !isRealDirectory(currentTrack_->cString())) return;
    String path = *currentTrack_;
    const char* text = name.cString();
    // For a//b the paths tested are a and a/b below the track. The last component counts too, and
    // one that does not exist yet passes.
    while (*text) {
        if (*text == '/') {
            text++;
            continue;
        }
        const char* end = std::strchr(text, '/');
        int length = end ? (int)(end - text) : (int)std::strlen(text);
        path.append('/').append(std::string_view(text, (size_t)length));
        struct stat status;
        if (::lstat(path.cString(), &status) == 0 && S_ISLNK(status.st_mode))
            throw Exception("file name contains link");
        text += length;
    }
}

void Session::putFileStart(const String& name) {
    if (openFile_) putFileEnd(-1, 0);
    ensureDataTrack();
    checkLinks(name);
    openPath_ = withoutTrailingSlashes(trackPath(name));
    int fd = createDataFile(openPath_);
    if (fd >= 0) openFile_.reset(::fdopen(fd, "w"));
    if (!openFile_) {
        if (fd >= 0) ::close(fd);
        serverLog.log(3, "Session::putFileStart: fopen");
        throw Exception("cannot open file");
    }
    // Begun only once the file is open, so a refused name starts no digest. files_ counts starts:
    // putting a name twice adds 2, and remove takes none off.
    hashes_.start(relativeName(openPath_));
    files_++;
}

void Session::putFileContinue(const unsigned char* buffer, int64_t length) {
    if (!openFile_) {
        serverLog.log(3, "Session::putFileContinue: no open file");
        throw Exception("no open file");
    }
    copy(buffer, openFile_.get(), length);
}

void Session::putFileContinue(InputStream& stream, int64_t length) {
    if (!openFile_) {
        skipStream(stream, length);
        throw Exception("no open file");
    }
    copyStream(stream, openFile_.get(), length);
}

void Session::putFileEnd(int32_t mode, int32_t time) {
    if (!openFile_) return;
    // The mask drops file type bits, so 0100644 sets 0644. The times come last because a write
    // after them would change them.
    if (mode >= 0) {
        std::fflush(openFile_.get());
        int fd = ::fileno(openFile_.get());
        ::fchmod(fd, (mode_t)mode & 07777);
        struct timespec times[2] = {{(time_t)time, 0}, {(time_t)time, 0}};
        ::futimens(fd, times);
    }
    // digestOf later gets the file's stat to judge a digest by, so the digest ends once mode and
    // times are final, while the descriptor is still open.
    hashes_.end(::fileno(openFile_.get()));
    openFile_.reset();
}

void Session::putFile(InputStream& stream, const String& name, int64_t length, int32_t mode,
                      int32_t time) {
    try {
        // A file the session has no room for is refused before it exists.
        checkSize(length);
        putFileStart(name);
    } catch (...) {
        skipStream(stream, length);
        throw;
    }
    // Outside the try, because this call skips its own unread bytes; skipping again would eat into
    // what follows in the stream.
    putFileContinue(stream, length);
    putFileEnd(mode, time);
}

void Session::putDummy(const String& header, const String& name, int64_t size, int32_t mode,
                       int32_t time) {
    static const unsigned char zeros[kZeroChunk] = {};
    checkSize(std::max<int64_t>(size, header.length()));
    putFileStart(name);
    copy(reinterpret_cast<const unsigned char*>(header.cString()), openFile_.get(),
         header.length());
    // Size 100000 with a header of 100 leaves 99900 zeros, written as 65536 and 34364.
    for (int64_t left = size - header.length(); left > 0;) {
        int64_t n = std::min<int64_t>(left, kZeroChunk);
        copy(zeros, openFile_.get(), n);
        left -= n;
    }
    putFileEnd(mode, time);
}

void Session::mkdir(const String& name, int32_t, int32_t time) {
    ensureDataTrack();
    checkLinks(name);
    String path = trackPath(name);
    // The mode argument is unused: directories get 0700. One that exists already only has its
    // times set.
    if (::mkdir(path.cString(), 0700) != 0 && errno == ENOENT) {
        makeParentDirectories(path.cString());
        ::mkdir(path.cString(), 0700);
    }
    setTimes(path.cString(), time);
}

void Session::remove(const String& name) {
    ensureDataTrack();
    checkLinks(name);
    String path = trackPath(name);
    makeParentDirectories(path.cString());
    removeTree(path);
    // bytes_ and files_ stay as they are, so a removal gives no room back under the limit.
    hashes_.forget(relativeName(withoutTrailingSlashes(path)));
}

void Session::linkFile(const String& target, const String& name) {
    ensureDataTrack();
    checkLinks(name);
    String path = trackPath(name);
    makeParentDirectories(path.cString());
    ::symlink(target.cString(), path.cString());
    links_++;
    // Read once now: the disc gets the linked content.
    hashes_.hashLinked(relativeName(withoutTrailingSlashes(path)), path.cString());
}

void Session::linkUpload(const String& target, const String& name, int64_t length) {
    checkSize(length);
    linkFile(target, name);
    linkedBytes_ += length;
}

// ---- tracks ----------------------------------------------------------------------------

void Session::newTrack(const String& kind, bool noConversion) {
    // The converter finishes into the file currentTrack_ names, so it must be closed before that
    // changes.
    if (converter_) closeAudioTrack();
    endImageTrack();
    const char* extension = "";
    bool image = kind.equalsIgnoreCase("image") || kind.equalsIgnoreCase("iso");
    if (image) {
        extension = ".iso";
    } else if (isAudioKind(kind)) {
        extension = ".wav";
    } else if (kind.equalsIgnoreCase("inf") && currentTrack_) {
        // The information file shares its audio track's number: track002.wav gives track002.inf,
        // and tracks_ does not move.
        String name = fileNameOf(*currentTrack_);
        if (name.length() > 3) {
            currentTrack_ = TMP.append(directory_)
                                .append('/')
                                .append(name.substring(0, name.length() - 4))
                                .append(".inf");
            return;
        }
    }
    tracks_++;
    char name[32];
    std::snprintf(name, sizeof name, "track%03d%s", (int)tracks_, extension);
    currentTrack_ = joinPath(directory_, name);
    currentTrackNumber_ = tracks_;
    if (isAudioKind(kind) && !noConversion) converter_ = AudioToWAV::forKind(kind.cString());
    if (image) {
        // An uploaded image's digest grows with its parts, as a file's does.
        imageTrack_ = currentTrack_;
        hashes_.start(relativeName(*currentTrack_));
    }
}

std::optional<std::string> Session::fileDigest(const String& path) const {
    struct stat status;
    if (::stat(path.cString(), &status) != 0) return std::nullopt;
    if (std::optional<std::string> recorded = hashes_.digestOf(relativeName(path), status))
        return recorded;
    serverLog.log(3, TMP.append("no digest recorded for ").append(path).append(", reading it"));
    return sha256OfFile(path.cString());
}

void Session::endImageTrack() {
    if (!imageTrack_) return;
    imageTrack_.reset();
    hashes_.close();
}

void Session::storeTrackData(InputStream& stream, int64_t length) {
    File file;
    // Opened anew for each part; O_APPEND puts it after the earlier ones. A track that is a link
    // fails to open.
    if (currentTrack_) file = openTrack(*currentTrack_, O_WRONLY | O_APPEND | O_CREAT, "a");
    if (!file) {
        skipStream(stream, length);
        throw Exception("cannot store track");
    }
    if (!converter_) {
        if (!imageTrack_ || !imageTrack_->equals(*currentTrack_)) {
            copyStream(stream, file.get(), length);
            return;
        }
        hashedTrack_ = file.get();
        try {
            copyStream(stream, file.get(), length);
        } catch (...) {
            hashedTrack_ = nullptr;
            throw;
        }
        // Cleared before file closes, since a later stream could get the same address and be taken
        // for the image.
        hashedTrack_ = nullptr;
        hashes_.checkpoint(::fileno(file.get()));
        return;
    }
    converter_->setInput(&stream);
    // A negative size announces nothing; the converter would read on for ever.
    converter_->addInput(std::max<int64_t>(length, 0));
    const unsigned char* block;
    try {
        for (int n; (n = converter_->nextBlock(&block)) > 0;) copy(block, file.get(), n);
    } catch (...) {
        // What the decoder still gives is dropped; the announced bytes are read.
        try {
            while (converter_->nextBlock(&block) > 0) {
            }
        } catch (const Exception&) {
        }
        converter_->setInput(nullptr);
        throw;
    }
    // The stream is the caller's and may be gone when closeAudioTrack asks the converter for its
    // last blocks.
    converter_->setInput(nullptr);
}

void Session::linkTrack(const String& path, const String& kind) {
    bool cdAudio = false;
    bool wav = kind.equalsIgnoreCase("wav");
    if (wav) {
        try {
            WAVInfo info = AudioToWAV::readWAVInfo(path.cString());
            // 4 bytes per block times 8 over 2 channels is 16 bits. Testing channels first keeps a
            // zero out of the division; a header that cannot be read leaves cdAudio false, so the
            // file goes to the converter.
            cdAudio = info.channels == 2 && info.blockAlign * 8 / info.channels == 16 &&
                      info.sampleRate == 44100;
        } catch (const Exception&) {
        }
    }
    if (kind.equalsIgnoreCase("mp3") || kind.equalsIgnoreCase("ogg") || (wav && !cdAudio)) {
        // Opened before newTrack, so a file that cannot be opened uses up no track number.
        Descriptor file(::open(path.cString(), O_RDONLY | O_CLOEXEC));
        if (!file.isOpen())
            throw Exception(TMP.append("Cannot open track ").append(path).append(" on the server"));
        InputStream stream(file.get(), kLinkBuffer);
        newTrack(kind, false);
        struct stat status;
        int64_t length = ::stat(path.cString(), &status) == 0 ? (int64_t)status.st_size : 0;
        storeTrackData(stream, length);
        return;
    }
    newTrack(kind, true);
    // For an image newTrack has started an upload digest; it ends here because the content comes
    // through the link and hashLinked takes it.
    endImageTrack();
    if (::symlink(path.cString(), currentTrack_->cString()) != 0)
        throw Exception("cannot store track");
    // A linked image is read once now, as a linked file is.
    if (currentTrack_->endsWith(".iso"))
        hashes_.hashLinked(relativeName(*currentTrack_), currentTrack_->cString());
}

void Session::closeAudioTrack() {
    if (!converter_) {
        serverLog.log(1, "Session::closeAudioTrack(): audioToWAV == NULL");
        return;
    }
    serverLog.trace("audioToWAV", "Session::closeAudioTrack()");
    try {
        converter_->endInput();
        // Opened without append, since the header has to go to the start of the file; the seek
        // puts the last blocks after the stored audio.
        File file = currentTrack_ ? openTrack(*currentTrack_, O_RDWR, "r+") : File();
        if (!file) throw Exception("cannot store track");
        std::fseek(file.get(), 0, SEEK_END);
        const unsigned char* block;
        for (int n; (n = converter_->nextBlock(&block)) > 0;) copy(block, file.get(), n);
        converter_->writeWAVHeader(file.get());
    } catch (const Exception&) {
    }
    // Reached after a caught Exception too, so a track that failed leaves no converter to the
    // next.
    converter_.reset();
    serverLog.trace("audioToWAV", "Session::closeAudioTrack() end");
}

std::optional<String> Session::firstTrack() {
    if (converter_) closeAudioTrack();
    endImageTrack();
    currentTrackNumber_ = 0;
    return nextTrack();
}

std::optional<String> Session::nextTrack() {
    std::optional<String> found;
    DIR* dir = ::opendir(directory_.cString());
    if (!dir) return found;
    // readdir gives names in no set order, so each call scans for the one number wanted. %d reads
    // track010.wav as 10; .inf files are passed over because they share their audio track's
    // number.
    while (struct dirent* entry = ::readdir(dir)) {
        String name(entry->d_name);
        int number;
        if (name.endsWith(".inf") || std::sscanf(entry->d_name, "track%d", &number) != 1 ||
            number != currentTrackNumber_ + 1)
            continue;
        String path = joinPath(directory_, entry->d_name);
        struct stat status;
        if (::stat(path.cString(), &status) == 0) found = path;
        break;
    }
    ::closedir(dir);
    if (found) {
        currentTrack_ = found;
        currentTrackNumber_++;
    }
    return found;
}

// ---- writing ---------------------------------------------------------------------------

void Session::checkSize(int64_t length) const {
    int64_t limit = (int64_t)Config::getActiveInt(keys::maxMBytesPerSession) * 1024;
    // Rounded up to kilobytes: under a limit of 1 MB, 1048576 bytes give 1024 and pass, one more
    // gives 1025 and throws.
    if ((bytes_ + linkedBytes_ + length + 1023) / 1024 > limit) throw Exception("session too big");
}

void Session::copy(const unsigned char* buffer, FILE* file, int64_t length) {
    checkSize(length);
    int fd = file ? ::fileno(file) : -1;
    if (fd == -1) throw Exception("Session::copy: fd == -1");
    bytes_ += length;
    if (takesDigest(file))
        writeOpenFile(buffer, length, fd);
    else
        store_->write(buffer, length, fd);
}

// An uploaded file's digest grows with each block the spool took.
void Session::writeOpenFile(const unsigned char* buffer, int64_t length, int fd) {
    try {
        store_->write(buffer, length, fd);
    } catch (...) {
        // After a failed write the file may hold part of the block, so its digest cannot go on.
        hashes_.abandon();
        throw;
    }
    hashes_.add(buffer, (size_t)length);
}

void Session::copyFromStream(InputStream& stream, FILE* file, int64_t length, int64_t& unread) {
    unread = length;
    // unread is set first, so that a refusal here makes copyStream skip everything. This one check
    // covers the whole length; the loop does none.
    checkSize(length);
    int fd = file ? ::fileno(file) : -1;
    if (fd == -1) throw Exception("Session::copy2: fd == -1");
    unsigned char chunk[kChunk];
    bool openFile = takesDigest(file);
    while (unread > 0) {
        int wanted = (int)std::min<int64_t>(unread, kChunk);
        // An open file's bytes are read straight into its digest's batch.
        size_t room = 0;
        // space may offer less than a chunk or nothing: with room 1000 this round takes 1000
        // bytes, with none the local chunk is used.
        unsigned char* into = openFile ? hashes_.space(room) : nullptr;
        if (into)
            wanted = (int)std::min<int64_t>(wanted, (int64_t)room);
        else
            into = chunk;
        // read may return fewer bytes than asked; filling up first keeps writes large, and unread
        // stays exact if the stream ends.
        for (int got = 0; got < wanted;) {
            int n = stream.read(into + got, wanted - got);
            if (n <= 0) throw Exception("unexpected end of inStream");
            got += n;
            unread -= n;
        }
        bytes_ += wanted;
        // Bytes that no digest takes only go to the spool.
        if (into == chunk) {
            store_->write(into, wanted, fd);
        } else {
            try {
                store_->write(into, wanted, fd);
            } catch (...) {
                hashes_.abandon();
                throw;
            }
            // The bytes are in the batch already; they count only after the Store took them.
            hashes_.added((size_t)wanted);
        }
    }
}

void Session::copy2(InputStream& stream, FILE* file, int64_t length) {
    // The rest is not skipped here on failure; a caller that needs the stream at the next command
    // uses copyStream.
    int64_t unread;
    copyFromStream(stream, file, length, unread);
}

void Session::copyStream(InputStream& stream, FILE* file, int64_t length) {
    int64_t unread = length;
    try {
        copyFromStream(stream, file, length, unread);
    } catch (...) {
        // Only the rest is skipped: 100000 announced with 65536 read leaves 34464.
        skipStream(stream, unread);
        throw;
    }
}

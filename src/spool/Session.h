#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>

#include "base/Lock.h"
#include "base/String.h"
#include "spool/FileHashes.h"
#include "spool/SpoolFiles.h"

class AudioToWAV;
class InputStream;
class ConnectionView;
class Store;

// One open session: its directory of numbered tracks (track001 a data tree,
// trackNNN.wav CD audio, trackNNN.iso an image, trackNNN.inf the information
// of audio track NNN) and the info file with its counters. Used by its owner
// connection and that connection's job, one at a time. Every byte goes through
// copy or copy2, which keep the session within maxMBytesPerSession and write
// through the Store.
//
// Names are relative to the current data track. Operations fed from a stream
// consume the announced bytes even when they fail.
class Session {
  public:
    static constexpr const char* kInfoFile = "ORVserver.info";
    // Upload bytes per write: four times the socket's buffer, since smaller
    // writes cost a third of the rate.
    static constexpr int kChunk = 65536;
    static constexpr int kZeroChunk = 65536;   // zero bytes per write of a dummy file
    static constexpr int kLinkBuffer = 16384;  // reading a track file of the server

    // Reads the info file of an existing directory, or creates the directory
    // (and missing parents) with an empty info file.
    Session(ConnectionView* owner, std::shared_ptr<Store> store, const String& id, const String& directory);
    // Finishes an audio track and an open file, writes the info file,
    // unregisters, and removes the directory when removeSessions is on.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void putFileStart(const String& name);
    void putFileContinue(const unsigned char* buffer, int64_t length);
    void putFileContinue(InputStream& stream, int64_t length);
    // Mode -1 leaves mode and times alone.
    void putFileEnd(int32_t mode, int32_t time);
    void putFile(InputStream& stream, const String& name, int64_t length, int32_t mode,
                 int32_t time);
    // A file of size bytes: the header text, then zero bytes.
    void putDummy(const String& header, const String& name, int64_t size, int32_t mode,
                  int32_t time);
    void mkdir(const String& name, int32_t mode, int32_t time);
    void remove(const String& name);
    // A symbolic link at name pointing at target.
    void linkFile(const String& target, const String& name);
    // An upload of a file that this host already has, linked instead of
    // stored: its bytes count against maxMBytesPerSession as if stored, but
    // not in the spool. checkUpload throws "session too big" for length more.
    void checkUpload(int64_t length) const { checkSize(length); }
    void linkUpload(const String& target, const String& name, int64_t length);
    // After each command: rewrites the info file when a counter changed, so
    // that a daemon ended by a signal leaves its open sessions counted. While
    // more commands are already waiting (idle false) at most every 100 ms: a
    // rewrite per small file would cost more than the file.
    void saveInfo(bool idle);
    // Rewrites it now when a counter changed, with every digest taken so far;
    // also from the thread that ends the daemon.
    void saveInfoNow();

    // Kinds (any letter case): "image"/"iso", "wav", "mp3", "ogg" (converted
    // to CD audio unless noConversion), "inf", anything else a data track.
    void newTrack(const String& kind, bool noConversion);
    // Appends to the current track, through the converter when one runs.
    void storeTrackData(InputStream& stream, int64_t length);
    // A track from a file of the server: a CD-format WAV is linked, other
    // audio converted.
    void linkTrack(const String& path, const String& kind);
    // Finishes the converter of the current audio track.
    void closeAudioTrack();

    // The burning engine's walk: consecutive track numbers from 1, a gap ends
    // it. firstTrack finishes a running converter.
    std::optional<String> firstTrack();
    std::optional<String> nextTrack();

    void copy(const unsigned char* buffer, FILE* file, int64_t length);
    void copy2(InputStream& stream, FILE* file, int64_t length);
    void copyStream(InputStream& stream, FILE* file, int64_t length);

    ConnectionView* owner() const { return owner_; }
    const String& id() const { return id_; }
    const String& directory() const { return directory_; }
    const std::optional<String>& currentTrack() const { return currentTrack_; }
    int32_t currentTrackNumber() const { return currentTrackNumber_; }
    int32_t files() const { return files_; }
    int32_t tracks() const { return tracks_; }
    int64_t bytes() const { return bytes_; }
    // The digests of the files written so far, by path below the directory.
    const FileHashes& hashes() const { return hashes_; }
    // The digest of a file of the session (an image track): as recorded while
    // it came in when it is unchanged since, else read once now; none when it
    // cannot be read.
    std::optional<std::string> fileDigest(const String& path) const;

    // The directory holds an info file.
    static bool isSessionDirectory(const char* directory);
    // Throws "internal error: Cannot read sessionInfo." without an info file.
    static SessionInfo readSessionInfo(const char* directory);
    // Throws "internal error: can't read sessionInfo" without an info file.
    static int32_t readSessionSize(const char* directory);

  private:
    void ensureDataTrack();
    // Throws "file name contains link" when a component of name below the
    // current track is a symbolic link.
    void checkLinks(const String& name) const;
    String trackPath(const String& name) const;
    // copy2 telling how many announced bytes it left unread.
    void copyFromStream(InputStream& stream, FILE* file, int64_t length, int64_t& unread);
    void checkSize(int64_t length) const;
    void writeInfoFile() const;
    // The info file rewritten when a counter changed.
    void writeCounters();
    // path relative to the directory.
    std::string relativeName(const String& path) const;
    void writeOpenFile(const unsigned char* buffer, int64_t length, int fd);
    // The open file, or the image track being stored: their bytes go into a digest.
    bool takesDigest(FILE* file) const {
        return file && ((openFile_ && file == openFile_.get()) || file == hashedTrack_);
    }
    // The uploaded image track is complete: its digest stays as last recorded.
    void endImageTrack();

    ConnectionView* owner_;
    std::shared_ptr<Store> store_;
    String id_;
    String directory_;
    File openFile_;
    String openPath_;
    std::optional<String> currentTrack_;
    int32_t currentTrackNumber_ = 0;
    // Changed by the owner only; atomic for the save at shutdown.
    std::atomic<int32_t> files_{0};
    std::atomic<int32_t> tracks_{0};
    std::atomic<int64_t> bytes_{0};
    int32_t links_ = 0;
    int64_t linkedBytes_ = 0;  // of linkUpload, while the session is open
    Mutex infoLock_;     // guards saved_, savedAt_ and the info file's rewrite
    SessionInfo saved_;  // the counters in the info file
    std::chrono::steady_clock::time_point savedAt_;
    std::unique_ptr<AudioToWAV> converter_;
    FileHashes hashes_;
    std::optional<String> imageTrack_;  // the image track whose digest is open in hashes_
    FILE* hashedTrack_ = nullptr;       // its file while storeTrackData writes it
};

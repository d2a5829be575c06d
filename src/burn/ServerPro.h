#pragma once

#include <memory>

#include "base/Files.h"
#include "burn/DVDplusRW.h"

// The connection object of every client: DVD writing, write protection by
// user ID, extra feature lines, writer status lines while a client waits, and
// local file linking: a client on this host that names a server file holding
// the content it uploads gets a symbolic link instead of a copy.
class ServerPro : public DVDplusRW {
  public:
    // Upload bytes compared with the server file per step.
    static constexpr int kCompareChunk = 65536;

    explicit ServerPro(Socket& socket) : DVDplusRW(socket) {}
    ~ServerPro() override;

    // "Key: " + key + ", " + text when a write-protection or accept key is set.
    String preparerText(const String& text) override;
    bool isMediumOK() override;
    void putFileContinue(InputStream& stream, int32_t length) override;
    void putFileEnd(int32_t mode, int32_t time) override;
    void putFileStart(const String& name, const String& linkPath) override;
    void readTOC() override;
    void sendFeatures() override;
    void sendWriterStatus() override;

  private:
    void releaseLink();
    // Starts the session file with the upload so far: the server file's first
    // bytesCompared_ bytes, which the upload matched.
    void storeComparedPart();

    // Local file linking, from one putFileStart to the next.
    String linkSourcePath_;
    String uploadName_;
    File linkSource_;
    std::unique_ptr<unsigned char[]> compareBuffer_;  // upload chunk, then server chunk
    int64_t bytesCompared_ = 0;
    int32_t linked_ = 0;
};

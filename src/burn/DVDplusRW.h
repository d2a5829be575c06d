#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drives/WriterStatus.h"
#include "process/Process.h"
#include "protocol/Server.h"

// A connection that runs the writing jobs: the job flow, ISO images, CD
// writing with cdrecord and cdrdao, medium inspection, reading and verifying,
// and DVD media with growisofs, dvd+rw-format and dvd+rw-mediainfo.
class DVDplusRW : public Server {
  public:
    // DVD capacity used for progress, whatever the medium: 2048-byte sectors.
    static constexpr int kDVDBlocks = 2295104;

    explicit DVDplusRW(Socket& socket) : Server(socket) {}

    // Throws "DVDplusRW::checkDVDSize: session == NULL" without an open session.
    void checkDVDSize() override;
    // Throws "<medium> support disabled!" or "No <medium> writer available!".
    void checkMediumSupported(const String& medium) override;
    // With the requested medium "DVD-RW" or "DVD+RW": growisofs writes zeros
    // ("all") or an empty file system; any other request blanks a CD.
    void run_cdrecordBlank(const String& mode);
    // The CD blanking with cdrecord, whatever the requested medium.
    void blankCD(const String& mode);
    // Formats first when asked or for a blank DVD+RW or DVD-RW, then growisofs,
    // called again (three calls in all) while the device cannot be opened.
    void writeDVD() override;

    // The job (DVDMode 0 copy, 1 data session, 2 image) to the reserved writer.
    void growisofs();
    // Only a time-out throws; a failing run is logged.
    void run_DVDplusRW_format(bool force);
    // The medium type and blank flag of the reserved writer's medium.
    void run_DVDplusRW_mediainfo();
    // The DVD media that some configured drive writes, as "DVD-R, DVD+RW".
    static String getSupportedMedia();

    // ---- Job flow (burn/Jobs.cpp) ---------------------------------------------
    // args may hold "multi" and "offline".
    void burnSession(const String& args) override;
    void burnCopy() override;
    // args: "all", "fast" or "session"; anything else blanks with "help".
    void blank(const String& args) override;
    // One writer's part of a burnSession job, under its queue key.
    void burnOnWriter(int32_t key);
    // Until the reserved writer holds an acceptable medium; throws
    // "reservation cancelled" or "reservation timeout".
    void waitForMedium();
    // The open session's track paths (jobTracks), listed anew unless they are
    // already those of this session. A job lists them before its writers start.
    const std::vector<String>& sessionTracks();

    // ---- History (burn/JobHistory.cpp) ----------------------------------------
    // The "sessions" and "CDinfos" lines of a job that ended on the calling
    // thread's writer and the status history entry, under the history lock
    // (taken here); then the error mail.
    // Returns the "sessions" line written, without its line end; receipt, the
    // id of the copy's receipt, goes to the status history.
    String addHistoryEntry(const String& kind, const String& result,
                           const String& receipt = String());

    // ---- ISO images (burn/IsoImage.cpp) ---------------------------------------
    // Adds the mkisofs options to a Process on mkisofs or growisofs and starts it
    // in the session directory.
    void startMkisofs(Process& process);
    // The image into the writer's image file; with imageOnTheFly only its size,
    // and with startImage the image itself started into its pipe meanwhile
    // (earlyImage) for run_cdrecord2.
    void run_mkisofs(bool startImage = false);
    void createISOImage() override;

    // ---- CD writing (burn/CdWriting.cpp, burn/CdrdaoCopy.cpp) ------------------
    void run_cdrecord();   // retries run_cdrecord2
    void run_cdrecord2();  // one write attempt
    void run_cdrecordCopy();
    void run_cdrdaoCopy();
    // Logs the command of a writing tool and starts it with the next child log,
    // standard error merged.
    void startWriterTool(Process& process);
    // sourceDrive once checked; throws "Internal error: Has no source drive"
    // when it names no configured drive.
    int32_t sourceDriveIndex() const;

    // ---- Medium inspection (burn/MediumInspection.cpp) --------------------------
    virtual bool isMediumOK();
    virtual void readTOC();
    // True when no usable medium is in the writer (after up to 20 probes).
    bool noDisc(bool openIfEmpty);
    void readATIP();
    void msinfo();
    void readISOHeader();
    void openTray();
    void closeTray() override;
    void ejectSource();
    // Waits up to seconds for the master of a copy in the source drive and
    // refuses a blank one.
    void waitForMaster(int32_t seconds);

    // ---- Reading and verifying (burn/ReadVerify.cpp) ----------------------------
    void run_readcd();
    // Sectors 0 to start + count into the current track (count > 0), or the
    // volume size found in the first 33 sectors (count 0).
    int32_t run_readcd(int32_t start, int32_t count);
    void readImage() override;
    void verify();
    void checkDisc(const String& receiptId) override;

    // Per writer index: the on-the-fly mkisofs started beside the size pass,
    // until that writer's run_cdrecord2 takes it. Only the thread holding the
    // writer touches its slot; dropping one kills and reaps the child.
    std::array<std::unique_ptr<Process>, WriterStatus::kCount> earlyImage;
    // Per writer index: the SHA-256 of the image its last write sent, when taken.
    std::array<std::optional<std::string>, WriterStatus::kCount> imageDigest;
};

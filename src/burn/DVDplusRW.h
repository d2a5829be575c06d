#pragma once

#include "protocol/Server.h"

// A connection that also writes DVD media, with growisofs, dvd+rw-format and
// dvd+rw-mediainfo.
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
    void run_cdrecordBlank(const String& mode) override;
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
};

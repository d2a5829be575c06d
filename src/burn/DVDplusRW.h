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
    void run_cdrecordBlank(const String& mode) override;
    void writeDVD() override;

    void growisofs();
    void run_DVDplusRW_format(bool force);
    void run_DVDplusRW_mediainfo();
    // The DVD media that some configured drive writes, as "DVD-R, DVD+RW".
    static String getSupportedMedia();
};

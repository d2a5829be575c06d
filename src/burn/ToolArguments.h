#pragma once

// The argument vectors of the writing tools, built from what a job gathered
// beforehand: nothing here reads the configuration, the disc or the clock, and
// no program is started.

#include <cstdint>
#include <optional>
#include <vector>

#include "base/String.h"

class DVDplusRW;
struct WriterStatus;

using Arguments = std::vector<String>;

// The words between blanks and tabs, each one argument (the *Args settings).
Arguments splitArguments(const String& text);

// A cdrecord write, copy or blanking.
struct CdrecordJob {
    // configuration
    String extraArgs;     // cdrecordArgs
    String overburnArgs;  // overburnSupportArgs
    bool wantsTAO = false;
    bool useBurnFree = false;
    bool laser = true;
    std::optional<int32_t> gracetime;  // only when configured away from its default
    int32_t defaultSpeed = 0;
    bool imageOnTheFly = false;
    // the client's options
    bool overburn = false;
    bool DAO = false;
    bool laserOff = false;
    bool closeCD = false;
    bool trackInformation = false;
    int32_t speed = 0;  // 0: not set
    // the writer and the session
    bool burnfreeCapable = false;
    String imageFile;
    std::vector<String> tracks;
    bool dataSession = false;  // the first track is a directory
    int32_t totalExtents = 0;  // of an image made on the fly
};

// The words after "dev=" + address. A write of a data session made on the fly
// reads the image from standard input.
Arguments cdrecordWriteArguments(const CdrecordJob& job);
Arguments cdrecordCopyArguments(const CdrecordJob& job, const String& sourceDevice);
Arguments cdrecordBlankArguments(const CdrecordJob& job, const String& mode);
// The cdrecord job of the connection on the writer of entry.
CdrecordJob cdrecordJobOf(DVDplusRW& server, const WriterStatus& entry);

// The mkisofs options of an image (growisofs takes the same).
struct MkisofsImage {
    String extraArgs;  // mkisofsArgs
    String bootImage;  // relative to the image root; empty: none
    std::optional<long long> bootImageSize;
    std::optional<String> isolinuxPrefix;  // an isolinux tree ready to boot: "" or "boot/"
    bool HFS = false;
    bool Joliet = false;
    bool RockRidge = false;
    bool utf8Names = false;  // names are passed as UTF-8
    String imageFile;        // "-o" and this when not empty
    String volumeID;
    String preparer;
    String publisher;
    bool multisession = false;
    int32_t lastSessionStart = 0;
    int32_t nextWritableAddress = 0;
    String multisessionDevice;  // "-M" and this when not empty
    String defaultFiles;        // added before "." when not empty
};

Arguments mkisofsArguments(const MkisofsImage& image);
// The image of the connection's session, with what it needs made ready first:
// the medium's multisession facts, an isolinux loader of its own, the volume
// ID kept by the connection. toStandardOutput: no image file.
MkisofsImage mkisofsImageOf(DVDplusRW& server, bool toStandardOutput);

// A growisofs write; the mkisofs options follow in a data session.
struct GrowisofsWrite {
    int DVDMode = 1;  // 0 copy, 1 data session, 2 image session
    bool blankTOC = false;
    bool format = false;
    bool dryRun = false;
    bool overburn = false;
    int32_t speed = 0;
    bool mediumBlank = false;
    String mediumType;
    String device;
    String source;          // copy: the source drive's device file; image: the image file
    bool DVDVideo = false;  // asked for and the session has a video directory
};

Arguments growisofsArguments(const GrowisofsWrite& write);

// A DVD blanked with growisofs: zeros over the whole medium for the mode
// "all", else the minimal file system of an empty directory.
struct GrowisofsBlank {
    String mode;
    String device;
    String emptyDirectory;
    bool dryRun = false;
    int32_t speed = 0;
};

Arguments growisofsBlankArguments(const GrowisofsBlank& blank);
GrowisofsWrite growisofsWriteOf(DVDplusRW& server, const WriterStatus& entry);

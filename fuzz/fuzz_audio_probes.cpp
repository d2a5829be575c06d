// The three probes of audio files on the server (MP3 frame header, Ogg Vorbis
// identification and last page, WAV header) on the input as a file.
#include "FuzzSupport.h"
#include "base/Exception.h"
#include "process/AudioToWAV.h"

namespace {
std::string trackPath;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    serverLog.setSupportForm(false);
    trackPath = fuzz::scratchDirectory() + "/track";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::writeFile(trackPath, fuzz::bytesOf(data, size));
    try {
        (void)AudioToWAV::readMP3Info(trackPath.c_str()).playSeconds();
    } catch (const Exception&) {
    }
    try {
        (void)AudioToWAV::readOggInfo(trackPath.c_str()).playSeconds();
    } catch (const Exception&) {
    }
    try {
        (void)AudioToWAV::readWAVInfo(trackPath.c_str()).playSeconds();
    } catch (const Exception&) {
    }
    return 0;
}

// Operations of the DVD connection class whose bodies are not part of this
// build yet. Each answers the client with a clear error; the DVD subsystem
// replaces these with the real bodies.
#include "base/Exception.h"
#include "burn/DVDplusRW.h"

namespace {

[[noreturn]] void notSupported(const char* operation) {
    throw Exception(TMP.append(operation).append(": not supported by this server"));
}

}  // namespace

void DVDplusRW::run_cdrecordBlank(const String& mode) {
    if (!options.medium.equals("DVD-RW") && !options.medium.equals("DVD+RW")) {
        Server::run_cdrecordBlank(mode);
        return;
    }
    notSupported("run_cdrecordBlank");
}

void DVDplusRW::writeDVD() {
    notSupported("writeDVD");
}

void DVDplusRW::growisofs() {
    notSupported("growisofs");
}

void DVDplusRW::run_DVDplusRW_format(bool) {
    notSupported("run_DVDplusRW_format");
}

// No DVD probe yet: the medium type stays what the CD probes found.
void DVDplusRW::run_DVDplusRW_mediainfo() {}

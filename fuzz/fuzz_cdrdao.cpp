// Cdrdao::nextLine without the child: the input is split into lines as the
// child's output would be, each interpreted into the progress and the kind of
// the first track.
#include "ToolOutput.h"
#include "process/Cdrdao.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    serverLog.setSupportForm(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    MediumInfo medium;
    Cdrdao cdrdao("/bin/true", (data[0] & 1) ? &medium : nullptr);
    fuzz::forEachToolLine(fuzz::bytesOf(data + 1, size - 1),
                          [&](const char* line) { cdrdao.interpretLine(line); });
    return 0;
}

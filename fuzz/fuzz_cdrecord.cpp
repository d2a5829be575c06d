// Cdrecord::nextLine without the child: the input is split into lines as the
// child's output would be, each interpreted into the command states, the
// progress and the medium facts.
#include "ToolOutput.h"
#include "process/Cdrecord.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    serverLog.setSupportForm(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    MediumInfo medium;
    Cdrecord cdrecord("/bin/true", String("0,0,0"), (data[0] & 1) ? &medium : nullptr);
    cdrecord.ignoreSizeWarning = (data[0] & 2) != 0;
    fuzz::forEachToolLine(fuzz::bytesOf(data + 1, size - 1), [&](const char* line) {
        cdrecord.interpretLine(line);
        int written = 0, total = 0;
        cdrecord.getProgress(written, total);
        (void)cdrecord.firstErrorText();
        (void)cdrecord.commandStatus(cdrecord.currentOpcode());
    });
    return 0;
}

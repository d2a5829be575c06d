// The HTTP request head parser, with its Accept-Language and If-Modified-Since
// rules, on the bytes a connection sends first.
#include "FuzzSupport.h"
#include "base/Exception.h"
#include "base/SocketReader.h"
#include "web/HTTPRequest.h"
#include "web/Translation.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    serverLog.setSupportForm(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::InputDescriptor input(fuzz::bytesOf(data, size));
    SocketReader reader(input.get(), 4096);
    try {
        HTTPRequest request(reader);
        const AcceptLanguage& languages = request.languages;
        if (languages.count() > AcceptLanguage::kMaxEntries) abort();
        for (int i = 0; i < languages.count(); i++) {
            const AcceptLanguage::Entry& entry = languages.entry(i);
            if (entry.quality < 0 || entry.quality > 100) abort();
            if (i > 0 && languages.entry(i - 1).quality < entry.quality) abort();
            (void)Translation::localeName(entry);
        }
        // What a POST body would read next must still be there.
        while (reader.read() >= 0) {
        }
    } catch (const Exception&) {
    }
    return 0;
}

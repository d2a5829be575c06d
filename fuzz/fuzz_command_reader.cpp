// The reading of client command lines from a connection, long lines above
// all, against a model: split at line feeds, a line that fits comes out
// whole, one that does not is refused whole and none of it comes out as a
// line, and one too long to keep ends the reading. The first byte chooses the
// buffer (the command loop's own, or a small one so that long lines are
// common), the second the stream's buffer, so that lines cross its refills;
// the rest is what the client sends.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "base/InputStream.h"
#include "protocol/CommandLineReader.h"
#include "protocol/Server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    bool real = (data[0] & 0x80) != 0;
    int bufferSize = real ? Server::kLineSize : 1 + (data[0] & 0x3f);
    size_t maxKept = real ? CommandLineReader::kMaxKept : (size_t)bufferSize * 3;
    std::string_view sent = fuzz::bytesOf(data + 2, size - 2);

    fuzz::InputDescriptor descriptor(sent);
    InputStream input(descriptor.get(), 1 + data[1] % 64);
    CommandLineReader reader(input, maxKept);
    std::string buffer((size_t)bufferSize, '\0');

    size_t at = 0;
    for (;;) {
        size_t end = sent.find('\n', at);
        bool ended = end != std::string_view::npos;
        std::string_view line = sent.substr(at, ended ? end - at : std::string_view::npos);
        CommandLineReader::Result result = reader.read(buffer.data(), bufferSize);

        if (line.size() > std::max((size_t)bufferSize - 1, maxKept)) {
            if (result != CommandLineReader::kOverflow) abort();
            if (buffer[0] != 0) abort();
            return 0;
        }
        if (!ended) {
            if (result != (line.empty() ? CommandLineReader::kEnd : CommandLineReader::kCutOff))
                abort();
            if (buffer[0] != 0) abort();
            return 0;
        }
        bool fits = line.size() <= (size_t)bufferSize - 1 ||
                    (line.size() == (size_t)bufferSize && line.back() == '\r');
        if (fits) {
            size_t kept = std::min(line.size(), (size_t)bufferSize - 1);
            if (result != CommandLineReader::kLine) abort();
            if (std::memcmp(buffer.data(), line.data(), kept) != 0 || buffer[kept] != 0) abort();
        } else {
            if (result != CommandLineReader::kTooLong) abort();
            if (reader.refusedLine() != line) abort();
            if (buffer[0] != 0) abort();
        }
        at = end + 1;
    }
}

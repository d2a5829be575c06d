// A command line of the client protocol: the splitting into words with the
// argument decoding of protocol 1 (backslash escapes) or 4 ("%XX", "%uXXXX"),
// and the name coding of replies on what came out. The first byte chooses the
// protocol and the UTF-8 setting; the rest is the line as the command loop
// reads it (at most 1023 bytes, up to the first NUL).
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "base/ArgumentCoding.h"
#include "protocol/Server.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    serverLog.setSupportForm(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    int protocol = (data[0] & 1) ? 4 : 1;
    bool utf8 = (data[0] & 2) != 0;
    std::string line(fuzz::bytesOf(data + 1, size - 1).substr(0, Server::kLineSize - 1));
    line.resize(std::strlen(line.c_str()));

    Server::CommandLine command = Server::splitCommandLine(line.c_str(), protocol, utf8);
    if (command.count < 0 || command.count > Server::kMaxWords) abort();
    for (int i = 0; i < command.count; i++) {
        const String& word = command.words[i];
        String encoded = encodeName(word.cString());
        // A coded name holds only the characters 33 to 126.
        for (int c = 0; c < encoded.length(); c++)
            if (encoded.charAt(c) < 33 || encoded.charAt(c) > 126) abort();
        // Protocol 4 decodes a coded Latin-1 name back to itself.
        if (protocol == 4 && !utf8) {
            bool latin1 = true;
            for (int c = 0; c < word.length(); c++)
                latin1 = latin1 && (unsigned char)word.charAt(c) < 0xC2;
            if (latin1 && !decodeArgument(encoded.cString(), 4, false).equals(word))
                abort();
        }
    }
    (void)encodeName(line.c_str());
    return 0;
}

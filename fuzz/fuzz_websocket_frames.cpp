// What a WebSocket client sends, to the frame reader: fed whole and fed in
// pieces of a size the first byte chooses, into an output room the second
// byte chooses, the two readings must give the same bytes and end the same
// way. Small limits (third byte) make oversized frames and messages common.
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "net/WebSocket.h"

namespace {

struct Reading {
    std::string bytes;
    std::string controls;  // each control frame's kind and payload
    int failure = 0;
};

Reading readIn(const unsigned char* in, size_t size, size_t step, size_t room, uint64_t limit) {
    WebSocketFrameReader reader(limit, limit / 2 + 1);
    Reading reading;
    std::string out(room, '\0');
    size_t at = 0;
    for (int guard = 0;; guard++) {
        if (guard > 1 << 22) abort();  // no progress
        size_t count = std::min(step, size - at), consumed = 0, produced = 0;
        auto event =
            reader.read(in + at, count, consumed, (unsigned char*)out.data(), room, produced);
        if (consumed > count || produced > room) abort();
        at += consumed;
        reading.bytes.append(out.data(), produced);
        using Event = WebSocketFrameReader::Event;
        if (event == Event::kFailed) {
            reading.failure = reader.failure();
            if (reading.failure != WebSocketFrameReader::kProtocolError &&
                reading.failure != WebSocketFrameReader::kTooBig)
                abort();
            return reading;
        }
        if (event == Event::kPing || event == Event::kPong || event == Event::kClose) {
            if (reader.control().size() > 125) abort();
            reading.controls += std::to_string((int)event) + ":" + reader.control() + ";";
            if (event == Event::kClose) return reading;
        }
        if (event == Event::kNeedBytes && consumed != count) abort();
        if (event == Event::kNeedBytes && at == size) return reading;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    size_t step = 1 + data[0] % 17;
    size_t room = 1 + data[1] % 40;
    uint64_t limit = data[2] & 0x80 ? WebSocket::kMaxFrameBytes : 1 + (data[2] & 0x7f) * 8;
    const unsigned char* frames = data + 3;
    size_t count = size - 3;
    Reading whole = readIn(frames, count, count + 1, 4096, limit);
    Reading pieces = readIn(frames, count, step, room, limit);
    if (whole.bytes != pieces.bytes || whole.controls != pieces.controls ||
        whole.failure != pieces.failure)
        abort();
    return 0;
}

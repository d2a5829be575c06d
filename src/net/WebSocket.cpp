/*
 * Carries a line-based protocol over WebSocket frames. On the way in, WebSocketInputStream::fill
 * calls WebSocket::fillInput, which receives raw bytes from the inner socket and lets the frame
 * reader parse and unmask them into the stream's buffer; pings and closes are answered on the way.
 * On the way out, write and writeData build complete frames in a string and hand them to
 * sendFrames. Replies, pongs and the close frame share sendLock_ and closeSent_, so frames never
 * interleave and none follows the close frame.
 */
#include "net/WebSocket.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "log/Log.h"

// ---- frames from the client -------------------------------------------------

WebSocketFrameReader::WebSocketFrameReader(uint64_t maxFrame, uint64_t maxText)
    : maxFrame_(maxFrame), maxText_(maxText) {}

// The failure is final: read tests failure_ first and from then on consumes nothing. Only the
// pointer to the text is kept, so pass string literals.
WebSocketFrameReader::Event WebSocketFrameReader::fail(int code, const char* text) {
    failure_ = code;
    failureText_ = text;
    return Event::kFailed;
}

// The code is big-endian: bytes 0x03 0xE8 give 1000. Without the casts a signed char such as 0xE8
// would be sign-extended and spoil the result.
int WebSocketFrameReader::closeCode() const {
    if (control_.size() < 2) return kNoCode;
    return ((unsigned char)control_[0] << 8) | (unsigned char)control_[1];
}

// maskAt_ is the mask index of the next payload byte. It survives between calls, so a payload may
// be unmasked in pieces of any size.
void WebSocketFrameReader::unmask(const unsigned char* in, unsigned char* out, size_t count) {
    size_t i = 0;
    // Eight bytes at a time once the mask is aligned to the payload; in may be out.
    if (count >= 16) {
        unsigned char rotated[8];
        // With maskAt_ at 1 this gives mask bytes 1, 2, 3, 0, 1, 2, 3, 0. Eight is a multiple of
        // the mask length, so the same word fits every chunk, and memcpy keeps it independent of
        // alignment and byte order.
        for (int k = 0; k < 8; k++) rotated[k] = mask_[(maskAt_ + k) & 3];
        uint64_t word;
        std::memcpy(&word, rotated, 8);
        for (; i + 8 <= count; i += 8) {
            uint64_t chunk;
            std::memcpy(&chunk, in + i, 8);
            chunk ^= word;
            std::memcpy(out + i, &chunk, 8);
        }
    }
    for (; i < count; i++) out[i] = in[i] ^ mask_[(maskAt_ + i) & 3];
    maskAt_ = (maskAt_ + count) & 3;
}

// True means the head is decided: event is kFailed, or kNeedBytes for a frame that was accepted.
// The first two bytes are checked before the rest has arrived, so a bad frame fails early.
bool WebSocketFrameReader::parseHead(Event& event) {
    if (headFill_ < 2) return false;
    uint8_t first = head_[0];
    uint8_t second = head_[1];
    if (first & 0x70) {
        event = fail(kProtocolError, "reserved bits set");
        return true;
    }
    if (!(second & 0x80)) {
        event = fail(kProtocolError, "unmasked client frame");
        return true;
    }
    uint8_t opcode = first & 0x0f;
    bool fin = first & 0x80;
    uint8_t length7 = second & 0x7f;
    size_t extended = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
    // Two fixed bytes, the extended length and four mask bytes: 6, 8 or 14 in all, the last being
    // the size of head_.
    if (headFill_ < 2 + extended + 4) return false;
    uint64_t length = length7;
    if (extended) {
        length = 0;
        // Network byte order: extended bytes 0x01 0x00 give 256.
        for (size_t i = 0; i < extended; i++) length = length << 8 | head_[2 + i];
        if (length >> 63) {
            event = fail(kProtocolError, "frame length out of range");
            return true;
        }
    }
    std::memcpy(mask_, head_ + 2 + extended, 4);
    maskAt_ = 0;
    event = Event::kNeedBytes;
    // Control frames may arrive between the fragments of a message, so this branch leaves
    // messageOpcode_ and textBytes_ alone.
    if (opcode >= kClose) {
        if (opcode > kPong)
            event = fail(kProtocolError, "unknown opcode");
        else if (!fin)
            event = fail(kProtocolError, "fragmented control frame");
        else if (length > 125)
            event = fail(kProtocolError, "control frame too long");
        control_.clear();
    } else if (opcode > kBinary) {
        event = fail(kProtocolError, "unknown opcode");
    } else if (opcode == kContinuation && messageOpcode_ == 0) {
        event = fail(kProtocolError, "continuation without a message");
    } else if (opcode != kContinuation && messageOpcode_ != 0) {
        event = fail(kProtocolError, "new message within a fragmented one");
    } else if (length > maxFrame_) {
        event = fail(kTooBig, "frame too large");
    } else {
        // A continuation keeps the opcode of the message's first frame, which decides later
        // whether a line feed is added.
        if (opcode != kContinuation) messageOpcode_ = opcode;
        // The total runs over all fragments: with a limit of 65536, fragments of 40000 and 30000
        // bytes fail at the second head. The frame limit was checked first, which keeps each
        // addend bounded.
        if (messageOpcode_ == kText && (textBytes_ += length) > maxText_)
            event = fail(kTooBig, "text message too large");
    }
    opcode_ = opcode;
    fin_ = fin;
    left_ = length;
    inFrame_ = true;
    return true;
}

WebSocketFrameReader::Event WebSocketFrameReader::read(const unsigned char* in, size_t count,
                                                       size_t& consumed, unsigned char* out,
                                                       size_t room, size_t& produced) {
    consumed = 0;
    produced = 0;
    if (failure_) return Event::kFailed;
    for (;;) {
        // The line feed waits for a call of its own because the payload may have filled out
        // completely. It needs no input, so it is delivered even when count is 0.
        if (lineFeedOwed_) {
            out[0] = '\n';
            produced = 1;
            lineFeedOwed_ = false;
            return Event::kData;
        }
        if (!inFrame_) {
            Event event = Event::kNeedBytes;
            // headFill_ keeps a partial head between calls, so a head may be split anywhere across
            // receives.
            while (!parseHead(event)) {
                if (consumed == count) return Event::kNeedBytes;
                // Byte by byte: a head is at most 14 bytes and ends where its fields say.
                head_[headFill_++] = in[consumed++];
            }
            if (event == Event::kFailed) return event;
        }
        size_t available = count - consumed;
        if (opcode_ >= kClose) {
            // Control payloads gather in control_ instead of out, so they never mix with message
            // data. They hold at most 125 bytes, which parseHead has checked.
            size_t n = (size_t)std::min<uint64_t>(left_, available);
            size_t at = control_.size();
            control_.resize(at + n);
            unmask(in + consumed, (unsigned char*)control_.data() + at, n);
            consumed += n;
            left_ -= n;
            if (left_ > 0) return Event::kNeedBytes;
            inFrame_ = false;
            headFill_ = 0;
            if (opcode_ == kPing) return Event::kPing;
            if (opcode_ == kPong) return Event::kPong;
            if (control_.size() == 1) return fail(kProtocolError, "close frame of one byte");
            return Event::kClose;
        }
        if (left_ > 0) {
            if (available == 0) return Event::kNeedBytes;
            size_t n = (size_t)std::min<uint64_t>(left_, std::min(available, room));
            unmask(in + consumed, out, n);
            consumed += n;
            left_ -= n;
            produced = n;
            // Here n is at least 1, since left_, available and room are all above 0. The flag
            // outlives the frame, so an empty last fragment still knows how the text before it
            // ended.
            if (messageOpcode_ == kText) lastWasLineFeed_ = out[n - 1] == '\n';
        }
        // Empty frames get here too. An empty text message leaves lastWasLineFeed_ false and so
        // becomes a lone line feed, an empty line.
        if (left_ == 0) {
            inFrame_ = false;
            headFill_ = 0;
            if (fin_) {
                lineFeedOwed_ = messageOpcode_ == kText && !lastWasLineFeed_;
                messageOpcode_ = 0;
                textBytes_ = 0;
                lastWasLineFeed_ = false;
            }
        }
        // With nothing produced the loop goes on to the owed line feed or the next head; out is
        // still unused then, so writing at out[0] overwrites nothing.
        if (produced > 0) return Event::kData;
    }
}

// Non-zero only in the middle of a data frame, where the next bytes on the wire are certain to be
// payload and not a head.
size_t WebSocketFrameReader::directRoom() const {
    if (!inFrame_ || opcode_ >= kClose || lineFeedOwed_ || failure_) return 0;
    return (size_t)std::min<uint64_t>(left_, SIZE_MAX);
}

// ---- frames to the client -----------------------------------------------------

void WebSocketFrames::append(std::string& out, uint8_t opcode, const void* payload, size_t count) {
    unsigned char head[10];
    size_t size = 2;
    // The top bit marks a final fragment: every call writes a whole message.
    head[0] = 0x80 | opcode;
    // The shortest length form is chosen: 125 fits the second byte, while 300 is written as 126,
    // 1, 44.
    if (count < 126) {
        head[1] = (unsigned char)count;
    } else if (count <= 0xffff) {
        head[1] = 126;
        head[2] = (unsigned char)(count >> 8);
        head[3] = (unsigned char)count;
        size = 4;
    } else {
        head[1] = 127;
        for (int i = 0; i < 8; i++) head[2 + i] = (unsigned char)((uint64_t)count >> (56 - 8 * i));
        size = 10;
    }
    out.append((const char*)head, size);
    out.append(static_cast<const char*>(payload), count);
}

// The lead byte gives the sequence length, 0 for a stray continuation byte or an impossible lead.
// Each sequence is then copied whole or loses its first byte to a replacement character.
std::string WebSocketFrames::validUTF8(const char* text, size_t count) {
    const unsigned char* bytes = (const unsigned char*)text;
    std::string valid;
    valid.reserve(count);
    for (size_t i = 0; i < count;) {
        unsigned char c = bytes[i];
        size_t length = c < 0x80         ? 1
                        : (c >> 5) == 6  ? 2
                        : (c >> 4) == 14 ? 3
                        : (c >> 3) == 30 ? 4
                                         : 0;
        bool ok = length > 0 && i + length <= count;
        for (size_t k = 1; ok && k < length; k++) ok = (bytes[i + k] & 0xc0) == 0x80;
        if (ok && length > 1) {
            // The shift leaves just the payload bits of the lead byte: 0x1f, 0x0f or 0x07 for
            // lengths 2, 3 and 4. E2 82 AC thus becomes 0x20AC.
            uint32_t point = c & (0x7f >> length);
            for (size_t k = 1; k < length; k++) point = point << 6 | (bytes[i + k] & 0x3f);
            // Indexed by length, this rejects overlong forms: C0 80 decodes to 0, below the 0x80
            // that two bytes must reach.
            static const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
            ok = point >= smallest[length] && point <= 0x10ffff &&
                 !(point >= 0xd800 && point <= 0xdfff);
        }
        if (ok) {
            valid.append(text + i, length);
            i += length;
        } else {
            // Only one byte is skipped, so the next is judged afresh: E2 82 followed by A yields
            // two replacements and then A. Each replacement takes three bytes, so the result can
            // outgrow the reserve.
            valid.append("\xef\xbf\xbd");
            i++;
        }
    }
    return valid;
}

String WebSocketFrames::acceptKey(const String& key) {
    std::string text(key.cString(), (size_t)key.length());
    text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1((const unsigned char*)text.data(), text.size(), digest);
    // The 20 digest bytes make 28 base64 characters, plus the terminator that EVP_EncodeBlock
    // writes.
    char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    int length = EVP_EncodeBlock((unsigned char*)encoded, digest, SHA_DIGEST_LENGTH);
    return String(encoded, length);
}

bool WebSocketFrames::isValidKey(const String& key) {
    if (key.length() != 24 || !key.endsWith("==")) return false;
    unsigned char decoded[18];
    // EVP_DecodeBlock counts padding as zero bytes, so 24 characters yield 18 and not 16, and the
    // buffer must hold them all. Malformed base64 gives -1.
    return EVP_DecodeBlock(decoded, (const unsigned char*)key.cString(), 24) == 18;
}

// ---- the connection -------------------------------------------------------------

namespace {
bool allASCII(const char* text, size_t count) {
    for (size_t i = 0; i < count; i++)
        if ((unsigned char)text[i] >= 0x80) return false;
    return true;
}
}  // namespace

WebSocketInputStream::WebSocketInputStream(int descriptor, int capacity, WebSocket& connection)
    : InputStream(descriptor, capacity), connection_(connection) {}

int WebSocketInputStream::fill() {
    // Rewinds only when everything was read; otherwise new bytes go behind the unread ones.
    if (readPosition_ == fillCount_) readPosition_ = fillCount_ = 0;
    int n = connection_.fillInput(buffer_.get() + fillCount_, capacity_ - fillCount_);
    if (n > 0) fillCount_ += n;
    return n;
}

WebSocket::WebSocket(Socket& inner, const unsigned char* early, int earlyCount)
    : inner_(inner),
      frames_(kMaxFrameBytes, kMaxTextBytes),
      raw_(std::make_unique<unsigned char[]>(kRawSize)) {
    descriptor_ = inner.getDescriptor();
    peerName_ = inner.getPeerName();
    // Frames can arrive together with the upgrade request. Placed in raw_, they are parsed before
    // anything is received.
    if (early && earlyCount > 0) {
        rawEnd_ = std::min(earlyCount, kRawSize);
        std::memcpy(raw_.get(), early, (size_t)rawEnd_);
    }
    input_ = std::make_unique<WebSocketInputStream>(descriptor_, kInputSize, *this);
}

WebSocket::~WebSocket() {
    // Does nothing if a close frame has already gone out.
    sendClose(1000);
    input_.reset();
    // The inner socket closes the connection.
    descriptor_ = -1;
}

// Loops until there is payload to return, since control frames and bare heads give the caller
// nothing. ended_ is sticky: after the end, every later call returns 0 without touching the
// socket.
int WebSocket::fillInput(unsigned char* into, int room) {
    while (!ended_ && room > 0) {
        size_t consumed = 0, produced = 0;
        auto event = frames_.read(raw_.get() + rawStart_, (size_t)(rawEnd_ - rawStart_), consumed,
                                  into, (size_t)room, produced);
        rawStart_ += (int)consumed;
        if (event == WebSocketFrameReader::Event::kNeedBytes && rawStart_ == rawEnd_) {
            rawStart_ = rawEnd_ = 0;
            // Large payloads go straight into the reader's buffer and are unmasked there.
            size_t direct = std::min(frames_.directRoom(), (size_t)room);
            if (direct >= kDirectBytes) {
                // At most direct bytes are requested, so the receive cannot run into the next
                // frame's head. All n bytes are therefore payload, and one read in place consumes
                // and produces them all.
                int n = inner_.receive(into, (int)direct);
                if (n <= 0) break;
                frames_.read(into, (size_t)n, consumed, into, (size_t)n, produced);
                return (int)produced;
            }
            int n = inner_.receive(raw_.get(), kRawSize);
            if (n <= 0) break;
            rawEnd_ = n;
            continue;
        }
        switch (event) {
            case WebSocketFrameReader::Event::kData:
                return (int)produced;
            case WebSocketFrameReader::Event::kNeedBytes:
            case WebSocketFrameReader::Event::kPong:
                break;
            case WebSocketFrameReader::Event::kPing: {
                std::string frame;
                const std::string& payload = frames_.control();
                // The pong must carry the payload of its ping. The count of 0 is irrelevant, as
                // the result is not used.
                WebSocketFrames::append(frame, WebSocketFrameReader::kPong, payload.data(),
                                        payload.size());
                sendFrames(frame, 0);
                break;
            }
            case WebSocketFrameReader::Event::kClose: {
                int code = frames_.closeCode();
                serverLog.log(
                    3, TMP.append("WebSocket: closed by the client (").append(code).append(")"));
                // Echoes the client's code. kNoCode only stands for a missing code and must not
                // appear on the wire, so 1000 replaces it.
                sendClose(code == WebSocketFrameReader::kNoCode ? 1000 : code);
                ended_ = true;
                break;
            }
            case WebSocketFrameReader::Event::kFailed:
                serverLog.log(2, TMP.append("WebSocket: ")
                                     .append(frames_.failureText())
                                     .append(": connection closed (")
                                     .append(frames_.failure())
                                     .append(")"));
                sendClose(frames_.failure());
                ended_ = true;
                break;
        }
    }
    ended_ = true;
    return 0;
}

// Reports count, the caller's own bytes without frame heads, or 0 if the close frame is out or the
// write fell short.
int WebSocket::sendFrames(const std::string& frames, int count) {
    Guard guard(sendLock_);
    if (closeSent_) return 0;
    int sent = inner_.write(frames.data(), (int)frames.size());
    return sent == (int)frames.size() ? count : 0;
}

void WebSocket::sendClose(int code) {
    std::string frame;
    unsigned char payload[2] = {(unsigned char)(code >> 8), (unsigned char)code};
    WebSocketFrames::append(frame, WebSocketFrameReader::kClose, payload, 2);
    // Testing and setting closeSent_ under one lock lets just one close frame out, even when
    // reader and destructor both ask for it.
    Guard guard(sendLock_);
    if (closeSent_) return;
    closeSent_ = true;
    inner_.write(frame.data(), (int)frame.size());
}

// "a\n\nb" becomes three text frames, "a", an empty one and "b", while "ok\n" makes only one. A
// line split over two calls becomes two frames, so pass whole lines. All frames go out in a single
// write, which keeps a reply together.
int WebSocket::write(const void* bytes, int count) {
    const char* text = static_cast<const char*>(bytes);
    std::string frames;
    frames.reserve((size_t)count + 16);
    // One frame per line, without its line feed.
    for (int start = 0; start < count;) {
        const void* end = std::memchr(text + start, '\n', (size_t)(count - start));
        int stop = end ? (int)(static_cast<const char*>(end) - text) : count;
        size_t length = (size_t)(stop - start);
        if (allASCII(text + start, length)) {
            WebSocketFrames::append(frames, WebSocketFrameReader::kText, text + start, length);
        } else {
            std::string valid = WebSocketFrames::validUTF8(text + start, length);
            WebSocketFrames::append(frames, WebSocketFrameReader::kText, valid.data(),
                                    valid.size());
        }
        start = stop + 1;
    }
    return sendFrames(frames, count);
}

// Bytes pass unchanged in one binary frame; the extra 10 is the largest head.
int WebSocket::writeData(const void* bytes, int count) {
    std::string frame;
    frame.reserve((size_t)count + 10);
    WebSocketFrames::append(frame, WebSocketFrameReader::kBinary, bytes, (size_t)count);
    return sendFrames(frame, count);
}

int WebSocket::pending() {
    // Counts raw bytes still to be parsed, frame heads included, so a positive result does not
    // promise payload.
    return inner_.pending() + (rawEnd_ - rawStart_);
}

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/InputStream.h"
#include "base/Lock.h"
#include "base/String.h"
#include "net/Socket.h"

// The frames of RFC 6455 as the server side reads them: masked frames from the
// client, their payloads unmasked into the caller's buffer as they arrive, so
// that no frame needs to be held whole. Text messages become lines: a line feed
// is added where a message does not end with one.
class WebSocketFrameReader {
  public:
    enum Opcode : uint8_t {
        kContinuation = 0,
        kText = 1,
        kBinary = 2,
        kClose = 8,
        kPing = 9,
        kPong = 10
    };
    // Close codes the reader fails with.
    static constexpr int kProtocolError = 1002;
    static constexpr int kTooBig = 1009;
    static constexpr int kNoCode = 1005;

    // What one call of read made of the bytes.
    enum class Event { kNeedBytes, kData, kPing, kPong, kClose, kFailed };

    // maxFrame: largest payload of one frame; maxText: largest text message.
    WebSocketFrameReader(uint64_t maxFrame, uint64_t maxText);

    // Takes bytes from [in, in + count) and advances consumed. kData: payload
    // bytes were written to out (at most room, produced of them); kPing,
    // kPong, kClose: a control frame is complete (control()); kFailed: the
    // client broke the protocol (failure(), failureText()); kNeedBytes: all
    // given bytes are taken and more are needed. room must be at least 1.
    Event read(const unsigned char* in, size_t count, size_t& consumed, unsigned char* out,
               size_t room, size_t& produced);

    const std::string& control() const { return control_; }
    // The code of a close frame (kNoCode without one).
    int closeCode() const;
    int failure() const { return failure_; }
    const char* failureText() const { return failureText_; }
    // Payload bytes of the current data frame that may be read straight into
    // the output and unmasked there (read with in == out); 0 outside one.
    size_t directRoom() const;

  private:
    Event fail(int code, const char* text);
    // Parses a frame head from head_; false when it is not complete yet.
    bool parseHead(Event& event);
    void unmask(const unsigned char* in, unsigned char* out, size_t count);

    uint64_t maxFrame_;
    uint64_t maxText_;
    unsigned char head_[14];
    size_t headFill_ = 0;
    bool inFrame_ = false;
    bool fin_ = false;
    uint8_t opcode_ = 0;
    uint8_t messageOpcode_ = 0;  // text or binary of the message being read; 0 between
    uint64_t left_ = 0;          // payload bytes of the current frame still to come
    uint64_t textBytes_ = 0;     // bytes of the current text message
    bool lastWasLineFeed_ = false;
    bool lineFeedOwed_ = false;  // a finished text message still needs its line feed
    unsigned char mask_[4] = {};
    size_t maskAt_ = 0;
    std::string control_;
    int failure_ = 0;
    const char* failureText_ = "";
};

// The server's frames: one unmasked frame, head and payload in one buffer.
namespace WebSocketFrames {
void append(std::string& out, uint8_t opcode, const void* payload, size_t count);
// Text frames must carry UTF-8: a byte that is not part of a valid sequence is
// sent as U+FFFD, as a browser would otherwise drop the connection.
std::string validUTF8(const char* text, size_t count);
// Sec-WebSocket-Accept for a Sec-WebSocket-Key.
String acceptKey(const String& key);
// A Sec-WebSocket-Key: base64 of 16 bytes.
bool isValidKey(const String& key);
}  // namespace WebSocketFrames

class WebSocket;

// The client protocol's input over a WebSocket: command lines from text
// frames, upload bytes from binary frames.
class WebSocketInputStream final : public InputStream {
  public:
    WebSocketInputStream(int descriptor, int capacity, WebSocket& connection);
    // 0 once the client closed, broke the protocol or hung up.
    int fill() override;

  private:
    WebSocket& connection_;
};

// The client protocol over a WebSocket on an accepted plain or TLS socket,
// after the upgrade: Server runs on it as on any Socket. Reply lines go out as
// text frames, data as binary frames; pings are answered while reading, also
// within an upload. The inner socket stays its owner's and closes the
// connection; this one only sends its close frame.
class WebSocket final : public Socket {
  public:
    static constexpr uint64_t kMaxFrameBytes = 16 << 20;
    static constexpr uint64_t kMaxTextBytes = 64 << 10;
    static constexpr int kInputSize = 64 << 10;
    static constexpr int kRawSize = 64 << 10;
    // Payload at least this long skips the frame buffer.
    static constexpr size_t kDirectBytes = 16 << 10;

    // early: bytes that arrived with the upgrade request.
    WebSocket(Socket& inner, const unsigned char* early = nullptr, int earlyCount = 0);
    ~WebSocket() override;

    using Socket::write;
    int write(const void* bytes, int count) override;
    int writeData(const void* bytes, int count) override;
    int pending() override;

    // Fills into with what the client sent; 0 at the end (see
    // WebSocketInputStream::fill).
    int fillInput(unsigned char* into, int room);

  private:
    int sendFrames(const std::string& frames, int count);
    void sendClose(int code);

    Socket& inner_;
    WebSocketFrameReader frames_;
    std::unique_ptr<unsigned char[]> raw_;
    int rawStart_ = 0;
    int rawEnd_ = 0;
    bool ended_ = false;
    Mutex sendLock_;  // frames from the reader (pong, close) and from reply senders
    bool closeSent_ = false;
};

#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "base/InputStream.h"
#include "process/Process.h"

// Format data of an MP3 file, estimated from its first frame header.
struct MP3Info {
    int channels = 0;
    int sampleRate = 0;  // Hz, -1 for the reserved value
    int bytesPerSecond = 0;
    int64_t fileSize = 0;
    int64_t skipped = 0;  // bytes before the first frame header
    int version = 0;      // MPEG 1 or 2
    int layer = 0;        // 1 to 3
    int bitRate = 0;      // kbit/s; a free-format frame counts 1
    int playSeconds() const;
};

struct OggInfo {
    int channels = 0;
    int sampleRate = 0;
    int64_t fileSize = 0;
    int64_t scanPosition = 0;  // where the search for the last page began
    int64_t lastGranule = 0;   // samples per channel
    int vorbisVersion = 0;
    int playSeconds() const;
};

struct WAVInfo {
    int formatTag = 0;
    int channels = 0;
    int sampleRate = 0;
    int byteRate = 0;
    int blockAlign = 0;
    int64_t dataSize = 0;
    int playSeconds() const;
};

// Converts an uploaded audio track to CD audio while it arrives: the upload
// bytes are piped through a decoder that writes raw little-endian 16-bit
// stereo samples at 44100 Hz, and its output comes back in blocks for the
// track file. Both pipe ends are used without blocking, at most 4096 bytes in
// flight each way, all waiting in the one waitIO of the decoder.
//
// Use per track:
//     converter = AudioToWAV::forKind("mp3");        // decoder started
//     per upload piece: setInput(stream); addInput(length);
//         while ((n = nextBlock(&block)) > 0) append n bytes of block to the track file;
//     at the end: endInput();
//         while ((n = nextBlock(&block)) > 0) append them;
//         writeWAVHeader(trackFile);                 // the 44 bytes at offset 0
// The first block begins with 44 placeholder bytes that the header replaces.
// After an exception, nextBlock until 0 drains what the decoder still gives.
class AudioToWAV {
  public:
    static constexpr int kBufferSize = 4096;
    static constexpr int kHeaderSize = 44;

    explicit AudioToWAV(InputStream* input = nullptr);
    virtual ~AudioToWAV();
    AudioToWAV(const AudioToWAV&) = delete;
    AudioToWAV& operator=(const AudioToWAV&) = delete;

    // The converter for a track kind ("wav", "mp3", "ogg", any letter case)
    // with its decoder started; null for any other kind.
    static std::unique_ptr<AudioToWAV> forKind(const char* kind, InputStream* input = nullptr);

    // Takes the decoder over, logs its command and starts it without working
    // directory, standard error apart from the samples.
    void startDecoder(std::unique_ptr<Process> decoder);
    Process* decoder() const { return decoder_.get(); }

    void setInput(InputStream* input) { input_ = input; }
    // The client announced length more bytes of the track.
    void addInput(int64_t length) { bytesToRead_ += length; }
    // The track is complete.
    void endInput();

    // The next block of converted output: kBufferSize bytes when the buffer is
    // full; 0 when the announced bytes are all fed; at the end of the decoder's
    // output the rest (possibly 0). Throws "unexpected end of inStream" and,
    // when the decoder ends while bytes are still due (they are skipped on the
    // stream first), "unexpected end of converter".
    int nextBlock(const unsigned char** block);

    int64_t decodedBytes() const { return decodedBytes_; }

    // The 44-byte header for the current data size, at the start of the file.
    void writeWAVHeader(FILE* file) const;
    static void makeWAVHeader(int64_t dataSize, unsigned char header[kHeaderSize]);

    // Probes of audio files on the server; they throw "Cannot open " + path and
    // the format's own message.
    static MP3Info readMP3Info(const char* path);
    static OggInfo readOggInfo(const char* path);
    static WAVInfo readWAVInfo(const char* path);
    // Four bytes, little-endian; end of file throws "Unexpected end of input stream".
    static int32_t readInt32LE(FILE* file);

  private:
    enum State { inputOpen = 0, inputEnded = 1, decoderInputClosed = 2, decoderOutputEnded = 3 };

    void readDecoder();
    void feedDecoder();
    void refillInput();
    void skipInput();

    InputStream* input_;
    std::unique_ptr<Process> decoder_;
    int64_t bytesToRead_ = 0;
    int inputPosition_ = 0;
    int inputFill_ = 0;
    int outputFill_ = kHeaderSize;
    int64_t decodedBytes_ = 0;
    unsigned char inputBuffer_[kBufferSize] = {};
    unsigned char outputBuffer_[kBufferSize] = {};
    State state_ = inputOpen;
};

// sox: a WAV file in any sample format.
class WAVToWAV : public AudioToWAV {
  public:
    explicit WAVToWAV(InputStream* input = nullptr);
};

// The configured mpg123 with mpg123Args.
class MP3ToWAV : public AudioToWAV {
  public:
    explicit MP3ToWAV(InputStream* input = nullptr);
};

// ogg123 writing raw samples to standard output.
class OggToWAV : public AudioToWAV {
  public:
    explicit OggToWAV(InputStream* input = nullptr);
};

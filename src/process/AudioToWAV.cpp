/*
 * Converts audio from a stream to raw samples through an external decoder process, and reads
 * format details from MP3, Ogg and WAV files. Each subclass starts its decoder in its constructor;
 * nextBlock then moves data both ways, taking input through feedDecoder and output through
 * readDecoder. state_ moves forward only, from open input over ended input and closed decoder
 * input to ended output, while bytesToRead_ counts what is still to be taken from the stream. The
 * WAV header can be written only after decoding, as its sizes come from decodedBytes_.
 */
#include "process/AudioToWAV.h"
#include "base/Files.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/Exception.h"
#include "process/ProcessSettings.h"

namespace {

// EINTR counts as temporary too: the caller tries again in the next round instead of taking it for
// the end of the pipe.
bool wouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// Writes the low size bytes, lowest first: 44100 (0xAC44) in four bytes is 44 AC 00 00.
void putLE(unsigned char* at, uint32_t value, int size) {
    for (int i = 0; i < size; i++) at[i] = (unsigned char)(value >> (8 * i));
}

// Starts at the highest byte so that each shift makes room for the next lower one. size may be at
// most 4.
uint32_t getLE(const unsigned char* at, int size) {
    uint32_t value = 0;
    for (int i = size - 1; i >= 0; i--) value = value << 8 | at[i];
    return value;
}

File openForReading(const char* path) {
    // The "e" sets close-on-exec, so a decoder process started meanwhile does not inherit the
    // file.
    File file(std::fopen(path, "rbe"));
    if (!file) throw Exception(TMP.append("Cannot open ").append(path));
    return file;
}

int64_t fileSize(const char* path) {
    struct stat status {};
    return ::stat(path, &status) == 0 ? (int64_t)status.st_size : 0;
}

// kbit/s by bit-rate index 1..14: MPEG 1 layers 1, 2, 3; MPEG 2 layer 1, layers 2 and 3.
constexpr int kBitRates[4][15] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
};
constexpr int kBitRatesMPEG2Layer23[15] = {0,  8,  16, 24,  32,  40,  48, 56,
                                           64, 80, 96, 112, 128, 144, 160};
// Rows are MPEG versions 1 and 2; the reserved fourth index gives -1.
constexpr int kSampleRates[2][4] = {{44100, 48000, 32000, -1}, {22050, 24000, 16000, -1}};

// index must be below 15, the length of the rows; readMP3Info rejects 15 before calling. Version
// 1, layer 3, index 9 gives 128.
int bitRate(int version, int layer, int index) {
    if (index == 0) return 1;  // free format
    if (version == 1) return kBitRates[layer - 1][index];
    return layer == 1 ? kBitRates[3][index] : kBitRatesMPEG2Layer23[index];
}

}  // namespace

// Assumes the first frame's bit rate for the whole file: 4800000 bytes at 16000 per second are 300
// seconds.
int MP3Info::playSeconds() const {
    return bytesPerSecond > 0 ? (int)(fileSize / bytesPerSecond) : 0;
}

// The granule position counts samples, so 13230000 at 44100 Hz are 300 seconds.
int OggInfo::playSeconds() const {
    return sampleRate > 0 ? (int)(lastGranule / sampleRate) : 0;
}

int WAVInfo::playSeconds() const {
    return byteRate > 0 ? (int)(dataSize / byteRate) : 0;
}

AudioToWAV::AudioToWAV(InputStream* input) : input_(input) {}

AudioToWAV::~AudioToWAV() {
    if (decoder_) decoder_->stop();
}

// Case is ignored, and an unknown kind gives null, which the caller must check. The decoder
// process is already started when the object is returned.
std::unique_ptr<AudioToWAV> AudioToWAV::forKind(const char* kind, InputStream* input) {
    if (strcasecmp(kind, "wav") == 0) return std::make_unique<WAVToWAV>(input);
    if (strcasecmp(kind, "mp3") == 0) return std::make_unique<MP3ToWAV>(input);
    if (strcasecmp(kind, "ogg") == 0) return std::make_unique<OggToWAV>(input);
    return nullptr;
}

void AudioToWAV::startDecoder(std::unique_ptr<Process> decoder) {
    decoder_ = std::move(decoder);
    decoder_->logCommand();
    decoder_->start(nullptr, true);
}

void AudioToWAV::endInput() {
    // Only an open input can end; a late call must not set state_ back after the decoder's side
    // was closed.
    if (state_ == inputOpen) state_ = inputEnded;
}

// Returns kBufferSize for a full block, and 0 while the input is open and all announced bytes have
// left the stream. Once the output has ended it returns the remainder, which may be 0 as well. The
// block points into outputBuffer_ and is valid until the next call.
int AudioToWAV::nextBlock(const unsigned char** block) {
    if (!decoder_) throw Exception("AudioToWAV::nextBlock: no decoder");
    *block = outputBuffer_;
    for (;;) {
        decoder_->waitIO();
        // Output is drained before input is fed: a decoder stuck on a full output pipe would take
        // no input either.
        readDecoder();
        if (state_ == decoderOutputEnded) {
            // The end is regular only if the decoder was given every byte. An early exit throws,
            // after the rest of the track has been read off the stream.
            if (bytesToRead_ == 0 && inputPosition_ == inputFill_) {
                int count = outputFill_;
                outputFill_ = 0;
                return count;
            }
            // What the decoder did not take is dropped, so that draining ends.
            inputPosition_ = inputFill_;
            skipInput();
            throw Exception("unexpected end of converter");
        }
        if (outputFill_ == kBufferSize) {
            outputFill_ = 0;
            return kBufferSize;
        }
        if (bytesToRead_ == 0) {
            // Partial output stays in outputBuffer_ for a later call, and bytes already read may
            // still wait in inputBuffer_.
            if (state_ == inputOpen) return 0;
            if (state_ == inputEnded && inputPosition_ == inputFill_) {
                // The decoder needs to see the end of its input to flush its last samples. This
                // must wait until inputBuffer_ is written out.
                decoder_->closeInput();
                state_ = decoderInputClosed;
            }
        }
        if (state_ != decoderInputClosed) feedDecoder();
    }
}

void AudioToWAV::readDecoder() {
    if (outputFill_ == kBufferSize) return;
    ssize_t count = decoder_->readOutput(outputBuffer_ + outputFill_, kBufferSize - outputFill_);
    if (count > 0) {
        outputFill_ += (int)count;
        decodedBytes_ += count;
    } else if (count == 0 || !wouldBlock(errno)) {
        state_ = decoderOutputEnded;
    }
}

void AudioToWAV::feedDecoder() {
    // Refills only an empty buffer, so unwritten bytes are never overwritten. nextBlock gets here
    // with an empty buffer only while bytesToRead_ is above 0, which refillInput relies on.
    if (inputPosition_ == inputFill_) refillInput();
    ssize_t count =
        decoder_->writeInput(inputBuffer_ + inputPosition_, inputFill_ - inputPosition_);
    if (count > 0) {
        // A write may take only part of the buffer; the rest follows in later rounds.
        inputPosition_ += (int)count;
    } else if (count < 0 && !wouldBlock(errno)) {
        // The decoder takes no more input; the end of its output decides.
        decoder_->closeInput();
        // The failed write leaves inputPosition_ short of inputFill_, so nextBlock throws when the
        // output ends.
        state_ = decoderInputClosed;
    }
}

// One read of the stream: a byte (waiting for it), then whatever is buffered.
void AudioToWAV::refillInput() {
    int wanted = (int)std::min<int64_t>(bytesToRead_, kBufferSize);
    int first = input_ ? input_->read() : -1;
    if (first < 0) {
        // Cleared so that a later skipInput does not read on from an ended stream.
        bytesToRead_ = 0;
        throw Exception("unexpected end of inStream");
    }
    inputBuffer_[0] = (unsigned char)first;
    int count = 1;
    // Stops at what is already buffered instead of waiting for a full block, so a slow client's
    // bytes reach the decoder as they come.
    while (count < wanted && input_->available() > 0)
        inputBuffer_[count++] = (unsigned char)input_->read();
    bytesToRead_ -= count;
    inputPosition_ = 0;
    inputFill_ = count;
}

// Keeps the client stream in step when the track cannot take its bytes.
void AudioToWAV::skipInput() {
    while (bytesToRead_ > 0 && input_ && input_->read() >= 0) bytesToRead_--;
    // Also settles the count when the stream ended before all bytes were skipped.
    bytesToRead_ = 0;
}

// Describes 16-bit stereo at 44100 Hz, hence 4 bytes per sample frame and 176400 per second. The
// RIFF size covers the 36 header bytes after its own field plus the data: 176400 data bytes give
// 176436.
void AudioToWAV::makeWAVHeader(int64_t dataSize, unsigned char header[kHeaderSize]) {
    uint32_t size = (uint32_t)dataSize;
    std::memcpy(header, "RIFF", 4);
    putLE(header + 4, size + 36, 4);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    putLE(header + 16, 16, 4);
    putLE(header + 20, 1, 2);  // PCM
    putLE(header + 22, 2, 2);
    putLE(header + 24, 44100, 4);
    putLE(header + 28, 176400, 4);
    putLE(header + 32, 4, 2);
    putLE(header + 34, 16, 2);
    std::memcpy(header + 36, "data", 4);
    putLE(header + 40, size, 4);
}

// Call it after decoding, when decodedBytes_ is complete. It overwrites the first kHeaderSize
// bytes, so the samples must start behind them. The flush makes a write error show up here.
void AudioToWAV::writeWAVHeader(FILE* file) const {
    unsigned char header[kHeaderSize];
    makeWAVHeader(decodedBytes_, header);
    if (std::fseek(file, 0, SEEK_SET) != 0 ||
        std::fwrite(header, 1, kHeaderSize, file) != kHeaderSize || std::fflush(file) != 0)
        throw Exception("AudioToWAV::writeWAVHeader: %s", std::strerror(errno));
}

int32_t AudioToWAV::readInt32LE(FILE* file) {
    unsigned char bytes[4];
    for (unsigned char& byte : bytes) {
        int c = std::getc(file);
        if (c == EOF) throw Exception("Unexpected end of input stream");
        byte = (unsigned char)c;
    }
    return (int32_t)getLE(bytes, 4);
}

// Looks for the first plausible frame header and counts the bytes before it in skipped, so leading
// tags do no harm. Reaching the end of the file without one throws.
MP3Info AudioToWAV::readMP3Info(const char* path) {
    File file = openForReading(path);
    FILE* in = file.get();
    MP3Info info;
    auto next = [in] {
        int c = std::getc(in);
        if (c == EOF) throw Exception("is not a MP3");
        return c;
    };
    for (;;) {
        if (next() != 0xFF) {
            info.skipped++;
            continue;
        }
        int b1 = next();
        int layerBits = (b1 >> 1) & 3;
        // A reserved layer is no frame header either.
        if (b1 < 0xF0 || layerBits == 0) {
            info.skipped += 2;
            continue;
        }
        int b2 = next();
        // Bit-rate index 15 is invalid and would also read past the ends of the tables.
        if (b2 >= 0xF0) {
            info.skipped += 3;
            continue;
        }
        // Bytes FF FB 90 give version 1, layer 3 (layer bits 01), 128 kbit/s and 44100 Hz.
        info.version = (b1 & 0x08) ? 1 : 2;
        info.layer = 4 - layerBits;
        info.bitRate = bitRate(info.version, info.layer, b2 >> 4);
        info.sampleRate = kSampleRates[info.version - 1][(b2 >> 2) & 3];
        int b3 = next();
        // Both top bits set mean mono; the other three modes have two channels.
        info.channels = (b3 & 0xC0) == 0xC0 ? 1 : 2;
        break;
    }
    info.fileSize = fileSize(path);
    // 1000 bits over 8 make 125 bytes per kbit: 128 becomes 16000.
    info.bytesPerSecond = info.bitRate * 125;
    return info;
}

OggInfo AudioToWAV::readOggInfo(const char* path) {
    OggInfo info;
    info.fileSize = fileSize(path);
    File file = openForReading(path);
    FILE* in = file.get();

    static constexpr char kIdentification[] = "\x01vorbis";
    // A mismatch can restart only at 0x01, since that byte occurs nowhere else in the pattern; no
    // byte has to be read twice.
    for (int matched = 0; matched < 7;) {
        int c = std::getc(in);
        if (c == EOF) throw Exception("no Vorbis identification header");
        if (c == (unsigned char)kIdentification[matched])
            matched++;
        else
            matched = c == 0x01 ? 1 : 0;
    }
    // Version, channels and sample rate directly follow the signature, so these reads must keep
    // their order.
    info.vorbisVersion = readInt32LE(in);
    if (info.vorbisVersion > 0)
        throw Exception(TMP.append("unknown vorbis_version ").append(info.vorbisVersion));
    int channels = std::getc(in);
    if (channels == EOF) throw Exception("Unexpected end of input stream");
    info.channels = channels;
    info.sampleRate = readInt32LE(in);

    // The last pages are near the end; a shorter file is scanned from here.
    std::fseek(in, -16384, SEEK_END);
    info.scanPosition = std::ftell(in);

    // Page header: "OggS", version 0, header type, 64-bit granule position.
    static constexpr size_t kPageStart = 14;
    std::vector<unsigned char> window;
    unsigned char chunk[16384];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0) {
        window.insert(window.end(), chunk, chunk + got);
        size_t at = 0;
        for (; at + kPageStart <= window.size(); at++) {
            const unsigned char* page = window.data() + at;
            if (std::memcmp(page, "OggS", 4) != 0 || page[4] != 0) continue;
            if ((page[5] & 0x06) == 0) continue;  // neither first nor last page
            // Stored low word first, at offsets 6 and 10. Later matches overwrite earlier ones, so
            // the last page found decides.
            info.lastGranule = (int64_t)((uint64_t)getLE(page + 10, 4) << 32 | getLE(page + 6, 4));
        }
        // Drops only positions already tested. Up to 13 bytes stay, so a page header split between
        // two chunks is still found.
        window.erase(window.begin(), window.begin() + (std::ptrdiff_t)at);
    }
    return info;
}

// Reads the fields at the same fixed offsets that makeWAVHeader writes. The data size is the
// header's claim, not measured from the file.
WAVInfo AudioToWAV::readWAVInfo(const char* path) {
    File file = openForReading(path);
    unsigned char header[kHeaderSize];
    size_t got = std::fread(header, 1, kHeaderSize, file.get());
    if (got < kHeaderSize || std::memcmp(header, "RIFF", 4) != 0 ||
        std::memcmp(header + 8, "WAVE", 4) != 0)
        throw Exception("is not a WAV");
    WAVInfo info;
    info.formatTag = (int)getLE(header + 20, 2);
    if (info.formatTag != 1) throw Exception("has an invalid format");
    info.channels = (int)getLE(header + 22, 2);
    info.sampleRate = (int)getLE(header + 24, 4);
    info.byteRate = (int)getLE(header + 28, 4);
    info.blockAlign = (int)getLE(header + 32, 2);
    info.dataSize = getLE(header + 40, 4);
    return info;
}

// Sox reads the WAV from its standard input and writes headerless samples to its standard output,
// in the format makeWAVHeader describes.
WAVToWAV::WAVToWAV(InputStream* input) : AudioToWAV(input) {
    auto sox = std::make_unique<Process>(ProcessSettings::current()->soxPath.cString());
    // 16-bit signed samples: "-b 16" is today's form of "-w", and an 8-bit
    // (unsigned) source would otherwise keep its encoding.
    for (const char* argument : {"-t", ".wav", "-", "-t", ".raw", "-r", "44100", "-b", "16", "-e",
                                 "signed-integer", "-c", "2", "-"})
        sox->addArg(String(argument));
    startDecoder(std::move(sox));
}

MP3ToWAV::MP3ToWAV(InputStream* input) : AudioToWAV(input) {
    // Holding one settings object takes the path and the arguments from the same state, even if
    // the current settings are replaced meanwhile.
    std::shared_ptr<const ProcessSettings> settings = ProcessSettings::current();
    auto mpg123 = std::make_unique<Process>(settings->mpg123Path.cString());
    mpg123->addArgs(settings->mpg123Args);
    startDecoder(std::move(mpg123));
}

OggToWAV::OggToWAV(InputStream* input) : AudioToWAV(input) {
    auto ogg123 = std::make_unique<Process>(ProcessSettings::current()->ogg123Path.cString());
    // "-f -" belongs to the raw device before it and sends the samples to standard output; the
    // last "-" reads standard input.
    for (const char* argument : {"-d", "raw", "-f", "-", "-q", "-"})
        ogg123->addArg(String(argument));
    startDecoder(std::move(ogg123));
}

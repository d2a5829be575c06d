/*
 * Checks the conversion of uploaded audio to CD tracks and the probes that read the headers of
 * MP3, Ogg and WAV files. For a conversion, Upload plays the client on a thread of its own, a
 * converter takes given numbers of bytes from its stream and passes them through a decoder
 * process, and storeTrack writes the resulting blocks to a file with the header last. Each upload
 * ends with an extra command line, which shows afterwards whether the converter took exactly its
 * own bytes. Test files are made with sox, lame and oggenc.
 */
#include "process/AudioToWAV.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ProcessTestSupport.h"
#include "base/Exception.h"
#include "config/Config.h"
#include "support/TempDir.h"

// POSIX leaves this declaration to the program; it passes the test's own environment to the tools.
extern char** environ;

namespace {

// The status stays -1 when the program could not be started or did not exit normally.
struct ToolRun {
    int status = -1;
    std::string output;
};

// Runs a program (searched on PATH) with its standard output captured.
ToolRun runTool(const std::vector<std::string>& args) {
    int ends[2];
    if (pipe(ends) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These actions run in the child: standard output goes to the pipe, error messages are
    // dropped, and the reading end is closed.
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, ends[0]);
    std::vector<char*> argv;
    // The pointers refer to the strings of args, which outlive the call; the cast is needed only
    // for the signature of posix_spawnp.
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While this process held the writing end open, the loop below would never see the end of the
    // output.
    close(ends[1]);
    ToolRun run;
    char buffer[4096];
    // Read before waiting: a child with more output than the pipe holds would otherwise block and
    // never exit.
    for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) run.output.append(buffer, n);
    close(ends[0]);
    int status = 0;
    if (spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    return run;
}

// Runs a tool that makes a test file; the test stops when it fails.
void make(const std::vector<std::string>& args) {
    ToolRun run = runTool(args);
    ASSERT_EQ(run.status, 0) << args[0] << " failed";
}

std::string randomBytes(size_t count, unsigned seed) {
    // A fixed seed gives the same bytes on every run.
    std::mt19937 generator(seed);
    std::string bytes(count, 0);
    for (char& byte : bytes) byte = (char)(generator() & 0xff);
    return bytes;
}

uint32_t le32(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    // Goes from the highest byte down: the bytes 04 94 04 00 give 0x00049404 = 300036.
    for (int i = 3; i >= 0; i--) value = value << 8 | (unsigned char)bytes[at + i];
    return value;
}

// The client side of an upload: the bytes arrive over a socket in uneven
// writes, followed by the next command line.
class Upload {
  public:
    // The appended line is what nextLine() should find once the converter has taken the data.
    explicit Upload(std::string bytes) : bytes_(std::move(bytes) + "NEXT\n") {
        socketpair(AF_UNIX, SOCK_STREAM, 0, ends_);
        writer_ = std::thread([this] {
            size_t sent = 0, piece = 1;
            while (sent < bytes_.size()) {
                // A piece may be sent only in part, so the position moves by what was really
                // taken. With MSG_NOSIGNAL a closed reader ends the loop through an error instead
                // of a signal.
                ssize_t n = send(ends_[1], bytes_.data() + sent,
                                 std::min(piece, bytes_.size() - sent), MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += n;
                // Gives pieces of 1, 8, 57, 400, 2801, 19608, 17191 bytes and so on, between 1 and
                // 20011, so that reads on the other side rarely fall on even borders.
                piece = piece * 7 % 20011 + 1;
            }
            // Lets the reader see the end of the stream after the last byte.
            close(ends_[1]);
        });
        stream_ = std::make_unique<InputStream>(ends_[0], 16384);
    }
    ~Upload() {
        // The reading end is closed before the join: if the converter left data behind, the writer
        // may be blocked in send, and only this makes it fail and finish.
        stream_.reset();
        close(ends_[0]);
        writer_.join();
    }
    InputStream* stream() { return stream_.get(); }
    std::string nextLine() {
        char line[64];
        return stream_->readLine(line, sizeof line) ? line : "<end>";
    }

  private:
    std::string bytes_;
    int ends_[2] = {-1, -1};
    std::thread writer_;
    std::unique_ptr<InputStream> stream_;
};

// What a session does with a converter: each piece appended to the track file
// as it is converted (a failing piece drains the converter and reports), then
// the rest and the header.
struct Stored {
    std::string error;            // messages of the exceptions, joined by " / "
    std::vector<int> blockSizes;  // every non-zero block, in order
};

Stored storeTrack(AudioToWAV& converter, InputStream* stream, const std::string& track,
                  const std::vector<int64_t>& pieces) {
    Stored stored;
    const unsigned char* block = nullptr;
    // One step of the session: open the track, start the step with before(), then store blocks
    // until nextBlock returns 0. It returns the file still open for the caller, or null after an
    // exception, when the file is closed and the message recorded.
    auto attempt = [&](const char* mode, const std::function<void()>& before) {
        FILE* file = fopen(track.c_str(), mode);
        // Needed for mode "r+b", which starts at the front of the file.
        fseek(file, 0, SEEK_END);
        try {
            before();
            for (int n; (n = converter.nextBlock(&block)) > 0;) {
                fwrite(block, 1, n, file);
                stored.blockSizes.push_back(n);
            }
            return file;
        } catch (const Exception& e) {
            fclose(file);
            // Messages are joined in order, so a test can compare the whole course of failures
            // with one string.
            stored.error += (stored.error.empty() ? "" : " / ") + std::string(e.message.cString());
            // The drain after a failure must end by itself.
            try {
                while (converter.nextBlock(&block) > 0) {
                }
            } catch (const Exception& again) {
                stored.error += std::string(" / drain: ") + again.message.cString();
            }
            return (FILE*)nullptr;
        }
    };
    // The stream is set again for every piece, as each belongs to a new command of the client. A
    // piece that fails does not keep the next from being tried.
    for (int64_t piece : pieces) {
        FILE* file = attempt("ab", [&] {
            converter.setInput(stream);
            converter.addInput(piece);
        });
        if (file) fclose(file);
    }
    // The file is opened with "r+b" and not "ab", because in append mode the header would land at
    // the end. It is written last, when the size of the data is known.
    if (FILE* file = attempt("r+b", [&] { converter.endInput(); })) {
        converter.writeWAVHeader(file);
        fclose(file);
    }
    return stored;
}

class AudioToWAVTest : public testing::Test {
  protected:
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }  // the daemon's handler only logs it

    std::string path(const std::string& name) const { return dir / name; }
    // A sine tone made by sox.
    std::string tone(const std::string& name, const std::string& rate, const std::string& channels,
                     const std::string& length) {
        make({"sox", "-r", rate, "-n", "-c", channels, "-b", "16", path(name), "synth", length,
              "sine", "440"});
        return path(name);
    }

    TempDir dir;
};

}  // namespace

TEST_F(AudioToWAVTest, PumpPassesEveryByteInOrderAcrossPiecesAndWritesTheHeaderLast) {
    const std::string data = randomBytes(300000, 1);
    Upload upload(data);
    AudioToWAV converter(nullptr);
    // cat returns its input unchanged, so a lost, doubled or misplaced byte shows in the track.
    converter.startDecoder(std::make_unique<Process>("/bin/cat"));
    std::string track = path("track001.wav");

    // The pieces add up to 300000 and include a single byte, an empty piece and ones larger than a
    // block.
    Stored stored =
        storeTrack(converter, upload.stream(), track, {1, 4095, 70000, 0, 200000, 25904});
    ASSERT_EQ(stored.error, "");
    EXPECT_EQ(upload.nextLine(), "NEXT");
    EXPECT_EQ(converter.decodedBytes(), 300000);
    // Every block but the last must be full, even where one piece ends and the next begins.
    for (size_t i = 0; i + 1 < stored.blockSizes.size(); i++)
        ASSERT_EQ(stored.blockSizes[i], AudioToWAV::kBufferSize) << "block " << i;

    // Sizes are little-endian: 0x00049404 = 300036 is the data plus 36 header bytes, and
    // 0x000493e0 = 300000 the data alone. Between them stand PCM, 2 channels, 44100 Hz, 176400
    // bytes a second, 4 bytes per frame and 16 bits.
    const unsigned char header[] = {'R', 'I', 'F',  'F',  0x04, 0x94, 0x04, 0x00, 'W',  'A',  'V',
                                    'E', 'f', 'm',  't',  ' ',  16,   0,    0,    0,    1,    0,
                                    2,   0,   0x44, 0xac, 0,    0,    0x10, 0xb1, 2,    0,    4,
                                    0,   16,  0,    'd',  'a',  't',  'a',  0xe0, 0x93, 0x04, 0};
    EXPECT_EQ(dir.read("track001.wav"), std::string((const char*)header, sizeof header) + data);
}

TEST_F(AudioToWAVTest, ClientStreamEndingEarlyIsReportedAndTheDrainEnds) {
    Upload upload(randomBytes(5000, 2));
    AudioToWAV converter(nullptr);
    converter.startDecoder(std::make_unique<Process>("/bin/cat"));
    // 5005 bytes come: the data and the next line.
    Stored stored = storeTrack(converter, upload.stream(), path("track001.wav"), {10000});
    // A single message: neither the drain after the failure nor the final endInput() raised
    // another.
    EXPECT_EQ(stored.error, "unexpected end of inStream");
}

// A track converted by the real decoder is CD audio with a true header.
TEST_F(AudioToWAVTest, ConvertedTracksAreCDAudio) {
    struct Case {
        const char* kind;
        std::function<std::string()> source;  // makes the uploaded file
        int64_t dataSize;                     // -1: about one second
        bool nearSilence;                     // every sample small
    };
    const Case cases[] = {
        // 44 + 999956 bytes, the header's sizes pass through unchanged
        {"wav", [&] { return tone("cd.wav", "44100", "2", "249989s"); }, 999956, false},
        {"WAV",
         [&] {
             // One second of silence in unsigned 8-bit mono, with dithering off. Converted to
             // 44100 Hz, 16 bits and stereo it takes 44100 * 4 = 176400 bytes.
             make({"sox", "-D", "-n", "-r", "22050", "-c", "1", "-b", "8", "-e", "unsigned-integer",
                   path("u8.wav"), "trim", "0", "1"});
             return path("u8.wav");
         },
         176400, true},
        {"mp3",
         [&] {
             make(
                 {"lame", "--quiet", "-b", "128", tone("a.wav", "44100", "2", "1"), path("a.mp3")});
             return path("a.mp3");
         },
         -1, false},
        {"mp3",
         [&] {
             make({"lame", "--quiet", "-m", "m", "-b", "64", tone("m.wav", "22050", "1", "1"),
                   path("m.mp3")});
             return path("m.mp3");
         },
         -1, false},
        {"Ogg",
         [&] {
             make({"oggenc", "-Q", "-o", path("a.ogg"), tone("a.wav", "44100", "2", "1")});
             return path("a.ogg");
         },
         176400, false},
    };
    for (const Case& c : cases) {
        std::string source = c.source();
        SCOPED_TRACE(source);
        std::string bytes = readFile(source);
        ASSERT_FALSE(bytes.empty());
        std::string track = path("track.wav");
        // storeTrack appends, so the track of the case before must go first.
        std::remove(track.c_str());

        Upload upload(bytes);
        std::unique_ptr<AudioToWAV> converter = AudioToWAV::forKind(c.kind, upload.stream());
        ASSERT_TRUE(converter);
        // The second piece takes the rest, including the odd byte of an odd size.
        int64_t half = (int64_t)bytes.size() / 2;
        Stored stored =
            storeTrack(*converter, upload.stream(), track, {half, (int64_t)bytes.size() - half});
        ASSERT_EQ(stored.error, "");
        EXPECT_EQ(upload.nextLine(), "NEXT");

        std::string wav = readFile(track);
        int64_t dataSize = (int64_t)wav.size() - AudioToWAV::kHeaderSize;
        // MP3 encoding pads the sound to whole frames, so its length is only known to within 5
        // percent; the other kinds keep the exact count.
        if (c.dataSize >= 0)
            EXPECT_EQ(dataSize, c.dataSize);
        else
            EXPECT_NEAR((double)dataSize, 176400.0, 176400.0 * 0.05);
        EXPECT_EQ(converter->decodedBytes(), dataSize);
        // The first size counts everything after its own field, 36 header bytes and the data; the
        // second counts the data alone.
        EXPECT_EQ(le32(wav, 4), dataSize + 36);
        EXPECT_EQ(le32(wav, 40), dataSize);
        EXPECT_EQ(runTool({"soxi", "-r", track}).output, "44100\n");
        EXPECT_EQ(runTool({"soxi", "-b", track}).output, "16\n");
        EXPECT_EQ(runTool({"soxi", "-c", track}).output, "2\n");
        // A sample of both channels takes 4 bytes, so 176400 bytes are 44100 samples.
        EXPECT_EQ(runTool({"soxi", "-s", track}).output, std::to_string(dataSize / 4) + "\n");
        if (c.nearSilence) {
            // signed samples around 0, not unsigned ones around 32768
            int largest = 0;
            for (size_t at = AudioToWAV::kHeaderSize; at + 1 < wav.size(); at += 2) {
                // The low byte comes first: 00 80 is 0x8000, as a signed sample -32768.
                int16_t sample =
                    (int16_t)((unsigned char)wav[at] | (unsigned char)wav[at + 1] << 8);
                largest = std::max(largest, std::abs((int)sample));
            }
            EXPECT_LT(largest, 256);
        }
    }
}

TEST_F(AudioToWAVTest, DecoderRejectingTheDataEndsTheTrackAndKeepsTheStreamInStep) {
    for (const char* kind : {"wav", "mp3", "ogg"}) {
        SCOPED_TRACE(kind);
        // Random bytes are no audio of the kinds named, so the decoder gives up while most of the
        // upload is still to come.
        Upload upload(randomBytes(1000000, 3));
        std::unique_ptr<AudioToWAV> converter = AudioToWAV::forKind(kind);
        std::string track = path(std::string(kind) + ".wav");
        Stored stored = storeTrack(*converter, upload.stream(), track, {600000, 400000});
        // each piece is refused in turn
        EXPECT_EQ(stored.error, "unexpected end of converter / unexpected end of converter");
        // The refused pieces were still read to their end; otherwise the rest of the data would be
        // taken for commands.
        EXPECT_EQ(upload.nextLine(), "NEXT");
    }
}

TEST_F(AudioToWAVTest, OnlyAudioKindsGetAConverter) {
    for (const char* kind : {"dir", "iso", "image", "inf", ""})
        EXPECT_EQ(AudioToWAV::forKind(kind), nullptr) << kind;
    // Kinds are matched without regard to case. The casts check which class was chosen; the
    // temporary pointer lives until the end of the statement.
    EXPECT_NE(dynamic_cast<WAVToWAV*>(AudioToWAV::forKind("Wav").get()), nullptr);
    EXPECT_NE(dynamic_cast<MP3ToWAV*>(AudioToWAV::forKind("MP3").get()), nullptr);
    EXPECT_NE(dynamic_cast<OggToWAV*>(AudioToWAV::forKind("ogg").get()), nullptr);
}

TEST_F(AudioToWAVTest, MP3ProbeReadsTheFirstFrameHeader) {
    make({"lame", "--quiet", "-b", "128", tone("a.wav", "44100", "2", "1"), path("a.mp3")});
    std::string mp3 = dir.read("a.mp3");
    const int64_t size = (int64_t)mp3.size();
    // four minutes at 128 kbit/s: the same first frame, 3 840 000 bytes
    dir.write("long.mp3", mp3);
    // truncate extends the file with zero bytes. At 128 kbit/s, 16000 bytes a second, the new size
    // gives 3840000 / 16000 = 240 seconds.
    ASSERT_EQ(truncate(path("long.mp3").c_str(), 3840000), 0);
    // an ID3v2 tag of 1 000 bytes (990 after its 10-byte head) before the first frame
    std::string tag = std::string("ID3\x03\x00\x00\x00\x00\x07\x5e", 10) + std::string(990, 0);
    dir.write("tagged.mp3", tag + mp3);
    // A free-format frame header names no bit rate; the table expects it to be reported as 1
    // kbit/s, hence the division by 125 there.
    make({"lame", "--quiet", "--freeformat", "-b", "400", path("a.wav"), path("free.mp3")});
    // At 22050 Hz the encoder writes MPEG version 2; 64 kbit/s are 8000 bytes a second.
    make({"lame", "--quiet", "-m", "m", "-b", "64", tone("m.wav", "22050", "1", "1"),
          path("m.mp3")});

    struct Case {
        const char* file;
        int version, layer, bitRate, sampleRate, channels;
        int64_t skipped, fileSize;
        int playSeconds;
    };
    const Case cases[] = {
        {"a.mp3", 1, 3, 128, 44100, 2, 0, size, (int)(size / 16000)},
        {"long.mp3", 1, 3, 128, 44100, 2, 0, 3840000, 240},
        {"tagged.mp3", 1, 3, 128, 44100, 2, 1000, size + 1000, (int)((size + 1000) / 16000)},
        {"free.mp3", 1, 3, 1, 44100, 2, 0, (int64_t)dir.read("free.mp3").size(),
         (int)(dir.read("free.mp3").size() / 125)},
        {"m.mp3", 2, 3, 64, 22050, 1, 0, (int64_t)dir.read("m.mp3").size(),
         (int)(dir.read("m.mp3").size() / 8000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        MP3Info info = AudioToWAV::readMP3Info(path(c.file).c_str());
        EXPECT_EQ(info.version, c.version);
        EXPECT_EQ(info.layer, c.layer);
        EXPECT_EQ(info.bitRate, c.bitRate);
        // 1 kbit/s is 125 bytes a second.
        EXPECT_EQ(info.bytesPerSecond, c.bitRate * 125);
        EXPECT_EQ(info.sampleRate, c.sampleRate);
        EXPECT_EQ(info.channels, c.channels);
        EXPECT_EQ(info.skipped, c.skipped);
        EXPECT_EQ(info.fileSize, c.fileSize);
        // The time comes from the size of the whole file, a leading tag included.
        EXPECT_EQ(info.playSeconds(), c.playSeconds);
    }
}

TEST_F(AudioToWAVTest, OggProbeReadsIdentificationHeaderAndLastPage) {
    make({"oggenc", "-Q", "-o", path("short.ogg"), tone("a.wav", "44100", "2", "1")});
    // Noise compresses badly, which makes this file longer than the tail that is scanned.
    make({"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", path("noise.wav"), "synth", "10",
          "whitenoise"});
    make({"oggenc", "-Q", "-o", path("long.ogg"), path("noise.wav")});
    int64_t longSize = (int64_t)dir.read("long.ogg").size();
    // With a shorter file the second case would start its scan elsewhere and prove nothing about
    // the tail.
    ASSERT_GT(longSize, 16384);

    struct Case {
        const char* file;
        int channels, sampleRate;
        int64_t lastGranule, scanPosition;
        int playSeconds;
    };
    const Case cases[] = {
        // shorter than the scanned tail: the search goes on after the identification header
        {"short.ogg", 2, 44100, 44100, 28 + 16, 1},
        {"long.ogg", 1, 48000, 480000, longSize - 16384, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        OggInfo info = AudioToWAV::readOggInfo(path(c.file).c_str());
        EXPECT_EQ(info.vorbisVersion, 0);
        EXPECT_EQ(info.channels, c.channels);
        EXPECT_EQ(info.sampleRate, c.sampleRate);
        EXPECT_EQ(info.fileSize, (int64_t)dir.read(c.file).size());
        EXPECT_EQ(info.scanPosition, c.scanPosition);
        // The last granule position counts samples per channel, so 480000 at 48000 Hz are 10
        // seconds.
        EXPECT_EQ(info.lastGranule, c.lastGranule);
        EXPECT_EQ(info.playSeconds(), c.playSeconds);
    }
}

TEST_F(AudioToWAVTest, WAVProbeReadsTheHeader) {
    struct Case {
        const char* rate;
        const char* channels;
        const char* seconds;
        WAVInfo expected;
    };
    // In the second case, 22050 samples of one 16-bit channel are 44100 bytes a second and 2
    // seconds take 88200.
    const Case cases[] = {
        {"44100", "2", "1", {1, 2, 44100, 176400, 4, 176400}},
        {"22050", "1", "2", {1, 1, 22050, 44100, 2, 88200}},
    };
    for (const Case& c : cases) {
        WAVInfo info =
            AudioToWAV::readWAVInfo(tone("t.wav", c.rate, c.channels, c.seconds).c_str());
        SCOPED_TRACE(c.channels);
        EXPECT_EQ(info.formatTag, c.expected.formatTag);
        EXPECT_EQ(info.channels, c.expected.channels);
        EXPECT_EQ(info.sampleRate, c.expected.sampleRate);
        EXPECT_EQ(info.byteRate, c.expected.byteRate);
        EXPECT_EQ(info.blockAlign, c.expected.blockAlign);
        EXPECT_EQ(info.dataSize, c.expected.dataSize);
        EXPECT_EQ(info.playSeconds(), std::atoi(c.seconds));
    }
}

TEST_F(AudioToWAVTest, ProbesReportWhatIsWrongWithAFile) {
    std::string cd = tone("cd.wav", "44100", "2", "1");
    make({"sox", "-n", "-r", "44100", "-c", "1", "-e", "floating-point", "-b", "32",
          path("float.wav"), "synth", "0.1", "sine", "440"});
    // Ends inside the 44-byte header.
    dir.write("thirty.wav", dir.read("cd.wav").substr(0, 30));
    dir.write("text.mp3", "no frame in here\n");
    make({"oggenc", "-Q", "-o", path("a.ogg"), cd});
    std::string ogg = dir.read("a.ogg");
    // The identification packet starts with the byte 1 and "vorbis", seven bytes, and its
    // four-byte version follows. Setting the first of these to 1 makes version 1, and cutting at 9
    // leaves only two of them.
    size_t identification = ogg.find("\x01vorbis");
    ASSERT_NE(identification, std::string::npos);
    std::string later = ogg;
    later[identification + 7] = 1;
    dir.write("version1.ogg", later);
    dir.write("cut.ogg", ogg.substr(0, identification + 9));

    using Probe = std::function<void(const char*)>;
    const Probe mp3 = [](const char* p) { AudioToWAV::readMP3Info(p); };
    const Probe vorbis = [](const char* p) { AudioToWAV::readOggInfo(p); };
    const Probe wav = [](const char* p) { AudioToWAV::readWAVInfo(p); };
    struct Case {
        // Refers to the function objects above, which live until the end of the test.
        const Probe& probe;
        const char* file;
        std::string message;
    };
    const Case cases[] = {
        {mp3, "missing.mp3", "Cannot open " + path("missing.mp3")},
        {vorbis, "missing.ogg", "Cannot open " + path("missing.ogg")},
        {wav, "missing.wav", "Cannot open " + path("missing.wav")},
        {mp3, "text.mp3", "is not a MP3"},
        {vorbis, "cd.wav", "no Vorbis identification header"},
        {vorbis, "version1.ogg", "unknown vorbis_version 1"},
        {vorbis, "cut.ogg", "Unexpected end of input stream"},
        {wav, "float.wav", "has an invalid format"},
        {wav, "thirty.wav", "is not a WAV"},
        {wav, "a.ogg", "is not a WAV"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(exceptionText([&] { c.probe(path(c.file).c_str()); }), c.message) << c.file;
}

// An on-the-fly data disc through the daemon and a virtual writer at full
// speed (ORV_SIM_RATE=0): the bytes per second from burnSession to its final
// reply, against genisoimage writing the same tree with the same options into
// a file; real writers (52x CD, 16x DVD) as fixed references.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Daemon.h"
#include "Report.h"

namespace {

constexpr int kFiles = 8;
constexpr long long kFileBytes = 50LL << 20;  // 400 MiB in all: fits a CD-R (702 MB)

// The daemon with one CD writer, burning on the fly without verification, and
// the tree to upload (also the baseline's input).
struct Setup {
    bench::MemoryDir written;
    RuntimeServer server;
    std::string tree;
    std::string small;
    int sessions = 0;

    Setup() {
        server.env["ORV_SIMDIR"] = written.path + "/sim";
        std::filesystem::create_directory(written.path + "/sim");
        bench::prepareForJobs(server, true);
        server.start();
        small = server.root / "small.txt";
        server.root.write("small.txt", "small\n");
        tree = server.root / "tree";
        std::filesystem::create_directory(tree);
        std::string block(1 << 20, 0);
        unsigned state = 1;
        for (char& byte : block) byte = (char)((state = state * 1103515245 + 12345) >> 16);
        for (int f = 0; f < kFiles; f++) {
            std::ofstream out(tree + "/file" + std::to_string(f) + ".bin", std::ios::binary);
            for (long long written = 0; written < kFileBytes; written += (long long)block.size()) {
                block[0] = (char)f;  // no two blocks alike across files
                out.write(block.data(), (std::streamsize)block.size());
            }
        }
    }

    // The daemon takes the image's digest on the fly (the receipt's), or, as
    // the baseline of its cost, passes the image straight on.
    void takeDigests(bool on) { bench::takeDigests(server, on); }

    std::string discPath() const {
        std::string disc = orvsim({"disc", "1"}).output;
        while (!disc.empty() && disc.back() == '\n') disc.pop_back();
        return disc;
    }

    // The size of the disc in the writer; a blank takes its place and the
    // written disc is removed.
    long long takeDisc() const {
        struct stat info = {};
        ::stat(discPath().c_str(), &info);
        orvsim({"insert", "1", "CD-R"});
        std::istringstream taken(orvsim({"discs", "1"}).output);
        for (std::string path; std::getline(taken, path);)
            if (!path.empty()) std::filesystem::remove(path);
        return info.st_size;
    }

    RuntimeServer::Result orvsim(const std::vector<std::string>& args) const {
        std::vector<std::string> command = {std::string(ORV_BINARY_DIR) + "/bin/orvsim"};
        command.insert(command.end(), args.begin(), args.end());
        return server.run(command);
    }

    // What the daemon passes to mkisofs for a session with Joliet and Rock Ridge;
    // without output the image goes to standard output.
    std::vector<std::string> mkisofsArgs(const std::string& output) const {
        // clang-format off
        std::vector<std::string> args = {
            "/usr/bin/genisoimage", "-disable-deep-relocation", "-joliet", "-follow-links",
            "-full-iso9660-filenames", "-rational-rock", "-input-charset", "iso8859-1",
            "-verbose", "-gui", "-volid", "BENCH", "-preparer", "bench", "-publisher", "bench"};
        // clang-format on
        if (!output.empty()) args.insert(args.end(), {"-o", output});
        args.push_back(tree);
        return args;
    }
};
// A program with its standard input or output on a descriptor (-1: /dev/null);
// the other outputs go to /dev/null.
pid_t startWith(const std::vector<std::string>& args, int input, int output) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(input >= 0 ? input : null, 0);
        ::dup2(output >= 0 ? output : null, 1);
        ::dup2(null, 2);
        ::execv(argv[0], argv.data());
        _exit(127);
    }
    return child;
}

Setup& setup() {
    static Setup instance;
    return instance;
}

void BM_Genisoimage(benchmark::State& state) {
    Setup& s = setup();
    std::string image = s.written.path + "/image.iso";
    long long bytes = 0;
    for (auto _ : state) {
        ::sync();  // each round starts without dirty pages of the last
        auto start = std::chrono::steady_clock::now();
        auto result = s.server.run(s.mkisofsArgs(image));
        state.SetIterationTime(bench::secondsSince(start));
        if (result.status != 0) state.SkipWithError(result.output.c_str());
        struct stat info = {};
        ::stat(image.c_str(), &info);
        bytes += info.st_size;
        std::filesystem::remove(image);
    }
    state.SetBytesProcessed(bytes);
}

// The tools alone, as the daemon runs them: the size pass, then mkisofs piped
// into the virtual cdrecord (what the daemon adds is the rest of the job).
void BM_ToolPipeline(benchmark::State& state) {
    Setup& s = setup();
    for (const char* name : {"ORV_SIMDIR", "ORV_SIM_RATE"})
        setenv(name, s.server.env.at(name).c_str(), 1);
    long long bytes = 0;
    for (auto _ : state) {
        std::string disc = s.discPath();
        ::sync();
        auto start = std::chrono::steady_clock::now();
        std::vector<std::string> sizing = s.mkisofsArgs("");
        sizing.insert(sizing.begin() + 1, "-print-size");
        // -print-size: the sector count alone on a line (the rest is commentary)
        std::istringstream output(s.server.run(sizing).output);
        long long size = 0;
        for (std::string line; std::getline(output, line);)
            if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
                size = std::stoll(line);
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0) std::abort();
        std::vector<std::string> image = s.mkisofsArgs("");
        std::vector<std::string> writer = {std::string(ORV_BINARY_DIR) + "/bin/cdrecord-dummy",
                                           "dev=" + disc,
                                           "-v",
                                           "tsize=" + std::to_string(size) + "s",
                                           "-waiti",
                                           "-data",
                                           "-"};
        pid_t producer = startWith(image, -1, pipe[1]);
        pid_t consumer = startWith(writer, pipe[0], -1);
        ::close(pipe[0]);
        ::close(pipe[1]);
        int status = 0, written = 0;
        ::waitpid(producer, &status, 0);
        ::waitpid(consumer, &written, 0);
        state.SetIterationTime(bench::secondsSince(start));
        if (status != 0 || written != 0) state.SkipWithError("tool pipeline failed");
        bytes += s.takeDisc();
    }
    state.SetBytesProcessed(bytes);
}

// Uploads a session (the tree's files, or with files 0 a single small file),
// and times burnSession.
void burn(benchmark::State& state, int files, bool digests = true) {
    Setup& s = setup();
    s.takeDigests(digests);
    long long bytes = 0;
    for (auto _ : state) {
        bench::LineClient client(s.server);
        std::string project = "disc" + std::to_string(++s.sessions);
        for (const std::string& line :
             {std::string("setProtocol 5"), "newSession " + project, std::string("setJoliet"),
              std::string("setRockRidge"), std::string("setVolumeID BENCH")})
            if (client.command(line).rfind("OK ", 0) != 0) state.SkipWithError(line.c_str());
        for (int f = 0; f < files; f++) {
            std::string name = "file" + std::to_string(f) + ".bin";
            std::string reply = client.putFile(name, s.tree + "/" + name);
            if (reply != "OK file stored") state.SkipWithError(reply.c_str());
        }
        if (files == 0 && client.putFile("small.txt", s.small) != "OK file stored")
            state.SkipWithError("small file not stored");
        auto [seconds, reply] = bench::timedBurnSession(client);
        state.SetIterationTime(seconds);
        if (reply != "OK cdrecord success")
            state.SkipWithError((reply + s.server.output()).c_str());
        bytes += s.takeDisc();
    }
    state.SetBytesProcessed(bytes);
}

void BM_OnTheFlyBurn(benchmark::State& state) {
    burn(state, kFiles);
}
void BM_OnTheFlyBurnNoDigest(benchmark::State& state) {
    burn(state, kFiles, false);
}
// What a job costs beside its bytes: reservation, medium inspection, size pass.
void BM_SmallSessionBurn(benchmark::State& state) {
    burn(state, 0);
}

BENCHMARK(BM_Genisoimage)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5);
BENCHMARK(BM_ToolPipeline)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5);
BENCHMARK(BM_SmallSessionBurn)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5);
BENCHMARK(BM_OnTheFlyBurn)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5);
BENCHMARK(BM_OnTheFlyBurnNoDigest)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
    return bench::run(argc, argv,
                      {{"BM_OnTheFlyBurn", "BM_Genisoimage", "bytes_per_second", 0.9},
                       {"BM_OnTheFlyBurn", "BM_OnTheFlyBurnNoDigest", "bytes_per_second", 0.9},
                       {"BM_ToolPipeline", "BM_Genisoimage", "bytes_per_second", 0},
                       {"BM_OnTheFlyBurn", "BM_ToolPipeline", "bytes_per_second", 0},
                       // A real 52x CD writer (7.8 MB/s) and 16x DVD writer (22.2 MB/s).
                       {"BM_OnTheFlyBurn", "", "bytes_per_second", 0, 52 * 153600.0},
                       {"BM_OnTheFlyBurn", "", "bytes_per_second", 0, 16 * 1385000.0}},
                      bench::kInterleaved);
}

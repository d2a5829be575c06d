// A DVD written from a session by the daemon onto a virtual DVD+R at full
// speed (ORV_SIM_RATE=0): the bytes per second from burnSession to its final
// reply, with the image's digest taken on the way (growisofs runs mkisofs
// through ORVmkisofs) against the same burn without digests. Two sessions:
// a tree of large files (1.2 GiB) and 20 000 files of 1 KiB in 100 folders.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Daemon.h"
#include "Report.h"

namespace {

// Both sessions are uploaded once, into an account, when the shared Setup is first needed; the
// benchmarks then only burn them, again and again. Each round logs in on a new connection, opens
// its session by name, times burnSession and swaps the written disc for a blank. Switching digests
// on or off restarts the daemon, which is why the sessions must belong to an account. The rates
// with and without digests are compared in main.
constexpr int kBigFiles = 6;
constexpr long long kBigFileBytes = 200LL << 20;
constexpr int kSmallFiles = 20000;
constexpr int kSmallFolders = 100;
constexpr size_t kSmallFileBytes = 1024;

// The daemon with one DVD+R writer and the two sessions, uploaded once.
struct Setup {
    // Declared before the server and so destroyed after it: the directory of the virtual writer
    // outlasts the daemon that uses it.
    bench::MemoryDir written;
    RuntimeServer server;

    Setup() {
        // Environment and configuration are complete before start(); a later change of the
        // environment takes a restart, as in bench::takeDigests.
        server.env["ORV_SIMDIR"] = written.path + "/sim";
        std::filesystem::create_directory(written.path + "/sim");
        server.config["verify"] = "0";
        server.config["ejectOnDone"] = "off";
        server.config["ejectOnReservation"] = "off";
        server.config["maxMBytesPerSession"] = "4000";
        server.config["maxMBytesInSpoolDir"] = "8000";
        server.addWriters(1, "DVD+R", true);
        server.start();
        // An account's sessions are found again by name, also after a restart.
        std::string tool = server.root / "ZIZuvovere";
        std::filesystem::create_symlink(std::string(ORV_BINARY_DIR) + "/bin/ORVserver", tool);
        // The name and password given here are the ones that upload and burn log in with.
        if (server.run({tool, "bench"}, "secret\n").status != 0)
            throw std::runtime_error("no account");
        upload("big", [&](bench::LineClient& client) {
            std::string tree = server.root / "big";
            std::filesystem::create_directory(tree);
            std::string block(1 << 20, 0);
            // A fixed seed gives the same bytes in every run, and unsigned arithmetic wraps
            // without undefined behaviour. The first step yields 1103527590, which shifted right
            // by 16 is 16838 (0x41C6), so the byte is 0xC6.
            unsigned state = 1;
            for (char& byte : block) byte = (char)((state = state * 1103515245 + 12345) >> 16);
            for (int f = 0; f < kBigFiles; f++) {
                std::string name = "file" + std::to_string(f) + ".bin";
                {
                    // The inner scope closes the stream before putFile measures and reads the
                    // file; otherwise buffered bytes could still be missing from it.
                    std::ofstream out(tree + "/" + name, std::ios::binary);
                    for (long long n = 0; n < kBigFileBytes; n += (long long)block.size()) {
                        block[0] = (char)f;
                        out.write(block.data(), (std::streamsize)block.size());
                    }
                }
                if (client.putFile(name, tree + "/" + name) != "OK file stored")
                    throw std::runtime_error("large file not stored");
                // Removed at once, so that no more than one 200 MiB local copy exists beside the
                // daemon's own.
                std::filesystem::remove(tree + "/" + name);
            }
        });
        upload("small", [&](bench::LineClient& client) {
            // Sent in batches of commands and contents, each batch's replies read after it.
            constexpr int kBatch = 500;
            // Sending 500 files before reading replies saves a round trip for each file; 20 000
            // files take 40 batches.
            std::string content(kSmallFileBytes, 'x');
            for (int first = 0; first < kSmallFiles; first += kBatch) {
                std::string batch;
                for (int f = first; f < first + kBatch && f < kSmallFiles; f++) {
                    content[0] = (char)f;
                    // The contents follow their command line directly, and the size in it tells
                    // where they end. File 250 is sent as "putFile folder50/file250.txt 1024 644
                    // 0" and a newline, then 1024 bytes.
                    batch += "putFile folder" + std::to_string(f % kSmallFolders) + "/file" +
                             std::to_string(f) + ".txt " + std::to_string(kSmallFileBytes) +
                             " 644 0\n" + content;
                }
                client.send(batch);
                // One final reply is read for each file sent; one left over would be taken for the
                // answer to a later command.
                for (int f = first; f < first + kBatch && f < kSmallFiles; f++)
                    if (client.untilFinal() != "OK file stored")
                        throw std::runtime_error("small file not stored");
            }
        });
    }

    // Creates the session under the account and lets files fill it over the same connection, which
    // closes on return. The session stays in the spool for burn to open by the same project name.
    template <typename Files>
    void upload(const std::string& project, Files files) {
        bench::LineClient client(server);
        for (const std::string& line : {std::string("setProtocol 5"),
                                        std::string("login bench secret"), "newSession " + project})
            if (client.command(line).rfind("OK ", 0) != 0) throw std::runtime_error(line);
        files(client);
    }

    RuntimeServer::Result orvsim(const std::vector<std::string>& args) const {
        std::vector<std::string> command = {std::string(ORV_BINARY_DIR) + "/bin/orvsim"};
        command.insert(command.end(), args.begin(), args.end());
        return server.run(command);
    }

    // The size of the disc written; a blank takes its place and the written
    // disc is removed.
    long long takeDisc() const {
        // The order matters: the path and size of the written disc are taken while it is still in
        // the writer, and the list of discs is read after the blank has displaced it.
        std::string disc = orvsim({"disc", "1"}).output;
        while (!disc.empty() && disc.back() == '\n') disc.pop_back();
        // Zeroed, so that a stat that fails adds 0 bytes.
        struct stat info = {};
        ::stat(disc.c_str(), &info);
        orvsim({"insert", "1", "DVD+R"});
        std::istringstream taken(orvsim({"discs", "1"}).output);
        for (std::string path; std::getline(taken, path);)
            if (!path.empty()) std::filesystem::remove(path);
        return info.st_size;
    }
};

// The first benchmark to run pays for the uploads, but outside its measured time, as the
// benchmarks report manual time.
Setup& setup() {
    static Setup instance;
    return instance;
}

void burn(benchmark::State& state, const std::string& project, bool digests) {
    Setup& s = setup();
    // Must come before a client connects, since it may stop and start the daemon. With shuffled
    // repetitions this can happen between any two runs.
    bench::takeDigests(s.server, digests);
    long long bytes = 0;
    for (auto _ : state) {
        // A new connection for each round, so the login and the session's settings are sent again;
        // none of that is timed.
        bench::LineClient client(s.server);
        for (const std::string& line :
             {std::string("setProtocol 5"), std::string("login bench secret"),
              "openSession " + project, std::string("setJoliet"),
              std::string("setRockRidge"), std::string("setVolumeID BENCH"),
              std::string("setMedium DVD+R")})
            if (client.command(line).rfind("OK ", 0) != 0) state.SkipWithError(line.c_str());
        auto [seconds, reply] = bench::timedBurnSession(client);
        state.SetIterationTime(seconds);
        if (reply != "OK cdrecord success")
            state.SkipWithError((reply + s.server.output()).c_str());
        // Counts the size of the disc file, so the rate covers the file system's own data as well
        // as the files, which matters for the many small ones.
        bytes += s.takeDisc();
    }
    state.SetBytesProcessed(bytes);
}

void BM_DVDLargeFiles(benchmark::State& state) {
    burn(state, "big", true);
}
void BM_DVDLargeFilesNoDigest(benchmark::State& state) {
    burn(state, "big", false);
}
void BM_DVDSmallFiles(benchmark::State& state) {
    burn(state, "small", true);
}
void BM_DVDSmallFilesNoDigest(benchmark::State& state) {
    burn(state, "small", false);
}

// Each repetition is a single burn; the median of the nine is the figure that the ratios use.
BENCHMARK(BM_DVDLargeFiles)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(9);
BENCHMARK(BM_DVDLargeFilesNoDigest)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(9);
BENCHMARK(BM_DVDSmallFiles)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(9);
BENCHMARK(BM_DVDSmallFilesNoDigest)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(9);

}  // namespace

int main(int argc, char** argv) {
    // Digests may cost at most a tenth of the byte rate. Shuffling the repetitions spreads a drift
    // in the machine's load over both sides of each ratio.
    return bench::run(argc, argv,
                      {{"BM_DVDLargeFiles", "BM_DVDLargeFilesNoDigest", "bytes_per_second", 0.9},
                       {"BM_DVDSmallFiles", "BM_DVDSmallFilesNoDigest", "bytes_per_second", 0.9}},
                      bench::kInterleaved);
}

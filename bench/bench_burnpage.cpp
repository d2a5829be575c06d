// The burn page's uploads in headless chromium against orvclient's of the
// same run, both over TLS: the 20 000 files of 1 KiB in 100 folders, and one
// file of 1 GiB onto a DVD. The page is loaded over HTTPS and uploads through
// the daemon's /client WebSocket (wss).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Daemon.h"
#include "Report.h"

namespace {

// Four benchmarks, two uploads by the page and the same two by orvclient, share one daemon and one
// set of input files, built on first use. Each goes through timed, which prepares the writer,
// calls an upload function and reports the seconds it returns as manual time. An upload function
// returns nothing on failure, which ends that benchmark with an error. The byte rates then reach
// bench::run, which compares page with client.
constexpr int kFolders = 100;
constexpr int kFiles = 20000;
constexpr int kFileBytes = 1024;
constexpr long long kBigBytes = 1LL << 30;

using Clock = std::chrono::steady_clock;

struct Setup {
    RuntimeServer server;
    std::string tree, bigFolder;

    Setup() {
        // A write to a pipe or socket whose other end is gone then fails with an error instead of
        // ending the whole program.
        signal(SIGPIPE, SIG_IGN);
        server.config["verify"] = "0";
        server.config["ejectOnDone"] = "off";
        server.config["ejectOnReservation"] = "off";
        server.config["imageOnTheFly"] = "on";
        server.config["maxMBytesPerSession"] = "2000";
        server.config["maxMBytesInSpoolDir"] = "6000";
        server.config["logLevel"] = "1";
        server.config["DVDSupport"] = "on";
        server.addWriters(1, "DVD+R", true);
        server.start();
        tree = server.root / "tree";
        bench::writeTree(tree, kFiles, kFolders, kFileBytes);
        bigFolder = server.root / "big";
        std::filesystem::create_directories(bigFolder);
        std::ofstream out(bigFolder + "/big.bin", std::ios::binary);
        std::string block(1 << 20, 'b');
        // 1024 rounds of 1 MiB; the stream is closed when the constructor returns, so the file is
        // complete before an upload reads it.
        for (long long n = 0; n < kBigBytes; n += (long long)block.size()) out << block;
    }

    // A blank DVD+R in the writer, the written ones gone.
    void freshDisc() const {
        std::string orvsim = std::string(ORV_BINARY_DIR) + "/bin/orvsim";
        // The blank goes in before the list is read, so that the disc it displaces is removed as
        // well.
        server.run({orvsim, "insert", "1", "DVD+R"});
        std::istringstream taken(server.run({orvsim, "discs", "1"}).output);
        for (std::string path; std::getline(taken, path);)
            if (!path.empty()) std::filesystem::remove(path);
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

// The page's upload time, from the Burn button to the end of the upload.
std::optional<double> pageUpload(const std::string& variable, const std::string& path) {
    Setup& s = setup();
    std::string profile = s.server.root / "profile";
    // Each run starts with an empty profile, so nothing the browser stored in an earlier round can
    // shorten this one.
    std::filesystem::remove_all(profile);
    std::filesystem::create_directories(profile);
    RuntimeServer::Result result = s.server.run(
        {"/usr/bin/env", "ORV_URL=https://127.0.0.1:" + std::to_string(s.server.port),
         "ORV_ARTIFACTS=" + std::string(s.server.root / ""), "ORV_PROFILE=" + profile,
         "HOME=" + profile, "ORV_MEDIUM=DVD+R", variable + "=" + path, "/usr/bin/timeout", "900",
         "/usr/bin/node", std::string(ORV_SOURCE_DIR) + "/tests/browser/upload-speed.mjs"});
    // The script reports its own measurement, so the start of node and the browser is not in the
    // figure. The number begins 9 characters after the match: "UPLOADED 12.5" gives 12.5. A run
    // stopped by the 900-second timeout has a nonzero status and gives no figure.
    size_t at = result.output.find("UPLOADED ");
    if (result.status != 0 || at == std::string::npos) {
        std::fprintf(stderr, "%s\n", result.output.c_str());
        return std::nullopt;
    }
    return std::stod(result.output.substr(at + 9));
}

// orvclient's: from its start to the first line after its uploading phase.
std::optional<double> clientUpload(const std::string& folder) {
    Setup& s = setup();
    // timeClient returns only after the client has exited; its second figure, the time to that
    // end, is not used here.
    auto times = bench::timeClient(s.server, {"--insecure", "burn", folder, "--medium", "DVD+R"},
                                   s.server.port);
    if (!times) return std::nullopt;
    return times->first;
}

void timed(benchmark::State& state, const std::function<std::optional<double>()>& once,
           long long bytes) {
    for (auto _ : state) {
        // Changing the disc and syncing happen outside the measured time, since only the seconds
        // returned by once are reported.
        setup().freshDisc();
        ::sync();
        std::optional<double> seconds = once();
        if (!seconds) {
            state.SkipWithError("the upload failed");
            break;
        }
        state.SetIterationTime(*seconds);
    }
    // The payload counts, not what reaches the disc: two rounds of the tree make 2 * 20 480 000
    // bytes.
    state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_PageTree(benchmark::State& state) {
    timed(
        state, [] { return pageUpload("ORV_TREE", setup().tree); }, (long long)kFiles * kFileBytes);
}
void BM_ClientTreeTLS(benchmark::State& state) {
    timed(
        state, [] { return clientUpload(setup().tree); }, (long long)kFiles * kFileBytes);
}
void BM_PageBigFile(benchmark::State& state) {
    timed(
        state, [] { return pageUpload("ORV_FILE", setup().bigFolder + "/big.bin"); }, kBigBytes);
}
void BM_ClientBigFileTLS(benchmark::State& state) {
    timed(
        state, [] { return clientUpload(setup().bigFolder); }, kBigBytes);
}

}  // namespace

BENCHMARK(BM_ClientTreeTLS)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageTree)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientBigFileTLS)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageBigFile)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // The page should reach at least half of the client's rate. A failed benchmark leaves no
    // figure, which makes the exit status 1; a missed target does not.
    return bench::run(argc, argv,
                      {{"BM_PageTree", "BM_ClientTreeTLS", "bytes_per_second", 0.5},
                       {"BM_PageBigFile", "BM_ClientBigFileTLS", "bytes_per_second", 0.5}});
}

// A folder of 20 000 files of 1 KiB in 100 folders, the common job: uploaded
// by orvclient (plain, TLS, and through a relay that delays each direction by
// 1 ms, as a LAN does) against a tar pipeline copying the same tree on the same
// disk; 50 clients uploading at once against one; the on-the-fly burn of such a
// session against genisoimage alone; the upload without the files' SHA-256.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Daemon.h"
#include "Report.h"

namespace {

constexpr int kFolders = 100;
constexpr int kFiles = 20000;
constexpr int kFileBytes = 1024;
constexpr int kClients = 50;
constexpr long long kClientBytes = 20LL << 20;
constexpr auto kDelay = std::chrono::microseconds(1000);

using Clock = std::chrono::steady_clock;

// Forwards every connection to the daemon, holding each piece for kDelay in
// each direction.
class DelayRelay {
  public:
    explicit DelayRelay(int target) : target_(target) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        if (::bind(listener_, (sockaddr*)&address, sizeof address) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, (sockaddr*)&address, &length) != 0)
            throw std::runtime_error("relay: no port");
        port = ntohs(address.sin_port);
        std::thread([this] { acceptLoop(); }).detach();
    }
    int port = 0;

  private:
    static sockaddr_in loopback(int port) {
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons((uint16_t)port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

    struct Pipe {
        std::mutex lock;  // guards pieces and ended
        std::condition_variable changed;
        std::deque<std::pair<Clock::time_point, std::string>> pieces;
        bool ended = false;
    };

    static void noDelay(int fd) {
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }

    // One direction: a reader stamps each piece, a sender sends it when due.
    static void pump(int from, int to) {
        auto pipe = std::make_shared<Pipe>();
        std::thread([pipe, from] {
            std::vector<char> block(1 << 16);
            for (ssize_t n; (n = ::read(from, block.data(), block.size())) > 0;) {
                std::lock_guard<std::mutex> guard(pipe->lock);
                pipe->pieces.emplace_back(Clock::now() + kDelay,
                                          std::string(block.data(), (size_t)n));
                pipe->changed.notify_one();
            }
            std::lock_guard<std::mutex> guard(pipe->lock);
            pipe->ended = true;
            pipe->changed.notify_one();
        }).detach();
        std::thread([pipe, to, from] {
            for (;;) {
                std::unique_lock<std::mutex> guard(pipe->lock);
                pipe->changed.wait(guard, [&] { return pipe->ended || !pipe->pieces.empty(); });
                if (pipe->pieces.empty()) break;
                auto [due, bytes] = std::move(pipe->pieces.front());
                pipe->pieces.pop_front();
                guard.unlock();
                std::this_thread::sleep_until(due);
                RuntimeServer::sendAll(to, bytes);
            }
            ::shutdown(to, SHUT_WR);
            ::shutdown(from, SHUT_RD);
        }).detach();
    }

    void acceptLoop() {
        for (;;) {
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address = loopback(target_);
            if (::connect(server, (sockaddr*)&address, sizeof address) != 0) {
                ::close(client);
                ::close(server);
                continue;
            }
            noDelay(client);
            noDelay(server);
            pump(client, server);
            pump(server, client);
        }
    }

    int target_;
    int listener_ = -1;
};

struct Setup {
    RuntimeServer server;
    std::string tree, big;
    std::unique_ptr<DelayRelay> relay;
    int sessions = 0;

    Setup() {
        signal(SIGPIPE, SIG_IGN);
        bench::prepareForJobs(server, true);
        server.config["logLevel"] = "1";
        server.config["maxMBytesInSpoolDir"] = "4000";
        server.config["maxOpenSessions"] = std::to_string(kClients + 5);
        server.config["maxOpenConnections"] = std::to_string(kClients + 5);
        server.start();
        tree = server.root / "tree";
        bench::writeTree(tree, kFiles, kFolders, kFileBytes);
        big = server.root / "big.bin";
        std::ofstream out(big, std::ios::binary);
        std::string block(1 << 20, 'b');
        for (long long n = 0; n < kClientBytes; n += (long long)block.size()) out << block;
        relay = std::make_unique<DelayRelay>(server.port);
    }

    // The daemon takes the files' digests as they arrive (the receipt's), or,
    // as the baseline of their cost, does not.
    void takeDigests(bool on) { bench::takeDigests(server, on); }

    void freshDisc() const;
};

RuntimeServer::Result orvsim(const RuntimeServer& server, const std::vector<std::string>& args) {
    std::vector<std::string> command = {std::string(ORV_BINARY_DIR) + "/bin/orvsim"};
    command.insert(command.end(), args.begin(), args.end());
    return server.run(command);
}

// Puts a blank in and drops the written discs.
void freshDisc(const RuntimeServer& server) {
    orvsim(server, {"insert", "1", "CD-R"});
    std::istringstream taken(orvsim(server, {"discs", "1"}).output);
    for (std::string path; std::getline(taken, path);)
        if (!path.empty()) std::filesystem::remove(path);
}

void Setup::freshDisc() const {
    ::freshDisc(server);
}

Setup& setup() {
    static Setup instance;
    return instance;
}

void perFile(benchmark::State& state) {
    state.counters["files_per_second"] = benchmark::Counter(
        (double)kFiles * (double)state.iterations(), benchmark::Counter::kIsRate);
}

void BM_TarPipeline(benchmark::State& state) {
    Setup& s = setup();
    std::string copy = s.server.root / "copy";
    for (auto _ : state) {
        std::filesystem::create_directory(copy);
        ::sync();
        auto start = Clock::now();
        auto result = s.server.run(
            {"/bin/sh", "-c", "tar cf - -C '" + s.tree + "' . | tar xf - -C '" + copy + "'"});
        state.SetIterationTime(bench::secondsSince(start));
        if (result.status != 0) state.SkipWithError(result.output.c_str());
        std::filesystem::remove_all(copy);
    }
    perFile(state);
}

// One run of orvclient with the tree: the seconds to the end of its upload
// and to its end.
std::optional<std::pair<double, double>> runClient(const std::vector<std::string>& args, int port) {
    return bench::timeClient(setup().server, args, port);
}

// orvclient burns the tree; the time is the upload's. The burn then runs to its end.
void upload(benchmark::State& state, const std::vector<std::string>& options, int port,
            bool digests = true) {
    Setup& s = setup();
    s.takeDigests(digests);
    for (auto _ : state) {
        s.freshDisc();
        // The last run's files, written and removed, reach the disk first, as
        // the tar pipeline's do: otherwise their writing falls into this run.
        ::sync();
        std::vector<std::string> args = options;
        args.insert(args.end(), {"burn", s.tree});
        auto times = runClient(args, port);
        if (!times) {
            state.SkipWithError("orvclient failed");
            break;
        }
        state.SetIterationTime(times->first);
    }
    perFile(state);
}

// orvclient make-iso: createImage from the end of the upload to the image's
// last sector in the client's file.
void BM_CreateImage(benchmark::State& state) {
    Setup& s = setup();
    std::string image = s.server.root / "created.iso";
    for (auto _ : state) {
        auto times = runClient({"make-iso", s.tree, "--output", image}, s.server.port);
        if (!times) {
            state.SkipWithError("orvclient make-iso failed");
            break;
        }
        state.SetIterationTime(times->second - times->first);
        std::filesystem::remove(image);
    }
    perFile(state);
}

void BM_UploadPlain(benchmark::State& state) {
    upload(state, {}, setup().server.port);
}
void BM_UploadPlainNoDigest(benchmark::State& state) {
    upload(state, {}, setup().server.port, false);
}
void BM_UploadTLS(benchmark::State& state) {
    upload(state, {"--insecure"}, setup().server.port);
}
void BM_UploadDelayed(benchmark::State& state) {
    upload(state, {}, setup().relay->port);
}

size_t entries(const std::filesystem::path& directory) {
    return (size_t)std::distance(std::filesystem::directory_iterator(directory), {});
}

// One anonymous session per client, a 20 MiB putFile each.
void uploads(benchmark::State& state, int clients) {
    Setup& s = setup();
    std::filesystem::path spool = s.server.root / "spool";
    for (auto _ : state) {
        // The last run's sessions end after their connections, each when its
        // digests are taken: they are gone before the next run opens its own.
        size_t before = entries(spool);
        std::vector<std::unique_ptr<bench::LineClient>> connections;
        for (int c = 0; c < clients; c++) {
            connections.push_back(std::make_unique<bench::LineClient>(s.server));
            std::string reply = connections.back()->command("newSession");
            if (reply != "OK ") state.SkipWithError(("no session: " + reply).c_str());
        }
        ::sync();
        std::vector<std::thread> threads;
        std::vector<std::string> replies((size_t)clients);
        auto start = Clock::now();
        for (int c = 0; c < clients; c++)
            threads.emplace_back(
                [&, c] { replies[(size_t)c] = connections[(size_t)c]->putFile("big.bin", s.big); });
        for (std::thread& thread : threads) thread.join();
        state.SetIterationTime(bench::secondsSince(start));
        for (const std::string& reply : replies)
            if (reply != "OK file stored") state.SkipWithError(reply.c_str());
        connections.clear();
        for (int wait = 0; wait < 1000 && entries(spool) > before; wait++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    state.SetBytesProcessed(state.iterations() * clients * kClientBytes);
}

void BM_SingleUpload(benchmark::State& state) {
    uploads(state, 1);
}
void BM_ParallelUploads(benchmark::State& state) {
    uploads(state, kClients);
}

void BM_GenisoimageTree(benchmark::State& state) {
    Setup& s = setup();
    std::string image = s.server.root / "image.iso";
    for (auto _ : state) {
        ::sync();
        auto start = Clock::now();
        auto result = s.server.run({"/usr/bin/genisoimage", "-disable-deep-relocation", "-joliet",
                                    "-full-iso9660-filenames", "-rational-rock", "-quiet", "-volid",
                                    "BENCH", "-o", image, s.tree});
        state.SetIterationTime(bench::secondsSince(start));
        if (result.status != 0) state.SkipWithError(result.output.c_str());
        std::filesystem::remove(image);
    }
    perFile(state);
}

// A second daemon that writes an image file first, then the disc.
struct ImageFileSetup {
    RuntimeServer server;
    ImageFileSetup() {
        bench::prepareForJobs(server, false);
        server.config["logLevel"] = "1";
        server.start();
    }
};

// The tree in a session (pipelined, not timed), then burnSession timed: on
// the fly the size pass and mkisofs into the virtual cdrecord, otherwise
// mkisofs into the image file and cdrecord from it.
void burnTree(benchmark::State& state, const RuntimeServer& server) {
    for (auto _ : state) {
        freshDisc(server);
        bench::LineClient client(server);
        for (const std::string& line :
             {std::string("setProtocol 5"), std::string("newSession"), std::string("setJoliet"),
              std::string("setRockRidge"), std::string("setVolumeID BENCH")})
            if (client.command(line).rfind("OK ", 0) != 0) state.SkipWithError(line.c_str());
        std::string content(kFileBytes, 'x');
        for (int first = 0; first < kFiles; first += 64) {
            std::string window;
            int last = std::min(kFiles, first + 64);
            for (int f = first; f < last; f++) {
                content[0] = (char)f;
                window += "putFile folder" + std::to_string(f % kFolders) + "/file" +
                          std::to_string(f) + ".txt " + std::to_string(kFileBytes) + " 644 0\n" +
                          content;
            }
            client.send(window);
            for (int f = first; f < last; f++)
                if (client.untilFinal() != "OK file stored") state.SkipWithError("not stored");
        }
        auto [seconds, reply] = bench::timedBurnSession(client);
        state.SetIterationTime(seconds);
        if (reply != "OK cdrecord success") state.SkipWithError(reply.c_str());
    }
    perFile(state);
}

void BM_BurnOnTheFly(benchmark::State& state) {
    burnTree(state, setup().server);
}
void BM_BurnImageFile(benchmark::State& state) {
    static ImageFileSetup imageFile;
    burnTree(state, imageFile.server);
}

#define ROUNDS(name, n) \
    BENCHMARK(name)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(n)

ROUNDS(BM_TarPipeline, 3);
ROUNDS(BM_UploadPlain, 9);
ROUNDS(BM_UploadPlainNoDigest, 9);
ROUNDS(BM_UploadTLS, 3);
ROUNDS(BM_UploadDelayed, 3);
ROUNDS(BM_SingleUpload, 3);
ROUNDS(BM_ParallelUploads, 3);
ROUNDS(BM_GenisoimageTree, 3);
ROUNDS(BM_BurnOnTheFly, 3);
ROUNDS(BM_BurnImageFile, 3);
ROUNDS(BM_CreateImage, 3);

}  // namespace

int main(int argc, char** argv) {
    return bench::run(argc, argv,
                      {{"BM_UploadPlain", "BM_TarPipeline", "files_per_second", 0.5},
                       {"BM_UploadPlain", "BM_UploadPlainNoDigest", "files_per_second", 0.9},
                       {"BM_UploadTLS", "BM_TarPipeline", "files_per_second", 0.4},
                       {"BM_UploadDelayed", "BM_TarPipeline", "files_per_second", 0.25},
                       {"BM_ParallelUploads", "BM_SingleUpload", "bytes_per_second", 0.8},
                       {"BM_BurnOnTheFly", "BM_GenisoimageTree", "files_per_second", 0.7},
                       {"BM_BurnImageFile", "BM_GenisoimageTree", "files_per_second", 0},
                       {"BM_CreateImage", "BM_GenisoimageTree", "files_per_second", 0}},
                      bench::kInterleaved);
}

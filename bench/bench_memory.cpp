// Memory per idle connection: the daemon's resident set (VmRSS) before and
// after 500 connections that stay idle, HTTP ones (nothing sent) and protocol
// ones ("ORVP" sent, greeting read), each kind on its own.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Daemon.h"

namespace {

constexpr int kConnections = 500;

struct Setup {
    RuntimeServer server;
    Setup() {
        // Two descriptors per connection in the daemon, one here: above the usual 1024.
        rlimit limit = {};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        server.config["maxOpenConnections"] = std::to_string(kConnections + 10);
        server.start();
    }
};

Setup& setup() {
    static Setup instance;
    return instance;
}

// Waits (at most 30 s) until the daemon runs wanted threads; false otherwise.
bool waitForThreads(pid_t pid, long long wanted, bool atLeast) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        long long threads = bench::procStatus(pid, "Threads");
        if (atLeast ? threads >= wanted : threads <= wanted) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Opens count idle connections of one kind and returns the daemon's VmRSS
// growth in KiB, or -1 when its threads did not show up or go.
template <typename Open>
long long growth(int count, Open open) {
    RuntimeServer& server = setup().server;
    long long threads = bench::procStatus(server.pid, "Threads");
    long long before = bench::procStatus(server.pid, "VmRSS");
    long long after = -1;
    {
        std::vector<std::unique_ptr<bench::LineClient>> protocol;
        std::vector<int> plain;
        // One thread per connection. Each is opened once the last is accepted:
        // the listen backlog is 5, and a refused SYN is sent again only after a second.
        bool accepted = true;
        for (int i = 0; i < count && accepted; i++) {
            open(protocol, plain);
            accepted = waitForThreads(server.pid, threads + i + 1, true);
        }
        if (accepted) after = bench::procStatus(server.pid, "VmRSS");
        for (int fd : plain) ::close(fd);
    }
    if (!waitForThreads(server.pid, threads, false)) return -1;
    return after < 0 ? -1 : after - before;
}

void openHttp(std::vector<std::unique_ptr<bench::LineClient>>&, std::vector<int>& plain) {
    plain.push_back(setup().server.connect());
}

void openProtocol(std::vector<std::unique_ptr<bench::LineClient>>& protocol, std::vector<int>&) {
    protocol.push_back(std::make_unique<bench::LineClient>(setup().server));
}

template <typename Open>
void measure(benchmark::State& state, Open open) {
    growth(kConnections, open);  // first rounds make the allocator arenas of the threads
    for (auto _ : state) {
        long long kib = growth(kConnections, open);
        if (kib < 0) {
            state.SkipWithError("the daemon's connection threads did not come or go");
            break;
        }
        state.counters["KiB_per_connection"] = (double)kib / kConnections;
        state.counters["connections"] = kConnections;
    }
}

void BM_IdleHttpConnections(benchmark::State& state) {
    measure(state, openHttp);
}
void BM_IdleProtocolConnections(benchmark::State& state) {
    measure(state, openProtocol);
}

BENCHMARK(BM_IdleHttpConnections)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleProtocolConnections)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// A 1 GiB upload over loopback TCP: through putFile into the spool, and, as
// the physical limit, a minimal receiver that copies the socket into a file;
// the same over TLS (the ORVPS server side, the client side of orvclient),
// with a minimal TLS receiver as the limit of the cipher; and the upload
// without its SHA-256, the cost of the receipt's digests, whose limit is the
// speed of SHA-256 itself.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Report.h"
#include "base/Exception.h"
#include "base/Sha256.h"
#include "burn/ServerPro.h"
#include "config/Config.h"
#include "net/SSLSocket.h"
#include "net/Socket.h"
#include "protocol/Server.h"
#include "spool/FileHashes.h"
#include "spool/Store.h"

namespace {

constexpr long long kUpload = 1LL << 30;

// A scratch installation: configuration, log and spool directories.
struct Scratch {
    std::string dir;
    Scratch() {
        char name[] = "/tmp/orv-bench-XXXXXX";
        if (!mkdtemp(name)) std::abort();
        dir = name;
        for (const char* d : {"etc", "log", "spool", "copy"})
            std::filesystem::create_directory(dir + "/" + d);
        setenv("CONFIGDIR", (dir + "/etc").c_str(), 1);
        setenv("LOGDIR", (dir + "/log").c_str(), 1);
        setenv("SPOOLDIR", (dir + "/spool").c_str(), 1);
        Config& config = Config::instance();
        config.build();
        config.setValue(keys::maxMBytesPerSession, "2000");
        config.setValue(keys::maxMBytesInSpoolDir, "4000");
        Store::setCurrent(std::make_shared<Store>());
        signal(SIGPIPE, SIG_IGN);
    }
    ~Scratch() {
        Store::setCurrent(nullptr);
        std::filesystem::remove_all(dir);
    }
};

Scratch& scratch() {
    static Scratch instance;
    return instance;
}

// Both ends of a loopback TCP connection.
struct Loopback {
    int client = -1, server = -1;
    Loopback() {
        int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, (sockaddr*)&address, sizeof address);
        ::listen(listener, 1);
        socklen_t length = sizeof address;
        ::getsockname(listener, (sockaddr*)&address, &length);
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(client, (sockaddr*)&address, sizeof address) != 0) std::abort();
        server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
    }
};

// The client: the upload's bytes as fast as the connection takes them.
template <typename Write>
void sendUpload(Write write) {
    std::vector<char> block(65536, 'u');
    for (long long left = kUpload; left > 0;) {
        int n = write(block.data(), (int)std::min<long long>(left, (long long)block.size()));
        if (n <= 0) break;
        left -= n;
    }
}

std::thread sender(int fd) {
    return std::thread([fd] {
        sendUpload([fd](const char* bytes, int count) { return (int)::write(fd, bytes, count); });
        ::shutdown(fd, SHUT_WR);
    });
}

// The TLS client: handshake (the server's certificate is the daemon's own
// self-signed one), then the upload; the server side is made by accept().
std::thread tlsSender(int fd) {
    return std::thread([fd] {
        try {
            Socket plain(fd);
            SSLSocket::ClientSettings settings;
            settings.verify = false;
            SSLSocket tls(plain, settings);
            sendUpload([&tls](const char* bytes, int count) { return tls.write(bytes, count); });
        } catch (const Exception& e) {
            std::fprintf(stderr, "TLS client: %s\n", e.message.cString());
        }
    });
}

// The ORVPS server side: the accepted socket taken over by an SSLSocket with
// the daemon's certificate rule (no ssl.pem: one generated in memory).
std::unique_ptr<SSLSocket> acceptTls(Loopback& loopback) {
    Socket accepted(loopback.server);
    loopback.server = -1;
    return std::make_unique<SSLSocket>(accepted, String());
}

// Copies what a reader yields into a file; returns the bytes copied.
template <typename Read>
long long copyToFile(const std::string& target, Read read) {
    int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<char> block(65536);
    long long copied = 0;
    for (int n; (n = read(block.data(), (int)block.size())) > 0;) {
        if (::write(out, block.data(), (size_t)n) != n) std::abort();
        copied += n;
    }
    ::close(out);
    return copied;
}

void BM_PlainCopy(benchmark::State& state) {
    std::string target = scratch().dir + "/copy/file";
    for (auto _ : state) {
        Loopback loopback;
        std::thread client = sender(loopback.client);
        int fd = loopback.server;
        long long copied = copyToFile(
            target, [fd](char* bytes, int count) { return (int)::read(fd, bytes, count); });
        client.join();
        ::close(loopback.client);
        ::close(loopback.server);
        if (copied != kUpload) state.SkipWithError("short copy");
        state.PauseTiming();
        ::unlink(target.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kUpload);
}

void BM_SslCopy(benchmark::State& state) {
    std::string target = scratch().dir + "/copy/file";
    for (auto _ : state) {
        Loopback loopback;
        std::thread client = tlsSender(loopback.client);
        long long copied = 0;
        try {
            auto tls = acceptTls(loopback);
            copied = copyToFile(target, [&tls](char* bytes, int count) {
                int error = 0;
                return tls->readSome(bytes, count, error);
            });
            tls.reset();  // both ends close at once: each waits for the other's end
            client.join();
        } catch (const Exception& e) {
            state.SkipWithError(e.message.cString());
            client.join();
        }
        if (copied != kUpload) state.SkipWithError("short copy");
        state.PauseTiming();
        ::unlink(target.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kUpload);
}

// The timed part of an upload benchmark: one putFile of the whole upload.
void upload(benchmark::State& state, ServerPro& connection) {
    static const std::string command = "putFile big " + std::to_string(kUpload) + " 644 0";
    try {
        connection.dispatchCommand(command.c_str());
    } catch (const Exception& e) {
        state.SkipWithError(e.message.cString());
    }
}

void spoolPutFile(benchmark::State& state) {
    scratch();
    for (auto _ : state) {
        state.PauseTiming();
        auto loopback = std::make_unique<Loopback>();
        auto socket = std::make_unique<Socket>(loopback->server);
        auto connection = std::make_unique<ServerPro>(*socket);
        connection->dispatchCommand("newSession bench");
        state.ResumeTiming();
        std::thread client = sender(loopback->client);
        upload(state, *connection);
        client.join();
        state.PauseTiming();
        ::close(loopback->client);
        connection.reset();  // the anonymous session goes with its connection
        socket.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kUpload);
}

// The same upload without its SHA-256: the baseline of the digest's cost.
void BM_SpoolPutFileNoDigest(benchmark::State& state) {
    FileHashes::setTaking(false);
    spoolPutFile(state);
    FileHashes::setTaking(true);
}

void BM_SpoolPutFile(benchmark::State& state) {
    spoolPutFile(state);
}

// SHA-256 of the upload's bytes from memory on one core: the digest is one
// sequence, so no upload that takes it can be faster than this.
void BM_Sha256(benchmark::State& state) {
    std::vector<unsigned char> block(1 << 20, 'u');
    for (auto _ : state) {
        Sha256 hash;
        for (long long done = 0; done < kUpload; done += (long long)block.size())
            hash.update(block.data(), block.size());
        benchmark::DoNotOptimize(hash.finish());
    }
    state.SetBytesProcessed(state.iterations() * kUpload);
}

void BM_SslPutFile(benchmark::State& state) {
    scratch();
    for (auto _ : state) {
        state.PauseTiming();
        Loopback loopback;
        std::thread client = tlsSender(loopback.client);
        std::unique_ptr<SSLSocket> tls;
        try {
            tls = acceptTls(loopback);
        } catch (const Exception& e) {
            state.SkipWithError(e.message.cString());
            client.join();
            break;
        }
        auto connection = std::make_unique<ServerPro>(*tls);
        connection->dispatchCommand("newSession bench");
        state.ResumeTiming();
        upload(state, *connection);
        state.PauseTiming();
        connection.reset();
        tls.reset();
        client.join();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kUpload);
}

// Single uploads repeated, the repetitions of all five shuffled together
// (bench::run), so that a change of the machine's other load reaches every
// figure alike; the ratios take the medians.
#define ROUNDS(name) \
    BENCHMARK(name)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(7)

ROUNDS(BM_PlainCopy);
ROUNDS(BM_SpoolPutFile);
ROUNDS(BM_SpoolPutFileNoDigest);
ROUNDS(BM_Sha256);
ROUNDS(BM_SslCopy);
ROUNDS(BM_SslPutFile);

}  // namespace

int main(int argc, char** argv) {
    return bench::run(argc, argv,
                      {{"BM_SpoolPutFile", "BM_PlainCopy", "bytes_per_second", 0.8},
                       {"BM_SpoolPutFile", "BM_SpoolPutFileNoDigest", "bytes_per_second", 0.9},
                       {"BM_SpoolPutFile", "BM_Sha256", "bytes_per_second", 0},
                       {"BM_SslPutFile", "BM_PlainCopy", "bytes_per_second", 0.5},
                       {"BM_SslPutFile", "BM_SslCopy", "bytes_per_second", 0}},
                      bench::kInterleaved);
}

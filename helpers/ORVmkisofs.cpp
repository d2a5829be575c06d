// ORVmkisofs: what growisofs runs as its mkisofs (MKISOFS) when the server
// writes a DVD from a session. It runs the mkisofs named by ORV_MKISOFS with
// its own arguments, unchanged, passes the image on its standard output as
// it comes, and takes the image's SHA-256 on the way; when mkisofs ends with
// success and the whole image was passed on, the digest goes as one line into
// the file named by ORV_IMAGE_DIGEST. A call that makes no image (-print-size,
// -version, an image into a file) runs mkisofs itself and leaves no digest.
// The descriptors it inherits (growisofs's -M /dev/fd/N) reach mkisofs.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/Exception.h"
#include "base/Sha256.h"

namespace {

constexpr size_t kBlock = 1 << 20;
constexpr size_t kBlocks = 4;  // passed on while the digest is taken of earlier ones
// Read and passed on at most at a time: a pipe is locked while it is copied
// from, and growisofs reads in small steps of its own.
constexpr size_t kStep = 64 << 10;
constexpr int kCannotRun = 127;

const char* const kNoImage[] = {"-print-size", "-version", "--version", "-help", "--help", "-o"};

[[noreturn]] void runMkisofs(const char* mkisofs, char** argv) {
    argv[0] = const_cast<char*>(mkisofs);
    ::execv(mkisofs, argv);
    std::fprintf(stderr, "ORVmkisofs: cannot run %s: %s\n", mkisofs, std::strerror(errno));
    ::_exit(kCannotRun);
}

bool writeAll(int fd, const unsigned char* data, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= (size_t)n;
    }
    return true;
}

// The digest line into path, whole or not at all.
void leaveDigest(const char* path, const std::string& hex) {
    std::string fresh = std::string(path) + ".new";
    int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "ORVmkisofs: cannot write %s: %s\n", fresh.c_str(),
                     std::strerror(errno));
        return;
    }
    std::string line = hex + "\n";
    bool written = writeAll(fd, reinterpret_cast<const unsigned char*>(line.data()), line.size());
    if (::close(fd) != 0 || !written || ::rename(fresh.c_str(), path) != 0) {
        std::fprintf(stderr, "ORVmkisofs: cannot write %s\n", path);
        ::unlink(fresh.c_str());
    }
}

// A thread that takes the digest of the blocks in their order, beside the
// copying: the image goes on while its digest is taken.
class Hasher {
  public:
    Hasher() {
        try {
            hash_.emplace();
        } catch (const Exception& e) {
            std::fprintf(stderr, "ORVmkisofs: %s\n", e.message.cString());
        }
        for (size_t i = 0; i < kBlocks; i++) free_.emplace_back(kBlock);
        thread_ = std::thread([this] { run(); });
    }
    ~Hasher() { finish(); }
    // A block to read into (waits for one).
    std::vector<unsigned char> take() {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [&] { return !free_.empty(); });
        std::vector<unsigned char> block = std::move(free_.front());
        free_.pop_front();
        block.resize(kBlock);
        return block;
    }
    void add(std::vector<unsigned char> block) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            queue_.push_back(std::move(block));
        }
        changed_.notify_all();
    }
    // The digest of every block added; empty when none can be had.
    std::string finish() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            ending_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
        if (!hash_) return "";
        std::string hex = hash_->finish();
        hash_.reset();
        return hex;
    }

  private:
    void run() {
        std::unique_lock<std::mutex> guard(lock_);
        for (;;) {
            changed_.wait(guard, [&] { return ending_ || !queue_.empty(); });
            if (queue_.empty()) return;
            std::vector<unsigned char> block = std::move(queue_.front());
            queue_.pop_front();
            guard.unlock();
            if (hash_) hash_->update(block.data(), block.size());
            guard.lock();
            free_.push_back(std::move(block));
            changed_.notify_all();
        }
    }

    std::optional<Sha256> hash_;  // the hasher thread's while it runs; none without SHA-256
    std::mutex lock_;             // guards the queues and ending_
    std::condition_variable changed_;
    std::deque<std::vector<unsigned char>> queue_, free_;
    bool ending_ = false;
    std::thread thread_;
};

// The exit status of a child for our own: its status, or its signal again.
int endAs(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) {
        std::signal(WTERMSIG(status), SIG_DFL);
        ::raise(WTERMSIG(status));
        return 128 + WTERMSIG(status);
    }
    return kCannotRun;
}

}  // namespace

int main(int argc, char** argv) {
    const char* mkisofs = std::getenv("ORV_MKISOFS");
    if (!mkisofs || !*mkisofs) {
        std::fprintf(stderr, "ORVmkisofs: ORV_MKISOFS names no mkisofs\n");
        return kCannotRun;
    }
    std::string program = mkisofs;
    const char* digestEnv = std::getenv("ORV_IMAGE_DIGEST");
    std::string digestFile = digestEnv ? digestEnv : "";
    // mkisofs sees the environment of growisofs, without ours.
    ::unsetenv("ORV_MKISOFS");
    ::unsetenv("ORV_IMAGE_DIGEST");
    bool image = !digestFile.empty();
    for (int i = 1; i < argc && image; i++)
        for (const char* word : kNoImage)
            if (std::strcmp(argv[i], word) == 0) image = false;
    if (!image) runMkisofs(program.c_str(), argv);

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) runMkisofs(program.c_str(), argv);
    ::fcntl(ends[0], F_SETPIPE_SZ, (int)kBlock);
    std::signal(SIGPIPE, SIG_IGN);
    pid_t child = ::fork();
    if (child < 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        runMkisofs(program.c_str(), argv);
    }
    if (child == 0) {
        std::signal(SIGPIPE, SIG_DFL);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::dup2(ends[1], 1) < 0) ::_exit(kCannotRun);
        runMkisofs(program.c_str(), argv);
    }
    ::close(ends[1]);
    // A roomy pipe to growisofs lets both sides move the image in large steps
    // (where allowed).
    ::fcntl(1, F_SETPIPE_SZ, (int)kBlock);

    // Each piece read goes on at once; a block goes to the digest when it is
    // full, not at every piece.
    Hasher hasher;
    bool passed = true;
    std::vector<unsigned char> block = hasher.take();
    size_t filled = 0;
    for (;;) {
        ssize_t n;
        size_t want = std::min(kStep, block.size() - filled);
        while ((n = ::read(ends[0], block.data() + filled, want)) < 0 && errno == EINTR) {
        }
        if (n <= 0) {
            passed = n == 0;
            break;
        }
        if (!writeAll(1, block.data() + filled, (size_t)n)) {
            // growisofs took no more: mkisofs is stopped, as it would be.
            passed = false;
            ::kill(child, SIGTERM);
            break;
        }
        filled += (size_t)n;
        if (filled == block.size()) {
            hasher.add(std::move(block));
            block = hasher.take();
            filled = 0;
        }
    }
    if (passed && filled > 0) {
        block.resize(filled);
        hasher.add(std::move(block));
    }
    ::close(ends[0]);
    std::string hex = hasher.finish();
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (passed && !hex.empty() && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        leaveDigest(digestFile.c_str(), hex);
    if (!passed && WIFEXITED(status) && WEXITSTATUS(status) == 0) return 1;
    return endAs(status);
}

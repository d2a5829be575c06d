/*
 * A thread pumps the image from one descriptor into a pipe, hashing each block before passing it
 * on. The constructor starts that thread, so the pipe fills before its read end is taken. Waits on
 * either side also watch the wake pipe, which lets the destructor end the pump at once. The digest
 * may be read only after the join.
 */
#include "burn/ImageRelay.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/Exception.h"
#include "base/Sha256.h"

namespace {

constexpr size_t kBlock = 1 << 20;
constexpr int kPipeBytes = 1 << 20;  // as the direct pipe had

void nonBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

ImageRelay::ImageRelay(int from) : from_(from) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw Exception("Cannot pass the image of mkisofs to cdrecord");
    input_.reset(ends[0]);
    output_.reset(ends[1]);
    ::fcntl(output_.get(), F_SETPIPE_SZ, kPipeBytes);
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) throw Exception("Cannot pass the image of mkisofs to cdrecord");
    wake_[0].reset(wake[0]);
    wake_[1].reset(wake[1]);
    // Only the write end is non-blocking: a full pipe then leads to a poll that also sees the wake
    // byte, while the reader keeps ordinary blocking reads.
    nonBlocking(output_.get());
    thread_ = std::thread([this] { run(); });
}

ImageRelay::~ImageRelay() {
    if (!thread_.joinable()) return;
    (void)!::write(wake_[1].get(), "x", 1);
    thread_.join();
}

std::optional<std::string> ImageRelay::finish() {
    if (thread_.joinable()) thread_.join();
    return digest_;
}

void ImageRelay::run() {
    Sha256 hash;
    std::vector<unsigned char> block(kBlock);
    bool complete = false;
    for (bool going = true; going;) {
        pollfd in[2] = {{from_, POLLIN, 0}, {wake_[0].get(), POLLIN, 0}};
        if (::poll(in, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (in[1].revents) break;
        ssize_t n = ::read(from_, block.data(), block.size());
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) {
            // Only a clean end of input counts as complete; a read error, a wake byte or a failed
            // write leaves no digest.
            complete = n == 0;
            break;
        }
        hash.update(block.data(), (size_t)n);
        for (size_t sent = 0; sent < (size_t)n;) {
            ssize_t w = ::write(output_.get(), block.data() + sent, (size_t)n - sent);
            if (w > 0) {
                sent += (size_t)w;
                continue;
            }
            if (w < 0 && errno != EAGAIN && errno != EINTR) {
                going = false;  // the writing program is gone
                break;
            }
            // A full pipe lands here; the unsent rest goes out from the same offset.
            pollfd out[2] = {{output_.get(), POLLOUT, 0}, {wake_[0].get(), POLLIN, 0}};
            if (::poll(out, 2, -1) > 0 && out[1].revents) {
                going = false;
                break;
            }
        }
    }
    // The end of the image, or of the relay, is the end of the writer's input.
    output_.reset();
    if (complete) digest_ = hash.finish();
}

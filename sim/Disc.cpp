/*
 * Keeps a virtual disc as an ordinary file and reads, writes and zeroes byte ranges of it. open()
 * must succeed first, since the other operations use the descriptor it stores and the destructor
 * closes. Offsets are passed with each call, so no file position is shared between them. Two free
 * functions stand apart: one walks the chunks of a WAVE file to its payload, the other keeps the
 * process asleep for good.
 */
#include "Disc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "Output.h"

namespace sim {

Disc::~Disc() {
    if (fd_ >= 0) close(fd_);
}

bool Disc::open(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    return fd_ >= 0;
}

bool Disc::write(const void* data, long long bytes, long long offset) {
    const char* p = static_cast<const char*>(data);
    // pwrite may take fewer bytes than asked, so pointer, count and offset move on together until
    // nothing is left.
    while (bytes > 0) {
        ssize_t n = pwrite(fd_, p, (size_t)bytes, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        bytes -= n;
        offset += n;
    }
    return true;
}

bool Disc::read(void* data, long long bytes, long long offset) {
    char* p = static_cast<char*>(data);
    while (bytes > 0) {
        ssize_t n = pread(fd_, p, (size_t)bytes, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            memset(p, 0, (size_t)bytes);  // never written: reads as zeros
            return true;
        }
        p += n;
        bytes -= n;
        offset += n;
    }
    return true;
}

bool Disc::zero(long long offset, long long bytes) {
    if (bytes <= 0) return true;
    struct stat st;
    if (fstat(fd_, &st) != 0) return false;
    // Only the part within the present file size needs clearing. With a 100 KB file, zeroing 64 KB
    // at 80 KB clears 20 KB here and leaves the rest to ftruncate, which extends to 144 KB.
    long long inside = std::min<long long>(bytes, st.st_size > offset ? st.st_size - offset : 0);
    if (inside > 0 &&
        fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, inside) != 0) {
        // Reached when holes cannot be punched: the same range is overwritten in pieces of up to
        // 64 KB.
        static const std::vector<char> zeros(64 * 1024);
        for (long long done = 0; done < inside;) {
            long long n = std::min<long long>((long long)zeros.size(), inside - done);
            if (!write(zeros.data(), n, offset + done)) return false;
            done += n;
        }
    }
    if (offset + bytes > st.st_size) return ftruncate(fd_, offset + bytes) == 0;
    return true;
}

bool findWavData(int fd, long long& offset, long long& length) {
    unsigned char h[12];
    if (pread(fd, h, 12, 0) != 12 || memcmp(h, "RIFF", 4) != 0 || memcmp(h + 8, "WAVE", 4) != 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    long long pos = 12;
    while (pos + 8 <= st.st_size) {
        unsigned char c[8];
        if (pread(fd, c, 8, pos) != 8) return false;
        // Little-endian size; the top byte is widened before the shift so that sizes from 2 GB up
        // stay positive.
        long long size = c[4] | c[5] << 8 | c[6] << 16 | (long long)c[7] << 24;
        if (memcmp(c, "data", 4) == 0) {
            offset = pos + 8;
            // The header may claim more than the file holds, so the length is cut at the end of
            // the file.
            length = std::min(size, st.st_size - offset);
            return true;
        }
        // Chunks are padded to even length: a size of 5 moves on by 8 + 5 + 1 = 14 bytes.
        pos += 8 + size + (size & 1);
    }
    return false;
}

void hangForever() {
    // Buffered text must go out now, because a process killed while asleep never flushes it.
    fflush(stdout);
    fflush(stderr);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(3600));
}

}  // namespace sim

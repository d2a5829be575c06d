/*
 * Feeds known bytes through pipes and socket pairs to check the readers and the writer at their
 * edges: long lines, small buffers, end of input, marks, timeouts and bad descriptors. The helpers
 * own their descriptors and close them on destruction. The last test checks the creation of parent
 * directories on disk.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/BufferInputStream.h"
#include "base/Clock.h"
#include "base/Exception.h"
#include "base/Files.h"
#include "base/InputStream.h"
#include "base/PrintWriter.h"
#include "base/SocketReader.h"

namespace {
// A pipe whose write end is filled with the given bytes and then closed.
struct FilledPipe {
    int fds[2];
    explicit FilledPipe(const std::string& bytes) {
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        // Nothing reads yet, so the bytes must fit into the pipe's own buffer or this write would
        // block for good.
        EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()), (ssize_t)bytes.size());
        // With the write end closed, a reader gets end of input after the last byte instead of
        // waiting for more.
        close(fds[1]);
    }
    ~FilledPipe() { close(fds[0]); }
    int fd() const { return fds[0]; }
};

struct SocketPair {
    int fds[2];
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    ~SocketPair() {
        close(fds[0]);
        close(fds[1]);
    }
};
}  // namespace

TEST(InputStreamTest, ReadLineCutsLongLinesAndKeepsCarriageReturns) {
    std::string longLine(2000, 'x');
    FilledPipe pipe(longLine + "\n" + "cmd\r\n" + "\xff" + "\n" + "last");
    InputStream in(pipe.fd(), 16384);
    char buffer[1024];
    ASSERT_NE(in.readLine(buffer, sizeof buffer), nullptr);
    // The 1024-byte buffer holds 1023 characters and the terminator. The rest of the line is not
    // lost but comes as the next one: 2000 - 1023 = 977.
    EXPECT_EQ(std::strlen(buffer), 1023u);
    ASSERT_NE(in.readLine(buffer, sizeof buffer), nullptr);
    EXPECT_EQ(std::strlen(buffer), 977u);
    in.readLine(buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "cmd\r");
    // Byte 0xFF must come back as 255, since -1 means end of input.
    EXPECT_EQ(in.read(), 255);
    EXPECT_EQ(in.read(), '\n');
    // A last line without a newline is still delivered; only the call after it returns null.
    EXPECT_STREQ(in.readLine(buffer, sizeof buffer), "last");
    EXPECT_EQ(in.readLine(buffer, sizeof buffer), nullptr);
    EXPECT_EQ(in.read(), -1);
}

TEST(InputStreamTest, SmallBufferRefillsAcrossLines) {
    FilledPipe pipe("alpha\nbeta\n\ngamma\n");
    // The buffer is shorter than "alpha", so a single line needs more than one fill, and the empty
    // line must not be taken for the end.
    InputStream in(pipe.fd(), 4);
    char buffer[64];
    const char* expected[] = {"alpha", "beta", "", "gamma"};
    for (const char* line : expected) EXPECT_STREQ(in.readLine(buffer, sizeof buffer), line);
    EXPECT_EQ(in.readLine(buffer, sizeof buffer), nullptr);
}

TEST(InputStreamTest, EndedSslConnectionCountsAsEndOfInput) {
    // Both exceptions carry the same text. Only the ConnectionClosed type is turned into end of
    // input; a plain Exception reaches the caller.
    struct Failing : InputStream {
        bool closed;
        Failing(bool c) : InputStream(-1, 16), closed(c) {}
        int fill() override {
            if (closed) throw ConnectionClosed(String("SSL connection error 6"));
            throw Exception("SSL connection error 6");  // the text alone decides nothing
        }
    };
    Failing ended(true);
    EXPECT_EQ(ended.read(), -1);
    Failing broken(false);
    EXPECT_THROW(broken.read(), Exception);
}

TEST(InputStreamTest, BufferInputStreamReadsWhatItsOwnerPutThere) {
    BufferInputStream in(4);
    // Only four of the five characters are copied, so the d never enters the buffer.
    std::memcpy(in.data(), "ab\ncd", 4);
    char buffer[8];
    EXPECT_STREQ(in.readLine(buffer, sizeof buffer), "ab");
    EXPECT_EQ(in.read(), 'c');
}

TEST(SocketReaderTest, ResetReturnsToMarkOnlyWithinTheLimit) {
    FilledPipe pipe("GET / HTTP/1.0\r\n\xff");
    SocketReader reader(pipe.fd(), 4);
    // The limit of 8 is larger than the reader's buffer of 4, so the six characters read next must
    // be kept across a refill for reset to work.
    reader.mark(8);
    for (char c : std::string("GET / ")) EXPECT_EQ(reader.read(), (unsigned char)c);
    reader.reset();
    EXPECT_EQ(reader.read(), 'G');
    reader.mark(2);
    for (int i = 0; i < 4; i++) reader.read();  // "ET /"
    reader.reset();                             // past the limit: stays
    EXPECT_EQ(reader.read(), ' ');
    // These ten reads take "HTTP/1.0" and the line end, leaving just the 0xFF byte.
    for (int i = 0; i < 10; i++) reader.read();
    EXPECT_EQ(reader.read(), 255);
    EXPECT_EQ(reader.read(), -1);
}

TEST(PrintWriterTest, WritesThroughItsOwnDescriptor) {
    SocketPair pair;
    {
        PrintWriter out(pair.fds[0]);
        // The writer works on a duplicate, so closing it, even twice, leaves the caller's
        // descriptor open.
        EXPECT_NE(out.descriptor(), pair.fds[0]);
        out.print("HTTP/1.0 200 OK\r\n");
        out.write("xyz", 1, 0);  // nothing, at once
        out.print(String("body"));
        out.close();
        out.close();
    }
    EXPECT_EQ(write(pair.fds[0], "!", 1), 1);  // the socket itself is still open
    char buffer[64] = {};
    // A stream socket may hand over the bytes in pieces, so the loop reads until all 22 are there:
    // 17 for the status line, 4 for "body" and 1 for "!".
    ssize_t n = 0, got;
    while (n < 22 && (got = read(pair.fds[1], buffer + n, sizeof buffer - 1 - n)) > 0) n += got;
    EXPECT_STREQ(buffer, "HTTP/1.0 200 OK\r\nbody!");
}

TEST(PrintWriterTest, PeerThatStopsReadingEndsWithTimeout) {
    SocketPair pair;
    int small = 4096;
    // The send buffer is far smaller than the 1 MiB chunk and nobody reads the other end, so the
    // write cannot finish.
    setsockopt(pair.fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    Clock::setScale(1000);  // the 60-second wait becomes 60 ms
    PrintWriter out(pair.fds[0]);
    std::string chunk(1 << 20, 'x');
    try {
        out.write(chunk.data(), 0, (int)chunk.size());
        ADD_FAILURE() << "no timeout";
    } catch (const Timeout& e) {
        EXPECT_STREQ(e.message.cString(), "timeout");
    }
    // The scale is global to the clock and would speed up later tests if left at 1000.
    Clock::setScale(1);
}

TEST(PrintWriterTest, BadDescriptorIsReported) {
    try {
        PrintWriter out(-1);
        ADD_FAILURE();
    } catch (const Exception& e) {
        // The 9 is EBADF, the error dup gives for descriptor -1.
        EXPECT_STREQ(e.message.cString(), "PrintWriter::PrintWriter: dup 9 Bad file descriptor");
    }
}

TEST(FilesTest, MakeParentDirectoriesStopsBeforeTheLastComponent) {
    char root[] = "/tmp/orv-files-XXXXXX";
    ASSERT_NE(mkdtemp(root), nullptr);
    std::string base(root);
    makeParentDirectories((base + "/a/b/c").c_str());
    makeParentDirectories((base + "/a/b/c").c_str());  // again: nothing fails
    struct stat st;
    EXPECT_EQ(stat((base + "/a/b").c_str(), &st), 0);
    // The created directories are open to their owner only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_NE(stat((base + "/a/b/c").c_str(), &st), 0);
    // Children go first, because rmdir removes only empty directories.
    rmdir((base + "/a/b").c_str());
    rmdir((base + "/a").c_str());
    rmdir(root);
}

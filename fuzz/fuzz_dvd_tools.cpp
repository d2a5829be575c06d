// The line rules of growisofs (progress, multisession start, lead-out, errors,
// mkisofs's percentages and extents) and of dvd+rw-mediainfo (medium type and
// blank state), run by the server's own operations on a copy job with the
// input as the tool's output. The first byte chooses the tool, the medium and
// whether the client asked for the tool lines; the rest is what the tool prints.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "FuzzSupport.h"
#include "base/Exception.h"
#include "burn/ServerPro.h"
#include "drives/WriterStatus.h"
#include "net/Socket.h"

namespace {
std::string toolOutput;  // what the stand-in tool prints
std::unique_ptr<Socket> connection;
std::unique_ptr<ServerPro> server;
int client = -1;

// The client leaves first, so that closing the connection does not wait for it.
void endConnection() {
    server.reset();
    ::shutdown(client, SHUT_RDWR);
    connection.reset();
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::setUpInstallation();
    const std::string tool = fuzz::scratchDirectory() + "/dvd-tool";
    toolOutput = tool + ".input";
    fuzz::writeFile(tool, "#!/bin/sh\nexec cat \"$0.input\"\n");
    if (chmod(tool.c_str(), 0755) != 0) abort();
    Config& config = Config::instance();
    config.setValue(keys::growisofsPath, tool.c_str());
    config.setValue(keys::dvdRwMediainfoPath, tool.c_str());
    config.drives[0].deviceAddress = "/dev/fuzz-writer";
    config.drives[0].rawDevice = "/dev/fuzz-writer";
    config.drives[1].deviceAddress = "/dev/fuzz-reader";
    config.drives[1].rawDevice = "/dev/fuzz-reader";

    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) abort();
    // The client reads whatever the server sends, so that no reply blocks it.
    client = ends[0];
    std::thread([] {
        char discard[65536];
        while (::read(client, discard, sizeof discard) > 0) {
        }
    }).detach();
    connection = std::make_unique<Socket>(ends[1]);
    server = std::make_unique<ServerPro>(*connection);
    server->account = "fuzz";
    server->job.DVDMode = 0;  // a copy from drive 2
    server->job.sourceDrive = 1;
    WriterStatus& entry = writerStatus[0];
    entry.owner = server.get();
    entry.ownerThread = std::this_thread::get_id();
    entry.state = WriterStatus::kReserved;
    std::atexit(endConnection);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const char* const kMedia[] = {"DVD+RW", "DVD-R", "DVD+R_DL", "CD-R"};
    fuzz::writeFile(toolOutput, fuzz::bytesOf(data + 1, size - 1));
    WriterStatus& entry = writerStatus[0];
    entry.medium = MediumInfo();
    entry.medium.mediumType = kMedia[(data[0] >> 2) & 3];
    entry.state = WriterStatus::kReserved;
    entry.percentDone = 0;
    writerStatus[1].percentDone = 0;
    server->showMkisofsLines = (data[0] & 2) != 0;
    server->job.reloadBeforeVerify = true;
    try {
        if (data[0] & 1)
            server->run_DVDplusRW_mediainfo();
        else
            server->growisofs();
    } catch (const Exception&) {
    }
    return 0;
}

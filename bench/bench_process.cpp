// Line reading of child output: the line reader alone, the cdrecord parser,
// and 100 MB through a pipe against cat reading the same producer.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "config/Config.h"
#include "process/Cdrecord.h"
#include "process/LineReader.h"
#include "process/Process.h"

namespace {

// 100 * 1048576 = 104857600, the number given to head in producer(); the two must change together,
// or the reported throughput is wrong.
constexpr long long kHundredMB = 100LL << 20;

// A scratch directory holding a large captured cdrecord output (the data CD
// write repeated to about 32 MB) and a stand-in cdrecord that prints it.
struct Capture {
    std::string dir, output, program;
    // Size of the output file, which the benchmarks multiply by their iterations.
    long long bytes = 0;
    long long lines = 0;

    Capture() {
        char name[] = "/tmp/orv-bench-XXXXXX";
        if (!mkdtemp(name)) std::abort();
        dir = name;
        std::ifstream in(
            std::string(ORV_SOURCE_DIR) + "/tests/fixtures/process/cdrecord-data-cd.txt",
            std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        std::string once = text.str();
        output = dir + "/output";
        std::ofstream out(output, std::ios::binary);
        // Appends only whole copies, so the last line is never cut and the size may pass 32 MiB by
        // less than one copy.
        while (bytes < (32LL << 20)) {
            out << once;
            bytes += (long long)once.size();
        }
        // Flushes the stream before the file is read back through a separate descriptor.
        out.close();
        program = dir + "/cdrecord";
        // The script ignores its arguments. exec replaces the shell with cat, so no extra process
        // stays behind and the exit status is cat's.
        std::ofstream(program) << "#!/bin/sh\nexec cat " << output << "\n";
        chmod(program.c_str(), 0755);

        int fd = open(output.c_str(), O_RDONLY);
        LineReader reader(fd);
        while (reader.readLine(0)) lines++;
        close(fd);
    }
    ~Capture() {
        unlink(output.c_str());
        unlink(program.c_str());
        rmdir(dir.c_str());
    }
};

Capture& capture() {
    // main makes the first call, which keeps the building of the files out of the measured times.
    static Capture c;
    return c;
}

// Opens the file anew in each iteration, so every pass reads from the start. The lines are counted
// across all iterations, while the bytes are multiplied out at the end.
void BM_LineReader(benchmark::State& state) {
    Capture& c = capture();
    long long lines = 0;
    for (auto _ : state) {
        int fd = open(c.output.c_str(), O_RDONLY);
        LineReader reader(fd);
        while (const char* line = reader.readLine(120)) {
            // Marks the pointer as used, so the compiler cannot drop the result of the read.
            benchmark::DoNotOptimize(line);
            lines++;
        }
        close(fd);
    }
    state.SetItemsProcessed(lines);
    state.SetBytesProcessed(state.iterations() * c.bytes);
}
BENCHMARK(BM_LineReader)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CdrecordNextLine(benchmark::State& state) {
    Capture& c = capture();
    long long lines = 0;
    for (auto _ : state) {
        // Declared before cdrecord, which receives its address, and so destroyed after it.
        MediumInfo medium;
        Cdrecord cdrecord(c.program.c_str(), String("1,0,0"), &medium);
        cdrecord.start(nullptr, false);
        while (const char* line = cdrecord.nextLine(120)) {
            benchmark::DoNotOptimize(line);
            lines++;
        }
        if (!cdrecord.getResult().succeeded()) state.SkipWithError("cdrecord stand-in failed");
    }
    state.SetItemsProcessed(lines);
    state.SetBytesProcessed(state.iterations() * c.bytes);
}
// Wall-clock time, because the child's work and the waiting for its output are not part of this
// process's CPU time.
BENCHMARK(BM_CdrecordNextLine)->Unit(benchmark::kMillisecond)->UseRealTime();

// The producers of 100 MB: binary data without terminators, and text lines.
const char* producer(int kind) {
    // Kind 0 has no newline at all. Kind 1 repeats a line of 65 bytes with its newline, about 1.6
    // million lines, the last cut short by head.
    return kind == 0 ? "head -c 104857600 /dev/zero"
                     : "yes 'Track 01:  120 of  300 MB written (fifo 100%) [buf  99%]  40.1x.'"
                       " | head -c 104857600";
}

// Runs the producer of the benchmark's argument through /bin/sh, with a suffix.
void startProducer(Process& process, benchmark::State& state, bool separate,
                   const char* suffix = "") {
    process.addArg(String("-c"));
    // sh -c takes the whole script as one argument, so the suffix is joined on: kind 0 with cat
    // becomes "head -c 104857600 /dev/zero | cat >/dev/null".
    process.addArg(String((std::string(producer((int)state.range(0))) + suffix).c_str()));
    process.start(nullptr, separate);
}

void BM_ChildOutputByLines(benchmark::State& state) {
    for (auto _ : state) {
        Process process("/bin/sh");
        startProducer(process, state, false);
        // The body is empty because only the draining is measured; a null line ends it.
        while (process.nextLine(120)) {
        }
        process.getResult();
    }
    state.SetBytesProcessed(state.iterations() * kHundredMB);
}
// Arg(0) and Arg(1) arrive as state.range(0) and select the producer.
BENCHMARK(BM_ChildOutputByLines)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChildOutputRaw(benchmark::State& state) {
    for (auto _ : state) {
        Process process("/bin/sh");
        startProducer(process, state, true);
        // Neither producer reads standard input.
        process.closeInput();
        // 64 KiB equals the usual capacity of a Linux pipe, so one read can empty a full one.
        char buffer[65536];
        for (;;) {
            process.waitIO();
            // Waits before each read and takes a read of 0 bytes as the end of the output.
            if (process.readOutput(buffer, sizeof buffer) == 0) break;
        }
        process.getResult();
    }
    state.SetBytesProcessed(state.iterations() * kHundredMB);
}
BENCHMARK(BM_ChildOutputRaw)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: cat reading the same producer through a pipe.
void BM_CatReadsThePipe(benchmark::State& state) {
    for (auto _ : state) {
        Process process("/bin/sh");
        startProducer(process, state, false, " | cat >/dev/null");
        // cat discards the data inside the shell's pipeline, so no lines are expected here; the
        // loop just lasts until the output closes.
        while (process.nextLine(120)) {
        }
        process.getResult();
    }
    // Counts the bytes cat consumed, although none pass through this process, so the rate compares
    // with the two benchmarks above.
    state.SetBytesProcessed(state.iterations() * kHundredMB);
}
BENCHMARK(BM_CatReadsThePipe)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Children start with the configuration at its defaults, logs in the scratch directory.
int main(int argc, char** argv) {
    // Comes first because the paths set below lie in its directory.
    Capture& c = capture();
    setenv("LOGDIR", c.dir.c_str(), 1);
    setenv("CONFIGDIR", c.dir.c_str(), 1);
    Config& config = Config::instance();
    config.passwdFile = (c.dir + "/passwd").c_str();
    config.groupFile = (c.dir + "/group").c_str();
    config.build();
    // Called only after the configuration is built, since the benchmarks start child processes;
    // this order is why the program has its own main.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

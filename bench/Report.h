#pragma once

// The main of a bench program: runs its benchmarks, then prints each server
// figure against its baseline of the same run as a ratio with its target.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

struct Ratio {
    const char* server;    // benchmark function names
    const char* baseline;  // empty: fixedBaseline is the baseline
    const char* counter;   // "bytes_per_second" or a counter of the benchmarks
    double target;         // least ratio wanted (0: none); for lowerIsBetter the most
    double fixedBaseline = 0;
    bool lowerIsBetter = false;
};

// Keeps every run's counters while the console shows them; with repetitions,
// the median's (a shared machine's other load makes single runs stray).
class Collector : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, std::map<std::string, double>> figures;
    Collector() : ConsoleReporter(isatty(1) ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            auto& own = figures[run.run_name.function_name];
            for (const auto& [name, counter] : run.counters) own[name] = counter.value;
            own["real_seconds"] = run.GetAdjustedRealTime();
        }
    }
};

inline std::string human(double value, const char* counter) {
    char text[64];
    std::string name(counter);
    if (name == "bytes_per_second")
        std::snprintf(text, sizeof text, "%.1f MiB/s", value / 1048576);
    else
        std::snprintf(text, sizeof text, "%.6g %s", value, counter);
    return text;
}

// The repetitions of a program's benchmarks run shuffled together instead of
// one benchmark after the other (unless the command line says otherwise).
constexpr bool kInterleaved = true;

inline int run(int argc, char** argv, const std::vector<Ratio>& ratios, bool interleaved = false) {
    std::vector<char*> arguments(argv, argv + argc);
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    if (interleaved) arguments.insert(arguments.begin() + 1, interleave);
    argc = (int)arguments.size();
    arguments.push_back(nullptr);
    argv = arguments.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
    bool complete = true;
    for (const Ratio& r : ratios) {
        auto server = collector.figures.find(r.server);
        auto baseline = collector.figures.find(r.baseline);
        bool fixed = !*r.baseline;
        if (server == collector.figures.end() || !server->second.count(r.counter) ||
            (!fixed &&
             (baseline == collector.figures.end() || !baseline->second.count(r.counter)))) {
            std::printf("RATIO %s / %s: no figure\n", r.server, fixed ? "fixed" : r.baseline);
            complete = false;
            continue;
        }
        double mine = server->second.at(r.counter);
        double theirs = fixed ? r.fixedBaseline : baseline->second.at(r.counter);
        double ratio = theirs > 0 ? mine / theirs : 0;
        std::string against = fixed ? human(theirs, r.counter)
                                    : std::string(r.baseline) + " " + human(theirs, r.counter);
        std::printf("RATIO %s %s / %s = %.1f %%", r.server, human(mine, r.counter).c_str(),
                    against.c_str(), ratio * 100);
        if (r.target > 0) {
            bool met = r.lowerIsBetter ? ratio <= r.target : ratio >= r.target;
            std::printf(" (target %s %.0f %%: %s)", r.lowerIsBetter ? "<=" : ">=", r.target * 100,
                        met ? "met" : "MISSED");
        }
        std::printf("\n");
    }
    std::fflush(stdout);
    // A missing figure is a failed run; a missed target is a figure to report.
    return complete ? 0 : 1;
}

}  // namespace bench

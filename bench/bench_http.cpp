// HTTP with wrk (2 threads, 10 connections): the daemon's "/status.html" and a
// static file of its web tree, against nginx serving the rendered page and the
// same file from a directory on the same machine in the same run. Every
// request asks for "Connection: close", since the daemon speaks HTTP/1.0.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Daemon.h"
#include "Report.h"

namespace {

// Serves both as wrk's -d argument and as the manual time of an iteration, so the two agree.
const int kSeconds = 5;  // of each wrk run
// The leading slash lets the same string end a URL and, appended to a "www" directory, a file
// path.
const char* const kStatic = "/default.css";

// The daemon; nginx on a port of its own with its files, pid and logs in a
// scratch directory readable by its workers.
struct Setup {
    RuntimeServer server;
    std::string wrk = bench::onPath("wrk");
    std::string nginxProgram = bench::onPath("nginx");
    std::string dir;
    // Chosen before nginx runs, because the number has to be written into nginx.conf.
    int nginxPort = RuntimeServer::freePort();
    // Stays -1 until nginx is spawned. The destructor signals only a positive pid: kill() with -1
    // would reach every process this user may signal.
    pid_t nginx = -1;
    // Empty while the setup is usable. The constructor records a failure here and returns
    // normally, so the destructor still cleans up and runWrk can report the text for each
    // benchmark.
    std::string problem;

    // The daemon starts first because nginx serves a copy of the status page that the daemon
    // renders. That snapshot is taken once, so nginx sends fixed bytes while the daemon handles
    // each request itself.
    Setup() {
        // Leaves ample room above the 10 connections wrk holds open.
        server.config["maxOpenConnections"] = "100";
        server.addWriters(2, "CD-R");
        server.start();
        if (wrk.empty() || nginxProgram.empty()) {
            problem = "wrk or nginx missing (scripts/install-deps bench)";
            return;
        }
        // mkdtemp fills in the X characters in place, so the name needs a writable array. It
        // creates the directory with mode 0700, hence the chmod below: nginx workers may run as
        // another user.
        char name[] = "/tmp/orv-bench-XXXXXX";
        if (!mkdtemp(name)) std::abort();
        dir = name;
        ::chmod(dir.c_str(), 0755);
        std::filesystem::create_directories(dir + "/www");
        std::string page = server.exchange("GET /status.html HTTP/1.0\r\n\r\n");
        size_t body = page.find("\r\n\r\n");
        // rfind with position 0 can match only at the very start, which makes it a prefix test on
        // the status line.
        if (page.rfind("HTTP/1.0 200", 0) != 0 || body == std::string::npos) {
            problem = "no status page: " + page.substr(0, 200);
            return;
        }
        // Skips the four characters of the blank line, so nginx gets the body alone and adds
        // headers of its own. The temporary stream closes at the end of the statement, so the file
        // is complete before nginx starts.
        std::ofstream(dir + "/www/status.html") << page.substr(body + 4);
        std::filesystem::copy_file(std::string(ORV_SOURCE_DIR) + "/www" + kStatic,
                                   dir + "/www" + kStatic);
        // "daemon off" keeps nginx from detaching, so the pid that spawn returns remains the one
        // to signal and wait for. The temp paths all lie in the scratch directory, so nginx needs
        // no write access to its system directories.
        std::ofstream(dir + "/nginx.conf")
            << "daemon off;\nworker_processes auto;\npid " << dir << "/nginx.pid;\n"
            << "error_log " << dir << "/error.log;\nevents { worker_connections 1024; }\n"
            << "http {\n  access_log off;\n"
            << "  types { text/html html; text/css css; }\n"
            << "  client_body_temp_path " << dir << "/body;\n  proxy_temp_path " << dir
            << "/proxy;\n  fastcgi_temp_path " << dir << "/fastcgi;\n  uwsgi_temp_path " << dir
            << "/uwsgi;\n  scgi_temp_path " << dir << "/scgi;\n"
            << "  server { listen 127.0.0.1:" << nginxPort << "; root " << dir << "/www; }\n}\n";
        // -e names the error log used before the configuration is read, so a mistake in nginx.conf
        // also ends up in the file quoted below.
        nginx = server.spawn(
            {nginxProgram, "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log"},
            dir + "/nginx.out");
        if (!listening(nginxPort)) problem = "nginx does not start: " + read(dir + "/error.log");
    }

    ~Setup() {
        // Waiting for nginx to exit before the directory is removed keeps it from using or writing
        // files there during the removal.
        if (nginx > 0) {
            ::kill(nginx, SIGTERM);
            ::waitpid(nginx, nullptr, 0);
        }
        // dir is still empty when a program was missing, as the constructor then returned before
        // creating it.
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }

    // Returns an empty string when the file cannot be opened.
    static std::string read(const std::string& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Polls for up to 10 s until the port takes a connection.
    static bool listening(int port) {
        for (int attempt = 0; attempt < 200; attempt++) {
            // Each attempt takes a new socket, since one whose connect failed cannot portably be
            // used again.
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address = {};
            address.sin_family = AF_INET;
            address.sin_port = htons((uint16_t)port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool connected = ::connect(fd, (sockaddr*)&address, sizeof address) == 0;
            ::close(fd);
            if (connected) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
};

Setup& setup() {
    // Built on the first call and shared by the four benchmarks, so they all meet the same daemon
    // and nginx; destroyed at normal program exit.
    static Setup instance;
    return instance;
}

// A wrk latency in milliseconds ("850.00us", "1.23ms", "2.00s").
double milliseconds(const std::string& text) {
    double value = std::stod(text);
    // The two-letter units come first because both contain an "s": "850.00us" gives 0.85, and
    // "2.00s" falls through to the last test and gives 2000. stod itself stops at the unit.
    if (text.find("us") != std::string::npos) return value / 1000;
    if (text.find("ms") != std::string::npos) return value;
    if (text.find('s') != std::string::npos) return value * 1000;
    return value;
}

// Runs wrk once per iteration against the given port and picks the rate, the 99th percentile and
// the error count out of its printed report.
void runWrk(benchmark::State& state, int port, const std::string& path) {
    Setup& s = setup();
    if (!s.problem.empty()) {
        state.SkipWithError(s.problem.c_str());
        // After SkipWithError this loop runs no iteration; it only completes the benchmark's
        // protocol.
        for (auto _ : state) {
        }
        return;
    }
    std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    for (auto _ : state) {
        // --latency makes wrk print the percentile table that holds the "99%" line.
        auto result = s.server.run({s.wrk, "-t2", "-c10", "-d" + std::to_string(kSeconds) + "s",
                                    "--latency", "-H", "Connection: close", url});
        std::istringstream lines(result.output);
        // -1 means the line was not found, so a report lacking either figure is rejected below.
        double rate = -1, p99 = -1;
        long long errors = 0;
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string first, second;
            words >> first >> second;
            if (first == "Requests/sec:") rate = std::stod(second);
            if (first == "99%") p99 = milliseconds(second);
            // The count is taken after the colon because the line has the form "Non-2xx or 3xx
            // responses: 12", whose second word is no number.
            if (first == "Non-2xx") errors += std::stoll(line.substr(line.find(':') + 1));
        }
        // The counters below are plain values, not rates, so this nominal time does not change
        // them.
        state.SetIterationTime(kSeconds);
        // A single error response voids the run, since quickly sent error pages would otherwise
        // raise the rate.
        if (result.status != 0 || rate < 0 || p99 < 0 || errors > 0) {
            state.SkipWithError(("wrk: " + result.output).c_str());
            break;
        }
        state.counters["requests_per_second"] = rate;
        state.counters["p99_ms"] = p99;
    }
}

void BM_DaemonStatusPage(benchmark::State& state) {
    runWrk(state, setup().server.port, "/status.html");
}
void BM_NginxStatusPage(benchmark::State& state) {
    runWrk(state, setup().nginxPort, "/status.html");
}
void BM_DaemonStaticFile(benchmark::State& state) {
    runWrk(state, setup().server.port, kStatic);
}
void BM_NginxStaticFile(benchmark::State& state) {
    runWrk(state, setup().nginxPort, kStatic);
}

// One iteration is already a full wrk run of kSeconds, so the library must not choose a count of
// its own.
BENCHMARK(BM_DaemonStatusPage)->UseManualTime()->Iterations(1);
BENCHMARK(BM_NginxStatusPage)->UseManualTime()->Iterations(1);
BENCHMARK(BM_DaemonStaticFile)->UseManualTime()->Iterations(1);
BENCHMARK(BM_NginxStaticFile)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    // Benchmarks are matched by registered name and figures by the counter keys set in runWrk;
    // renaming either requires the same change here.
    return bench::run(argc, argv,
                      {{"BM_DaemonStatusPage", "BM_NginxStatusPage", "requests_per_second", 0},
                       {"BM_DaemonStatusPage", "BM_NginxStatusPage", "p99_ms", 0, 0, true},
                       {"BM_DaemonStaticFile", "BM_NginxStaticFile", "requests_per_second", 0},
                       {"BM_DaemonStaticFile", "BM_NginxStaticFile", "p99_ms", 0, 0, true}});
}

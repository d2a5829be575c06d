/*
 * Sends one job command to the server and turns the lines that come back into progress output,
 * until a final OK or ERR ends the loop. followJob polls the connection, offers each line before
 * the final one to the caller's special handler and passes what that leaves to JobView, which
 * keeps a small state per writer and drives Progress. Ctrl-C reaches the loop only through a
 * global counter raised by the signal handler, so one InterruptCatcher may live at a time. An ERR
 * or a second Ctrl-C leaves as a Failure, after the redrawn line has been ended.
 */
#include "Job.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>

#include "Connection.h"
#include "Failure.h"
#include "Messages.h"
#include "Progress.h"
#include "Reply.h"

namespace {

// Longest wait for a line before the interrupt counter is looked at again, so that Ctrl-C is
// noticed even while the server is silent.
constexpr int kPollMillis = 250;
// Percentages of an estimated phase seen before its length is told: the
// server's figure grows by whole seconds of its estimate.
constexpr int kEstimateSamples = 3;

volatile sig_atomic_t interrupts = 0;

// Only counts: stdio and exceptions have no place in a signal handler. SIGINT stays blocked while
// it runs, so a second one cannot split the read from the write.
void countInterrupt(int) {
    interrupts = interrupts + 1;
}

// Ctrl-C while it lives asks the server to cancel instead of ending orvclient.
class InterruptCatcher {
  public:
    InterruptCatcher() {
        interrupts = 0;
        // sa_flags stays 0, without SA_RESTART, so the signal can break off a blocking wait
        // instead of having it resumed.
        struct sigaction action = {};
        action.sa_handler = countInterrupt;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &saved_);
    }
    ~InterruptCatcher() { sigaction(SIGINT, &saved_, nullptr); }
    InterruptCatcher(const InterruptCatcher&) = delete;
    InterruptCatcher& operator=(const InterruptCatcher&) = delete;

  private:
    struct sigaction saved_;
};

// Switches to minutes from 90 on: 89.4 gives "89 s", 90 gives "2 min" because 1.5 is rounded up.
std::string duration(double seconds) {
    if (seconds < 90) return std::to_string((int)std::lround(seconds)) + " s";
    return std::to_string((int)std::lround(seconds / 60)) + " min";
}

// What a job's lines mean for the person waiting for it.
class JobView {
  public:
    JobView(const JobWords& words, Progress& progress) : words_(words), progress_(progress) {}

    void show(const Reply& reply);
    // The final "OK" came: a verification still shown ended well.
    void succeeded() {
        for (auto& [writer, view] : writers_) endVerification(writer);
    }

  private:
    // What is remembered between lines of one writer; lines without a writer number share the
    // entry 0. verifyFailed holds back the good news when the verification ends.
    struct WriterView {
        bool verifying = false;
        bool verifyFailed = false;
        // The blanking's estimate, from the steps of the server's percentages.
        std::vector<double> percents;
        bool estimateTold = false;
    };

    void phase(int writer, const std::string& word);
    void percent(int writer, double value);
    void endVerification(int writer);
    std::string who(int writer) const {
        return writer > 0 ? "writer " + std::to_string(writer) + ": " : "";
    }

    const JobWords& words_;
    Progress& progress_;
    std::map<int, WriterView> writers_;
    std::map<int, std::string> phases_;
};

// Translates the server's word into the text shown; a word not listed here passes through
// unchanged.
void JobView::phase(int writer, const std::string& word) {
    if (!words_.usesWriter && (word == "writer reserved" || word == "CD detected")) return;
    std::string text = word;
    if (word == "cdrecord started" || word == "growisofs started")
        text = words_.started;
    else if (word == "making image")
        text = "making the image";
    else if (word == "CD detected")
        text = "medium detected";
    else if (word == "reload medium")
        text = "reloading the medium";
    else if (word == "reload medium done")
        text = "verifying";
    else if (word == "dvd-format started")
        text = "formatting";
    WriterView& view = writers_[writer];
    // Any other phase means that a running verification is over. This must come before the flags
    // are set below, and it compares the translated text, so "reload medium done" does not end
    // one.
    if (text != "verifying" && text != "reloading the medium") endVerification(writer);
    if (word == "verifying") {
        view.verifying = true;
        view.verifyFailed = false;
    }
    // Samples of an earlier phase would spoil the estimate; a repeated announcement of the same
    // phase keeps them.
    if (phases_[writer] != text) view.percents.clear();
    phases_[writer] = text;
    progress_.phase(writer, text);
}

// Passes the figure on, and while blanking also derives the whole duration, once per writer and
// job. The smallest step between samples stands for one second: 2, 4, 7 gives steps 2 and 3, so
// 100 / 2 = 50 and the note says "50 s".
void JobView::percent(int writer, double value) {
    progress_.percent(writer, value);
    WriterView& view = writers_[writer];
    if (phases_[writer] != "blanking" || view.estimateTold || value <= 0) return;
    view.percents.push_back(value);
    if ((int)view.percents.size() < kEstimateSamples) return;
    double step = 0;
    for (size_t i = 1; i < view.percents.size(); i++) {
        double d = view.percents[i] - view.percents[i - 1];
        // Repeated or falling figures are no step; the threshold also drops rounding noise, which
        // would give an enormous duration.
        if (d > 1e-4 && (step == 0 || d < step)) step = d;
    }
    // All samples were equal so far: nothing to divide by, so later figures are awaited.
    if (step == 0) return;
    view.estimateTold = true;
    progress_.note(who(writer) + "blanking takes about " + duration(100.0 / step) +
                   " in all, by the server's estimate");
}

// Safe to call at every possible end, as the flag is cleared first and the note appears at most
// once per verification. After a failure it stays silent.
void JobView::endVerification(int writer) {
    WriterView& view = writers_[writer];
    if (!view.verifying) return;
    view.verifying = false;
    if (!view.verifyFailed)
        progress_.note(who(writer) + "verified: the disc reads back as written");
}

void JobView::show(const Reply& reply) {
    std::string rest;
    if (reply.is("HINT")) {
        if (reply.startsWith("percentDone", &rest)) {
            percent(reply.writer, std::atof(rest.c_str()));
        } else if (reply.startsWith("rank", &rest)) {
            int ahead = std::atoi(rest.c_str());
            progress_.note("waiting: " + std::to_string(ahead) +
                           (ahead == 1 ? " job is" : " jobs are") + " ahead of this one");
        } else if (reply.startsWith("Track", &rest)) {
            // "Track 01: 12 of 30": megabytes written of the track
            long written = 0, total = 0;
            size_t colon = rest.find(": ");
            if (colon != std::string::npos &&
                std::sscanf(rest.c_str() + colon + 2, "%ld of %ld", &written, &total) == 2) {
                // A total of 0 would divide by zero, so only the detail is shown then. "12 of 30"
                // gives 40 percent and the detail "12 of 30 MB".
                if (total > 0)
                    progress_.percent(reply.writer, 100.0 * (double)written / (double)total);
                progress_.detail(reply.writer, rest.substr(colon + 2) + " MB");
            }
        } else if (reply.startsWith("receipt", &rest)) {
            progress_.note(who(reply.writer) + "receipt " + rest + " (orvclient receipt " + rest +
                           ")");
        } else if (!reply.startsWith("KByte") && !reply.startsWith("capacity") &&
                   !reply.startsWith("msinfo")) {
            phase(reply.writer, reply.text);
        }
    } else if (reply.is("INFO")) {
        if (!reply.text.empty()) progress_.note(who(reply.writer) + reply.text);
    } else if (reply.is("ORVverify")) {
        bool error = reply.text.rfind("error:", 0) == 0;
        // A missing medium also means that nothing was read back, so the disc must not be reported
        // as verified, though only "error:" lines are shown.
        if (error || reply.text.find("No medium found") != std::string::npos)
            writers_[reply.writer].verifyFailed = true;
        if (error) progress_.note(who(reply.writer) + "verification: " + reply.text);
    } else if (reply.kind == Reply::numbered) {
        if (reply.code == 199) {
            progress_.writerState(reply.text);
        } else if (reply.code == 101) {
            endVerification(reply.writer);
            progress_.note(who(reply.writer) + "copy done: " + reply.text);
        } else if (reply.code == 903) {
            // Has to be tested before the range below, which includes 903 and would report the
            // medium as refused.
            progress_.note(who(reply.writer) + "the medium carries the key \"" + reply.text + "\"");
        } else if (reply.code >= 900 && reply.code <= 905) {
            progress_.note(who(reply.writer) + "medium refused: " + reply.text);
        }
    }
}

}  // namespace

void followJob(Connection& connection, const std::string& line, const JobWords& words,
               Progress& progress, const std::function<bool(const Reply&)>& special) {
    // Installed before the command is sent, so that a Ctrl-C during sending is already counted;
    // the old handler returns on every way out.
    InterruptCatcher catcher;
    JobView view(words, progress);
    int handled = 0;
    progress.restart();
    connection.sendLine(line);
    for (;;) {
        std::optional<Reply> reply = connection.next(kPollMillis);
        // Checked before the reply, which may be absent here. A reply that came along with the
        // first Ctrl-C is still handled below.
        if (interrupts > handled) {
            handled = interrupts;
            // Two presses within one wait raise the count straight to 2, and then no "cancel" is
            // sent at all.
            if (handled > 1) {
                progress.finish();
                connection.abandon();
                throw Failure(words.what + ": interrupted; the server may still be working on it",
                              kInterrupted);
            }
            progress.note("cancelling (press Ctrl-C again to leave at once)");
            connection.sendLine("cancel");
        }
        if (!reply) continue;
        if (reply->kind == Reply::error) {
            progress.finish();
            std::string meaning = words.explainFailure ? words.explainFailure(reply->text) : "";
            if (meaning.empty()) meaning = explain(reply->text);
            // A job that ends after Ctrl-C was cancelled, whatever the server calls it.
            if (handled > 0) throw Failure(words.what + " cancelled: " + meaning, kInterrupted);
            throw Failure(words.what + " failed: " + meaning, kRefused);
        }
        if (reply->kind == Reply::ok) {
            // Must precede finish, as it may still write a note and redraw the line.
            view.succeeded();
            progress.finish();
            // The temporary string lives until the whole printf statement ends, so its c_str() is
            // still valid when printed.
            std::printf("%s\n",
                        words.done.empty() ? ("done: " + reply->text).c_str() : words.done.c_str());
            std::fflush(stdout);
            return;
        }
        bool taken = false;
        try {
            taken = special && special(*reply);
        } catch (const Failure&) {
            connection.abandon();  // the server goes on sending the image
            throw;
        }
        if (!taken) view.show(*reply);
    }
}

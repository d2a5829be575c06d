/*
 * Keeps phase, percentage and detail for each writer and shows them in one of two ways, fixed at
 * construction. On a terminal every visible change rebuilds a single line in place; elsewhere
 * phases and tenths are printed as lines of their own. lineShown_ records that the cursor stands
 * on an unfinished line, so lasting output has to go through note, or follow finish.
 */
#include "Progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <regex>

namespace {

// Falls back to 80 columns when the size is unknown or implausibly small, so the result is always
// above 20.
int terminalWidth(std::FILE* out) {
    struct winsize size = {};
    if (ioctl(fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 20) return size.ws_col;
    return 80;
}

std::string bar(double percent, int width) {
    // The clamp keeps filled within 0 and width; a negative remainder would become a huge string
    // length. 45 percent of 30 is 13.5, so 14 marks and 16 dashes.
    int filled = (int)std::lround(std::clamp(percent, 0.0, 100.0) * width / 100.0);
    return "[" + std::string((size_t)filled, '#') + std::string((size_t)(width - filled), '-') +
           "]";
}

}  // namespace

Progress::Progress(std::FILE* out, bool terminal) : out_(out), terminal_(terminal) {}

Progress::~Progress() {
    finish();
}

std::string Progress::label(int writer) const {
    return writer > 0 ? "writer " + std::to_string(writer) + ": " : "";
}

void Progress::phase(int writer, const std::string& word) {
    Writer& w = writers_[writer];
    const std::string& text = word;
    // A repeated phase must not reset the bar or print a second line.
    if (w.phase == text) return;
    w.phase = text;
    w.percent = -1;
    w.detail.clear();
    w.printedTenth = -1;
    if (terminal_) {
        redraw();
    } else {
        std::fprintf(out_, "%s%s\n", label(writer).c_str(), text.c_str());
        std::fflush(out_);
    }
}

void Progress::percent(int writer, double value) {
    Writer& w = writers_[writer];
    value = std::clamp(value, 0.0, 100.0);
    if (terminal_) {
        // Redraws only for a new whole percent; the initial -1 makes a first 0 count as new.
        bool changed = (int)value != (int)w.percent;
        w.percent = value;
        if (changed) redraw();
        return;
    }
    w.percent = value;
    int tenth = (int)(value / 10);
    // 37.5 prints "30%", and the next line comes at 40. A jump from 20 to 55 prints only 50%.
    if (tenth <= w.printedTenth || tenth == 0) return;
    w.printedTenth = tenth;
    std::fprintf(out_, "%s%s %d%%\n", label(writer).c_str(),
                 w.phase.empty() ? "progress" : w.phase.c_str(), tenth * 10);
    std::fflush(out_);
}

void Progress::detail(int writer, const std::string& text) {
    Writer& w = writers_[writer];
    if (w.detail == text) return;
    w.detail = text;
    if (terminal_) redraw();
}

void Progress::note(const std::string& text) {
    clearLine();
    std::fprintf(out_, "%s\n", text.c_str());
    std::fflush(out_);
    if (terminal_) redraw();
}

void Progress::writerState(const std::string& statusLine) {
    static const std::regex form(
        "(\\d+) (.*) (free|reserved( by \\S+)?( \\d\\d:\\d\\d:\\d\\d)?|"
        "(blanking|creating image|writing|fixating|verifying|reading) -?\\d+%)");
    std::smatch parts;
    std::string number, name, state;
    if (std::regex_match(statusLine, parts, form)) {
        number = parts[1];
        name = parts[2];
        while (!name.empty() && name.back() == ' ') name.pop_back();
        state = parts[3];
    } else {
        // Without a space, find yields npos and the whole line serves as the number.
        number = statusLine.substr(0, statusLine.find(' '));
        state = statusLine;
    }
    // The state without its clock and percentage, so that a line is written
    // when a writer changes what it does, not every second.
    std::string kind = state.substr(0, state.find_first_of("0123456789"));
    std::string& known = writerStates_[number];
    // "writing 45%" and "writing 46%" both reduce to "writing ", so only the first is noted.
    if (known == kind) return;
    known = kind;
    note("  writer " + number + (name.empty() ? "" : " (" + name + ")") + ": " + state);
}

void Progress::clearLine() {
    if (terminal_ && lineShown_) {
        std::fputs("\r\033[K", out_);
        lineShown_ = false;
    }
}

void Progress::redraw() {
    // With no writers the division below would be by zero.
    if (!terminal_ || writers_.empty()) return;
    int width = terminalWidth(out_);
    int barWidth = std::max(10, 30 / (int)writers_.size());
    std::string line;
    for (const auto& [number, w] : writers_) {
        if (!line.empty()) line += " | ";
        line += label(number) + w.phase;
        if (w.percent >= 0) {
            char figure[16];
            std::snprintf(figure, sizeof figure, " %3d%%", (int)w.percent);
            line += " " + bar(w.percent, barWidth) + figure;
        }
        if (!w.detail.empty()) line += " " + w.detail;
    }
    // A wrapped line could not be redrawn, since "\r" returns only to the start of its last row.
    if ((int)line.size() > width - 1) line.resize((size_t)(width - 1));
    std::fputs("\r\033[K", out_);
    std::fputs(line.c_str(), out_);
    std::fflush(out_);
    lineShown_ = true;
}

void Progress::finish() {
    if (terminal_ && lineShown_) {
        std::fputc('\n', out_);
        std::fflush(out_);
        lineShown_ = false;
    }
}

void Progress::restart() {
    finish();
    writers_.clear();
    // Forgotten too, so that the next job reports each writer's state anew.
    writerStates_.clear();
}

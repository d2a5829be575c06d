#pragma once

#include <cstdio>
#include <map>
#include <string>

// Shows how a job goes. On a terminal one line is redrawn in place, with a bar
// per writer; otherwise plain lines are written, one per phase and one per
// tenth done, so that logs and scripts read well.
class Progress {
  public:
    Progress(std::FILE* out, bool terminal);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // writer 0 stands for the only writer of a job.
    void phase(int writer, const std::string& word);
    void percent(int writer, double value);
    // Shown behind the bar on a terminal ("12 of 30 MB").
    void detail(int writer, const std::string& text);
    // A line of its own that stays on the screen.
    void note(const std::string& text);
    // A writer status line of the server: number, name and state.
    void writerState(const std::string& statusLine);
    // Ends the redrawn line.
    void finish();
    // Ends the line, which stays as it was, and starts afresh (a job after its upload).
    void restart();

  private:
    struct Writer {
        std::string phase;
        double percent = -1;
        std::string detail;
        int printedTenth = -1;  // plain lines: the last tenth written
    };

    void redraw();
    void clearLine();
    std::string label(int writer) const;

    std::FILE* out_;
    bool terminal_;
    bool lineShown_ = false;
    std::map<int, Writer> writers_;
    std::map<std::string, std::string> writerStates_;  // writer number -> state
};

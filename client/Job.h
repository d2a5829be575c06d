#pragma once

#include <functional>
#include <string>

class Connection;
class Progress;
struct Reply;

// What a job of the server is called, phase by phase, for the person waiting
// for it; the protocol's own words stay as the server sends them.
struct JobWords {
    JobWords(const char* what) : what(what) {}  // NOLINT: a job is named by its words
    std::string what;                           // "writing the disc": in failures
    std::string started = "writing";            // the phase "cdrecord started" begins
    bool usesWriter = true;                     // false: no writer is reserved, no medium looked at
    std::string done;  // the line at the end; "" gives "done: " + the server's text
    // What a failure means in this job, when it means more than elsewhere; ""
    // leaves the general explanation.
    std::function<std::string(const std::string& serverText)> explainFailure;
};

// Sends a job's command and follows it to its final reply; Ctrl-C asks the
// server to cancel (the job then ends with kInterrupted), a second one leaves
// at once. special takes lines of the job's own (the sectors of an image).
void followJob(Connection& connection, const std::string& line, const JobWords& words,
               Progress& progress, const std::function<bool(const Reply&)>& special = {});

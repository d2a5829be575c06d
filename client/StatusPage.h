#pragma once

#include <map>
#include <string>

#include "Connection.h"

// The writers as the server's status page shows them: the media each takes,
// its state ("free", "reserved by …", "writing (cdrecord)") and its progress.
struct WriterRow {
    std::string name;
    std::string media;
    std::string state;
    std::string progress;  // "00:04:59" left of a reservation, "42%", or ""
};

// By writer number; empty when the page cannot be had (the protocol then
// tells the names only).
std::map<std::string, WriterRow> writerRows(const Connection::Settings& settings);

// The rows of the writers' table in a status page.
std::map<std::string, WriterRow> parseWriterRows(const std::string& page);

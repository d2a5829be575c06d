#pragma once

#include <functional>
#include <memory>

#include "base/String.h"

// The configuration values the children are started with. The configuration
// pushes a new set after every reading; a start takes the set in force then,
// so a reload on another thread never changes a value under a start.
struct ProcessSettings {
    String logDir;  // where traced children leave their markers
    bool childTracing = false;
    // Programs to run, by the configuration's tool path rule.
    String cdrecordPath;
    String cdrdaoPath;
    String soxPath;
    String mpg123Path;
    String ogg123Path;
    String mpg123Args;
    // The device address of a writer by its number in the live drive table;
    // null for a number beyond the table.
    std::function<const String*(int writerNumber)> writerAddress;

    // The set in force; an empty one until the first push.
    static std::shared_ptr<const ProcessSettings> current();
    static void install(std::shared_ptr<const ProcessSettings> settings);
};

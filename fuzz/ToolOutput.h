#pragma once

#include <functional>

#include "FuzzSupport.h"
#include "base/Exception.h"
#include "process/LineReader.h"

namespace fuzz {

// The input as a tool's output: split into lines as Process::nextLine splits
// a child's output, each line handed to interpret until the input ends or a
// line throws, which ends a tool's run at once.
inline void forEachToolLine(std::string_view bytes,
                            const std::function<void(const char*)>& interpret) {
    InputDescriptor output(bytes);
    LineReader reader(output.get());
    try {
        while (const char* line = reader.readLine(0)) interpret(line);
    } catch (const Exception&) {
    }
}

}  // namespace fuzz

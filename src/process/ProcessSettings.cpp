#include "process/ProcessSettings.h"

#include "base/Lock.h"

namespace {
struct InForce {
    Mutex lock;  // held only to copy or replace the pointer, never while a set is used
    std::shared_ptr<const ProcessSettings> settings = std::make_shared<const ProcessSettings>();
};

InForce& inForce() {
    static InForce instance;
    return instance;
}
}  // namespace

std::shared_ptr<const ProcessSettings> ProcessSettings::current() {
    InForce& state = inForce();
    Guard guard(state.lock);
    return state.settings;
}

void ProcessSettings::install(std::shared_ptr<const ProcessSettings> settings) {
    if (!settings) settings = std::make_shared<const ProcessSettings>();
    InForce& state = inForce();
    Guard guard(state.lock);
    state.settings.swap(settings);
    // The old set goes with the parameter, after the guard has let go.
}

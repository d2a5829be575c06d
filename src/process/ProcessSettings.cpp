#include "process/ProcessSettings.h"

#include <atomic>

namespace {
std::atomic<std::shared_ptr<const ProcessSettings>>& inForce() {
    static std::atomic<std::shared_ptr<const ProcessSettings>> settings{
        std::make_shared<const ProcessSettings>()};
    return settings;
}
}  // namespace

std::shared_ptr<const ProcessSettings> ProcessSettings::current() {
    return inForce().load(std::memory_order_acquire);
}

void ProcessSettings::install(std::shared_ptr<const ProcessSettings> settings) {
    if (!settings) settings = std::make_shared<const ProcessSettings>();
    inForce().store(std::move(settings), std::memory_order_release);
}

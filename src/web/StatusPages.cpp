/*
 * Keeps one process-wide set of status pages behind a lock, creating the empty default on first
 * use and handing out shared ownership.
 */
#include "web/StatusPages.h"

#include "base/Lock.h"

namespace {
Mutex installedLock;  // guards installed
std::shared_ptr<StatusPages> installed;
}  // namespace

std::shared_ptr<StatusPages> StatusPages::current() {
    Guard guard(installedLock);
    if (!installed) installed = std::make_shared<StatusPages>();
    return installed;
}

void StatusPages::install(std::shared_ptr<StatusPages> pages) {
    Guard guard(installedLock);
    installed = std::move(pages);
}

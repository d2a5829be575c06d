#pragma once

#include <mutex>

// The lock type of the server: a plain non-recursive mutex, always taken
// through a scoped guard.
using Mutex = std::mutex;
using Guard = std::lock_guard<std::mutex>;
using UniqueGuard = std::unique_lock<std::mutex>;

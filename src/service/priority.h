#pragma once
// The service's priority rules mapped to Linux nice values.

#include <cstdint>
#include <optional>

namespace quarvel {

// Main worker thread priority 0 idle, 1 lowest, 2 lower, 3 normal, 4 higher, 5 highest.
// Normal and values outside the table leave the thread as it is (nullopt).
std::optional<int> ThreadPriorityToNice(int32_t priority);
// Process priority 0 idle, 1 normal, 2 high, 3 real-time; any other value (128 at start) leaves
// the process as it is (nullopt).
std::optional<int> ProcessPriorityToNice(int32_t priority);

}  // namespace quarvel

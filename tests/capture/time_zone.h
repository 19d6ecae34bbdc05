#pragma once
// Fixes the process time zone so time texts in the capture tests are predictable.

#include <cstdlib>
#include <ctime>

namespace quarvel::testing {

inline void UseUtc() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
}

}  // namespace quarvel::testing

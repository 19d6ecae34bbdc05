#pragma once
// The packet clock of the raw-socket monitor: wall-clock time read once at the anchor, advanced
// by the monotonic clock, so packet time stamps are cheap and never run backwards.

#include "common/clock.h"

namespace quarvel {

// Anchors on the first call after ResetPerfDateTime (quarvel::Now() plus steady_clock).
TDateTime PerfDateTime();
// Forgets the anchor; the next PerfDateTime takes a new one.
void ResetPerfDateTime();

}  // namespace quarvel

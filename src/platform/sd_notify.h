#pragma once
// Readiness and status messages to systemd (sd_notify). Every call is a no-op when the process
// was not started by a service manager that listens (NOTIFY_SOCKET unset).

#include <chrono>
#include <string_view>

namespace quarvel {

// True when a service manager supervises this process and waits for its readiness message.
bool NotifySocketPresent();
// The start sequence is complete: READY=1 with a status text.
void NotifyReady(std::string_view status);
// The stop sequence has begun: STOPPING=1.
void NotifyStopping();
// A free status text shown by "systemctl status".
void NotifyStatus(std::string_view status);
// Asks for more start or stop time than the unit's time-out allows (a long start delay).
void NotifyExtendTimeout(std::chrono::seconds extra);

}  // namespace quarvel

/*
 * Turns readiness, stopping, status and time-out requests into systemd notification strings and
 * passes each to sd_notify through Send. Ready and status texts go through StatusLine, which keeps
 * the text on a single line.
 */
#include "platform/sd_notify.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <string>

namespace quarvel {
namespace {

void Send(const std::string& state) {
    // unset_environment = 0: later messages (status, stopping) need the socket again.
    sd_notify(0, state.c_str());
}

std::string StatusLine(std::string_view status) {
    std::string s = "STATUS=";
    // A line break would end the STATUS assignment and start a new one, so CR and LF become
    // spaces: "up\nok" becomes "STATUS=up ok".
    for (char c : status) s += (c == '\n' || c == '\r') ? ' ' : c;
    return s;
}

}  // namespace

bool NotifySocketPresent() {
    const char* s = std::getenv("NOTIFY_SOCKET");
    return s != nullptr && *s != '\0';
}

void NotifyReady(std::string_view status) {
    Send("READY=1\n" + StatusLine(status));
}

void NotifyStopping() {
    Send("STOPPING=1");
}

void NotifyStatus(std::string_view status) {
    Send(StatusLine(status));
}

void NotifyExtendTimeout(std::chrono::seconds extra) {
    // The value is sent in microseconds: 90 s becomes "EXTEND_TIMEOUT_USEC=90000000".
    Send("EXTEND_TIMEOUT_USEC=" +
         std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(extra).count()));
}

}  // namespace quarvel

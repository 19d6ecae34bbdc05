/*
 * Captures IPv4 datagrams from an AF_PACKET socket bound to the interface that owns Addr.
 * StartMonitor resolves the interface, opens the socket and starts ReceiveLoop. ReceiveLoop
 * decodes each datagram, stamps it with the packet clock and passes it to TMonitor::Accept.
 * StopMonitor interrupts the wait, joins the thread and then closes the socket.
 */
#include "capture/monitor_socket.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "capture/packet_clock.h"
#include "capture/packet_names.h"
#include "platform/net_interface.h"
#include "platform/packet_socket.h"

namespace quarvel {

TMonitorSocket::TMonitorSocket() = default;

TMonitorSocket::~TMonitorSocket() {
    StopMonitor();
}

void TMonitorSocket::StartMonitor() {
    if (Active()) throw std::logic_error("Raw socket monitor already running");
    PrepareStart();
    // A fresh clock anchor is taken by the receive thread on its first packet after this start.
    ResetPerfDateTime();
    uint32_t addr;
    std::optional<int> ifindex;
    // A text that StrToIP rejects leaves ifindex empty, which ends in the throw below.
    if (StrToIP(Addr, addr)) ifindex = InterfaceIndexForAddress(addr);
    if (!ifindex)
        throw std::system_error(EADDRNOTAVAIL, std::generic_category(),
                                "Cannot bind to \"" + Addr + "\"");
    FSocket = std::make_unique<TPacketSocket>(*ifindex, cRawSocketBufferSize);
    FRules = MakeRules();
    // A stop flag left true by the last stop would end the new loop at once.
    FStopping = false;
    FThread = std::thread([this] { ReceiveLoop(); });
}

void TMonitorSocket::StopMonitor() {
    // Returns at once when never started, so the destructor can always call it.
    if (!FThread.joinable()) return;
    FStopping = true;
    // Wakes WaitReadable so the loop can see the flag and end.
    FSocket->Interrupt();
    FThread.join();
    FSocket.reset();
}

void TMonitorSocket::ReceiveLoop() {
    // The outer loop waits for data. The inner loop drains datagrams until Receive returns zero or
    // less, then goes back to waiting.
    while (!FStopping.load(std::memory_order_relaxed) && FSocket->WaitReadable()) {
        while (!FStopping.load(std::memory_order_relaxed)) {
            int n = FSocket->Receive(FBuffer);
            if (n <= 0) break;
            TFrameVerdict verdict =
                DecodeIPDatagram(std::span(FBuffer.data(), static_cast<size_t>(n)), FRules, FInfo);
            // Dropped datagrams are neither stamped nor counted.
            if (verdict == TFrameVerdict::Drop) continue;
            FInfo.PacketDT = PerfDateTime();
            Accept(verdict, FInfo);
        }
    }
}

}  // namespace quarvel

/*
 * Holds shared monitor state: the sorted ignore list, the parsed address and mask, the traffic
 * counters, and dispatch to OnPacketEvent. MakeRules copies FInAddr and FInAddrMask as
 * PrepareStart parsed them, and the rules point at the ignore list.
 */
#include "capture/monitor.h"

#include <exception>

#include "capture/packet_names.h"
#include "common/log.h"
#include "common/text.h"

namespace quarvel {

TMonitor::TMonitor() {
    // Sorted makes inserts keep order and skip duplicates, which the binary search in Contains
    // relies on.
    FIgnoreIPList.Sorted = true;
}

void TMonitor::SetIgnoreIP(std::string_view ip) {
    uint32_t addr;
    // Text that does not parse as an address adds nothing.
    if (StrToIP(ip, addr)) FIgnoreIPList.AddSorted(addr, CompareAddr);
}

void TMonitor::ClearIgnoreIP() {
    FIgnoreIPList.Clear();
}

void TMonitor::PrepareStart() {
    Addr = Trim(Addr);
    StrToIP(Addr, FInAddr);
    AddrMask = Trim(AddrMask);
    FInAddrMask = 0;
    // An empty mask leaves FInAddrMask at 0, which IsIgnored reads as no local network.
    if (!AddrMask.empty()) StrToIP(AddrMask, FInAddrMask);
    FTotRecvBytes.store(0);
    FTotSendBytes.store(0);
    FTotRecvPackets.store(0);
    FTotSendPackets.store(0);
}

void TMonitor::Deliver(const TPacketInfo& info) {
    try {
        // A handler exception is logged, so one failing packet does not stop the capture.
        OnPacketEvent(*this, info);
    } catch (const std::exception& e) {
        WriteDebug("TMonitor", "OnPacketEvent", e.what());
    }
}

TDecodeRules TMonitor::MakeRules() const {
    TDecodeRules rules;
    rules.InAddr = FInAddr;
    rules.InAddrMask = FInAddrMask;
    rules.IgnoreLAN = IgnoreLAN;
    rules.IgnoreData = IgnoreData;
    // Without a handler the decoders only count packets.
    rules.DecodeTransport = static_cast<bool>(OnPacketEvent);
    rules.IgnoreList = &FIgnoreIPList;
    return rules;
}

}  // namespace quarvel

#pragma once
// TMonitor: what the raw-socket and the packet-driver monitors share — the monitored address
// and mask, the ignore list, the per-direction counters and the packet handler.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "capture/find_list.h"
#include "capture/frame_decoder.h"
#include "capture/packet.h"

namespace quarvel {

class TMonitor {
  public:
    TMonitor();
    virtual ~TMonitor() = default;
    TMonitor(const TMonitor&) = delete;
    TMonitor& operator=(const TMonitor&) = delete;

    // Settings; written only while the monitor is stopped.
    std::string Addr;      // monitored IPv4 address as dotted quad ("0.0.0.0" = all)
    std::string AddrMask;  // local-network mask; empty = none
    bool IgnoreData = false;
    bool IgnoreLAN = false;
    TPacketEvent OnPacketEvent;

    // Adds the address when StrToIP accepts the text; anything else is ignored silently.
    void SetIgnoreIP(std::string_view ip);
    void ClearIgnoreIP();
    const TFindList& IgnoreIPList() const { return FIgnoreIPList; }

    // Counters of accepted packets; written by the receive thread, read from anywhere.
    int64_t TotRecvBytes() const { return FTotRecvBytes.load(std::memory_order_relaxed); }
    int64_t TotSendBytes() const { return FTotSendBytes.load(std::memory_order_relaxed); }
    int32_t TotRecvPackets() const { return FTotRecvPackets.load(std::memory_order_relaxed); }
    int32_t TotSendPackets() const { return FTotSendPackets.load(std::memory_order_relaxed); }

    virtual void StartMonitor() = 0;
    virtual void StopMonitor() = 0;

  protected:
    // Start steps shared by both monitors: Addr and AddrMask trimmed and parsed, counters zeroed.
    void PrepareStart();
    // The decode rules for the settings in force (after PrepareStart).
    TDecodeRules MakeRules() const;
    // Counts an accepted packet and delivers it when the verdict says so. Receive thread only.
    void Accept(TFrameVerdict verdict, const TPacketInfo& info) {
        if (verdict == TFrameVerdict::Drop) return;
        // Single writer: a relaxed load and store is enough and keeps the path lock-free.
        if (info.SendFlag) {
            Bump(FTotSendBytes, info.PacketLen);
            Bump(FTotSendPackets, 1);
        } else {
            Bump(FTotRecvBytes, info.PacketLen);
            Bump(FTotRecvPackets, 1);
        }
        if (verdict == TFrameVerdict::Deliver && OnPacketEvent) Deliver(info);
    }
    // Calls the handler; a failure in it is logged and never ends the receive thread.
    void Deliver(const TPacketInfo& info);

    TFindList FIgnoreIPList;
    uint32_t FInAddr = 0;
    uint32_t FInAddrMask = 0;

  private:
    template <typename T>
    static void Bump(std::atomic<T>& counter, std::type_identity_t<T> by) {
        // Unsigned arithmetic: a long-running counter wraps instead of overflowing.
        using U = std::make_unsigned_t<T>;
        counter.store(static_cast<T>(static_cast<U>(counter.load(std::memory_order_relaxed)) +
                                     static_cast<U>(by)),
                      std::memory_order_relaxed);
    }

    std::atomic<int64_t> FTotRecvBytes{0};
    std::atomic<int64_t> FTotSendBytes{0};
    std::atomic<int32_t> FTotRecvPackets{0};
    std::atomic<int32_t> FTotSendPackets{0};
};

}  // namespace quarvel

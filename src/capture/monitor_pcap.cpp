/*
 * Captures Ethernet frames through libpcap, either live on a reader thread or by replaying a
 * capture on the caller's thread. Both paths hand each frame to HandleFrame, which decodes it with
 * rules set at start and passes the result to TMonitor::Accept. StartMonitor opens the adapter,
 * builds the rules and then launches ReaderLoop. StopMonitor sets the stop flag, interrupts the
 * source and joins the thread before the handle is released. FConnected and FPcapHandle together
 * keep a live capture and a replay from running at once.
 */
#include "capture/monitor_pcap.h"

#include <algorithm>

#include "capture/packet_names.h"
#include "common/log.h"
#include "common/text.h"
#include "platform/net_interface.h"
#include "platform/pcap_source.h"

namespace quarvel {
namespace {

// Full snap length, used unless IgnoreData asks for headers only.
constexpr int cSnapLen = 2000;
constexpr int cSnapLenHeaders = 68;  // Ethernet, IPv4 and TCP headers without options
constexpr int cDriverBufferBytes = 1000000;
// Serves both as the libpcap read timeout and as the pause after a failed read in ReaderLoop.
constexpr int cReadTimeoutMs = 100;

// Time stamps of a file are whatever its records say. Beyond about 250 years either side of 1970
// a time stamp would overflow the nanosecond clock; such stamps are held at that bound.
constexpr int64_t cMaxStampSeconds = 8'000'000'000;

// Seconds are clamped before the microseconds are added, so Sec=10, Usec=500 gives 10.0005 s.
TDateTime FrameTime(const TPcapFrame& f) {
    const int64_t sec = std::clamp<int64_t>(f.Sec, -cMaxStampSeconds, cMaxStampSeconds);
    return TDateTime(std::chrono::duration_cast<TDateTime::duration>(
        std::chrono::seconds(sec) + std::chrono::microseconds(f.Usec)));
}

// Returns null for Open and None, so the caller writes its own text naming the adapter.
const char* OpenFailureText(TPcapOpenFailure f) {
    switch (f) {
        case TPcapOpenFailure::Create:
            return "Cannot allocate pcap object";
        case TPcapOpenFailure::Promiscuous:
            return "Cannot set Device Filter to Promiscuous mode";
        case TPcapOpenFailure::Directed:
            return "Cannot set Device Filter to Directed mode";
        case TPcapOpenFailure::LinkType:
            return "Cannot determine network type and speed";
        case TPcapOpenFailure::Buffer:
            return "Not enough memory to allocate Driver buffer";
        case TPcapOpenFailure::Open:
        case TPcapOpenFailure::None:
            break;
    }
    return nullptr;
}

}  // namespace

// PacketVersion only copies the library version text. The adapter lists are filled before
// MonAdapter takes the first name, and MonAdapter stays empty when enumeration fails.
TMonitorPcap::TMonitorPcap() {
    DriverVersion = PcapLibVersion();
    PacketVersion = DriverVersion;
    GetAdapterNames();
    if (!AdapterNameList.empty()) MonAdapter = AdapterNameList.front();
}

TMonitorPcap::~TMonitorPcap() {
    StopMonitor();
}

// The library's own error text goes only to the debug log; callers see the fixed LastError text.
bool TMonitorPcap::FindAdapters(std::vector<TPcapAdapter>& adapters) {
    std::string error;
    if (PcapFindAdapters(adapters, error)) return true;
    LastError = "Failed to get adaptor names";
    WriteDebug("TMonitorPcap", LastError, error);
    return false;
}

// The lists are cleared first, so a failed enumeration leaves them all empty and returns 0.
// LastError is cleared only on success.
int TMonitorPcap::GetAdapterNames() {
    AdapterNameList.clear();
    AdapterDescList.clear();
    AdapterExtList.clear();
    std::vector<TPcapAdapter> adapters;
    if (!FindAdapters(adapters)) return 0;
    for (const auto& a : adapters) {
        AdapterNameList.push_back(Trim(a.Name));
        AdapterDescList.push_back(Trim(a.Description));
        // Built from the trimmed values just pushed, so each entry is "description name".
        AdapterExtList.push_back(AdapterDescList.back() + " " + AdapterNameList.back());
    }
    LastError.clear();
    return static_cast<int>(AdapterNameList.size());
}

// Enumerates the adapters again on every call and matches the name exactly. Only the first adapter
// with that name is read, and an unknown name returns 0 with all three lists empty.
int TMonitorPcap::GetIPAddresses(const std::string& adapter, std::vector<std::string>& addrs,
                                 std::vector<std::string>& masks,
                                 std::vector<std::string>& broadcasts) {
    addrs.clear();
    masks.clear();
    broadcasts.clear();
    std::vector<TPcapAdapter> adapters;
    if (!FindAdapters(adapters)) return 0;
    for (const auto& a : adapters) {
        if (a.Name != adapter) continue;
        for (const auto& ad : a.Addresses) {
            addrs.push_back(IPToStr(ad.Addr));
            masks.push_back(IPToStr(ad.Mask));
            broadcasts.push_back(IPToStr(ad.Broadcast));
        }
        break;
    }
    return static_cast<int>(addrs.size());
}

int TMonitorPcap::SnapLen() const {
    return IgnoreData ? cSnapLenHeaders : cSnapLen;
}

void TMonitorPcap::StartMonitor() {
    if (AdapterNameList.empty() || MonAdapter.empty()) {
        LastError = "No Adaptors Found to Monitor";
        return;
    }
    // A running reader or a replay in progress both block a new start.
    if (FConnected || FPcapHandle) {
        LastError = "PCap Driver Already Running";
        return;
    }
    // Parses Addr and AddrMask and zeroes the counters before any frame can reach Accept.
    PrepareStart();
    FConnected = false;

    TPcapLiveOptions options;
    options.Device = MonAdapter;
    options.SnapLen = SnapLen();
    options.Promiscuous = Promiscuous;
    options.BufferSize = cDriverBufferBytes;
    options.TimeoutMs = cReadTimeoutMs;
    TPcapOpenFailure failure;
    std::string detail;
    FPcapHandle = TPcapSource::OpenLive(options, failure, detail);
    if (!FPcapHandle) {
        const char* text = OpenFailureText(failure);
        LastError = text ? text : "Cannot Open Adapter \"" + MonAdapter + "\"";
        WriteDebug("TMonitorPcap", LastError, detail);
        return;
    }

    // A missing MAC is recorded in LastError, but the capture still starts, with a zero address in
    // the rules.
    if (!InterfaceHardwareAddress(MonAdapter, FAdapterMac)) {
        LastError = "Failed to get adaptor MAC";
        FAdapterMac.fill(0);
    }
    FRules = MakeRules();
    // A live frame counts as sent when its source hardware address is the adapter's own.
    FRules.SentBy = TSentBy::SourceHardwareAddress;
    FRules.AdapterMac = FAdapterMac;
    FRules.IgnoreNonIP = IgnoreNonIP;
    FSnapLen = static_cast<uint32_t>(SnapLen());
    // Cleared before the thread starts; a flag left true by the last stop would end the new loop
    // at once.
    FStopping = false;
    FPcapThread = std::thread([this] { ReaderLoop(); });
    FConnected = true;
}

// Setting the flag before Interrupt lets the loop see it once its blocked read returns. The join
// comes before the reset, so the thread never touches a released handle. Without a thread, only
// the handle is reset, so the destructor can call this at any time.
void TMonitorPcap::StopMonitor() {
    FConnected = false;
    if (FPcapThread.joinable()) {
        FStopping = true;
        FPcapHandle->Interrupt();
        FPcapThread.join();
    }
    FPcapHandle.reset();
}

void TMonitorPcap::ReaderLoop() {
    RaiseReaderThreadPriority();
    std::string error, lastError;
    while (!FStopping.load(std::memory_order_relaxed)) {
        // One pass reads what is available or times out. Interrupted means StopMonitor is waiting
        // to join.
        auto r = FPcapHandle->ReadPass(&TMonitorPcap::OnLiveFrame, this, error);
        if (r == TPcapSource::TRead::Interrupted) break;
        // A good pass clears the remembered error, so a failure that comes back later is logged
        // again.
        if (r != TPcapSource::TRead::Error) {
            lastError.clear();
            continue;
        }
        // A failed read ends only this pass; the pause keeps a lasting failure (an adapter that
        // went away) from spinning, and the log names it once.
        if (error != lastError)
            WriteDebug("TMonitorPcap", "Read Error: pcap_dispatch failed", error);
        lastError = error;
        // Waits up to the read timeout but wakes early on Interrupt, so stopping is not held back
        // by the pause.
        if (FPcapHandle->WaitInterrupted(cReadTimeoutMs)) break;
    }
}

// FInfo is overwritten for every frame; the handler must copy anything it keeps.
void TMonitorPcap::HandleFrame(const TPcapFrame& frame) {
    // Live capture is cut by libpcap already; a replayed file gets the same snap length here.
    std::span<const uint8_t> bytes(frame.Data, std::min(frame.CapLen, FSnapLen));
    // The wire length goes along separately, so a cut frame still carries its original size.
    TFrameVerdict verdict = DecodeEthernetFrame(bytes, frame.WireLen, FRules, FInfo);
    // Dropped frames return before the time stamp is computed.
    if (verdict == TFrameVerdict::Drop) return;
    FInfo.PacketDT = FrameTime(frame);
    Accept(verdict, FInfo);
}

// Static trampoline for the C-style callback; self is the monitor passed to ReadPass.
void TMonitorPcap::OnLiveFrame(void* self, const TPcapFrame& frame) {
    static_cast<TMonitorPcap*>(self)->HandleFrame(frame);
}

void TMonitorPcap::OnReplayFrame(void* self, const TPcapFrame& frame) {
    auto* m = static_cast<TMonitorPcap*>(self);
    // Runs for every frame, even ones the decoder then drops, so the clock follows the whole
    // capture.
    if (m->OnReplayTime) m->OnReplayTime(FrameTime(frame));
    m->HandleFrame(frame);
}

int64_t TMonitorPcap::ReplayFile(const std::string& path) {
    if (FConnected || FPcapHandle) {
        LastError = "PCap Driver Already Running";
        return -1;
    }
    std::string error;
    auto source = TPcapSource::OpenFile(path, error);
    if (!source) {
        LastError = "Cannot open capture file \"" + path + "\": " + error;
        return -1;
    }
    return Replay(std::move(source));
}

// Refused like ReplayFile while a capture or replay holds the monitor.
int64_t TMonitorPcap::ReplayMemory(std::span<const uint8_t> capture) {
    if (FConnected || FPcapHandle) {
        LastError = "PCap Driver Already Running";
        return -1;
    }
    std::string error;
    auto source = TPcapSource::OpenMemory(capture, error);
    if (!source) {
        LastError = "Cannot open capture: " + error;
        return -1;
    }
    return Replay(std::move(source));
}

// PrepareStart zeroes the counters, so they afterwards reflect only this replay.
int64_t TMonitorPcap::Replay(std::unique_ptr<TPcapSource> source) {
    LastError.clear();
    PrepareStart();
    FRules = MakeRules();
    // A replay has no adapter MAC, so sending is decided by the IPv4 source matching Addr.
    FRules.SentBy = TSentBy::SourceAddress;
    FRules.IgnoreNonIP = IgnoreNonIP;
    FSnapLen = static_cast<uint32_t>(SnapLen());
    // Set for the whole replay so that StartMonitor and other replays refuse meanwhile.
    FConnected = true;
    int64_t frames = 0;
    // The callback takes a single context pointer, so the monitor and the frame counter travel
    // together. The lambda captures nothing, which lets it convert to a plain function pointer.
    struct TCounting {
        TMonitorPcap* Monitor;
        int64_t* Frames;
    } counting{this, &frames};
    auto onFrame = [](void* ctx, const TPcapFrame& frame) {
        auto* c = static_cast<TCounting*>(ctx);
        // Counts every frame read, including those the decoder drops.
        ++*c->Frames;
        OnReplayFrame(c->Monitor, frame);
    };
    std::string error;
    for (;;) {
        auto r = source->ReadPass(onFrame, &counting, error);
        if (r == TPcapSource::TRead::EndOfFile || r == TPcapSource::TRead::Interrupted) break;
        // Frames read before the error keep their effects and stay in the returned count.
        if (r == TPcapSource::TRead::Error) {
            LastError = "Read Error: " + error;
            break;
        }
    }
    FConnected = false;
    return frames;
}

}  // namespace quarvel

#pragma once
// TMonitorPcap: capture of whole Ethernet frames from one adapter through libpcap, on a reader
// thread; also the replay of pcap/pcapng captures through the same frame handler.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "capture/frame_decoder.h"
#include "capture/monitor.h"

namespace quarvel {

class TPcapSource;
struct TPcapFrame;
struct TPcapAdapter;

class TMonitorPcap : public TMonitor {
  public:
    // Reads the library version and enumerates the adapters; MonAdapter := the first one.
    TMonitorPcap();
    ~TMonitorPcap() override;

    // Text of the last failure; empty after a successful enumeration.
    std::string LastError;
    bool IgnoreNonIP = false;
    bool Promiscuous = false;
    std::string DriverVersion;  // libpcap's version text
    std::string PacketVersion;  // the same
    std::vector<std::string> AdapterNameList;
    std::vector<std::string> AdapterDescList;
    // "description name" per adapter.
    std::vector<std::string> AdapterExtList;
    // Device name of the adapter to open.
    std::string MonAdapter;

    // Fills the three adapter lists; returns the number of adapters.
    int GetAdapterNames();
    // Appends the adapter's IPv4 addresses, masks and broadcast addresses as dotted quads (the
    // lists are cleared first); returns their number.
    int GetIPAddresses(const std::string& adapter, std::vector<std::string>& addrs,
                       std::vector<std::string>& masks, std::vector<std::string>& broadcasts);

    // Opens MonAdapter and starts the reader thread; failures only set LastError.
    void StartMonitor() override;
    void StopMonitor() override;
    // True from a successful start (or during a replay) until stop.
    bool Connected() const { return FConnected.load(); }
    // Hardware address of the open adapter (zero when unknown).
    const TMacAddr& AdapterMac() const { return FAdapterMac; }

    // Called for every replayed frame, before it is decoded, with its time stamp; lets a replay
    // drive the process clock from the capture.
    std::function<void(TDateTime)> OnReplayTime;
    // Replays a capture file synchronously on the calling thread, as fast as the handler allows,
    // with the settings of a live start; packets whose IPv4 source equals Addr count as sent by
    // this host. Returns the number of frames read, or -1 (LastError says why). A read error
    // part-way keeps the frames before it and sets LastError.
    int64_t ReplayFile(const std::string& path);
    // The same from a capture held in memory.
    int64_t ReplayMemory(std::span<const uint8_t> capture);

  private:
    // Enumerates libpcap's adapters; false with LastError set when that fails.
    bool FindAdapters(std::vector<TPcapAdapter>& adapters);
    void ReaderLoop();
    int64_t Replay(std::unique_ptr<TPcapSource> source);
    static void OnLiveFrame(void* self, const TPcapFrame& frame);
    static void OnReplayFrame(void* self, const TPcapFrame& frame);
    void HandleFrame(const TPcapFrame& frame);
    int SnapLen() const;

    std::unique_ptr<TPcapSource> FPcapHandle;
    std::thread FPcapThread;
    std::atomic<bool> FConnected{false};
    std::atomic<bool> FStopping{false};
    TMacAddr FAdapterMac{};
    TDecodeRules FRules;
    uint32_t FSnapLen = 0;
    TPacketInfo FInfo;  // reused per frame; reader thread only
};

}  // namespace quarvel

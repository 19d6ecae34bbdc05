#pragma once
// libpcap: adapter enumeration, live capture on an adapter, and reading of pcap/pcapng files
// (from disk or memory) for replay. Frames are handed out in place, with libpcap's header.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

typedef struct pcap pcap_t;
struct pcap_pkthdr;

namespace quarvel {

// IPv4 addresses in network order (first octet in the lowest byte); 0 where libpcap has none.
struct TPcapAddress {
    uint32_t Addr = 0;
    uint32_t Mask = 0;
    uint32_t Broadcast = 0;
};

struct TPcapAdapter {
    std::string Name;
    std::string Description;
    std::vector<TPcapAddress> Addresses;  // IPv4 only
};

// Adapters in libpcap's order; false with libpcap's message in error.
bool PcapFindAdapters(std::vector<TPcapAdapter>& adapters, std::string& error);
// libpcap's version text.
std::string PcapLibVersion();
// Lifts the calling thread one nice step above normal, so capture keeps up under load; without
// the right to do so (CAP_SYS_NICE) it stays as it is.
void RaiseReaderThreadPriority();

struct TPcapFrame {
    const uint8_t* Data;
    uint32_t CapLen;   // bytes at Data
    uint32_t WireLen;  // bytes on the wire
    int64_t Sec;       // UTC time stamp
    int32_t Usec;
};
using TPcapFrameHandler = void (*)(void* context, const TPcapFrame& frame);

// The step of a live open that failed.
enum class TPcapOpenFailure { None, Create, Promiscuous, Directed, Open, LinkType, Buffer };

struct TPcapLiveOptions {
    std::string Device;
    int SnapLen = 2000;
    bool Promiscuous = false;
    int BufferSize = 1000000;
    int TimeoutMs = 100;
};

class TPcapSource {
  public:
    // Opens an Ethernet adapter; on failure returns null with the failed step and libpcap's text.
    static std::unique_ptr<TPcapSource> OpenLive(const TPcapLiveOptions& options,
                                                 TPcapOpenFailure& failure, std::string& error);
    // Opens a pcap or pcapng file of Ethernet frames.
    static std::unique_ptr<TPcapSource> OpenFile(const std::string& path, std::string& error);
    // The same from bytes in memory, which must outlive the source.
    static std::unique_ptr<TPcapSource> OpenMemory(std::span<const uint8_t> data,
                                                   std::string& error);
    ~TPcapSource();
    TPcapSource(const TPcapSource&) = delete;
    TPcapSource& operator=(const TPcapSource&) = delete;

    enum class TRead { Frames, Idle, Interrupted, EndOfFile, Error };
    // One pass: a live source waits up to the read time-out for frames (or Interrupt) and hands
    // out what arrived; a file source hands out the next batch of frames.
    TRead ReadPass(TPcapFrameHandler handler, void* context, std::string& error);
    // Ends the current and every later pass; callable from any thread.
    void Interrupt();
    // Waits up to ms or until Interrupt; true when interrupted.
    bool WaitInterrupted(int ms);

  private:
    TPcapSource(pcap_t* handle, bool live, int timeoutMs);
    static void Dispatch(unsigned char* user, const pcap_pkthdr* h, const unsigned char* bytes);

    pcap_t* FHandle;
    bool FLive;
    int FTimeoutMs;
    int FWake = -1;        // eventfd that Interrupt signals
    int FSelectable = -1;  // libpcap's descriptor (live only)
    TPcapFrameHandler FHandler = nullptr;
    void* FContext = nullptr;
};

}  // namespace quarvel

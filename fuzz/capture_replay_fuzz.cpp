// Feeds arbitrary bytes as a capture file (pcap or pcapng) through TMonitorPcap's replay: libpcap
// parses the file, the monitor's frame handler decodes whatever lengths the records claim.
#include <cstdint>
#include <span>

#include "capture/captured_packet.h"
#include "capture/monitor_pcap.h"
#include "fuzz_check.h"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One monitor for the whole run: creating it enumerates the adapters.
    static TMonitorPcap* monitor = [] {
        auto* m = new TMonitorPcap();
        m->Addr = "192.0.2.1";
        return m;
    }();
    static TCapturedPacket packet;
    static size_t inputSize = 0;
    inputSize = size;
    monitor->OnPacketEvent = [](TMonitor&, const TPacketInfo& info) {
        BuildCapturedPacket(info, packet);
        fuzz::CheckCaptured(info, packet, inputSize);
        FUZZ_CHECK(info.DataBuf.size() <= 2000);  // the replay's snap length
    };
    monitor->IgnoreData = size % 2 == 1;
    int64_t frames = monitor->ReplayMemory(std::span(data, size));
    FUZZ_CHECK(frames >= -1);
    FUZZ_CHECK(!monitor->Connected());
    FUZZ_CHECK(monitor->TotRecvPackets() + monitor->TotSendPackets() <= frames || frames < 0);
    return 0;
}

// Frames per second through frame decoding and TCapturedPacket building, replaying in memory a
// mixed capture on one thread, against a bare libpcap loop over the same bytes that does nothing
// with the frames. Prints both figures and the ratio of their costs.
//
// usage: capture_bench [frames] [repetitions]
#include <pcap/pcap.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "capture/captured_packet.h"
#include "capture/monitor_pcap.h"

using namespace quarvel;

namespace {

using TBytes = std::vector<uint8_t>;

// Fixed, locally administered MAC addresses. Frame writes the receiver first and the sender
// second, so fromHost alone decides which of the two is the source.
const uint8_t cHostMac[6] = {0x02, 0, 0, 0, 0, 0x01};
const uint8_t cPeerMac[6] = {0x02, 0, 0, 0, 0, 0x02};
// PutAddr writes this value lowest byte first, so the frame carries the octets in the order the
// comment gives.
constexpr uint32_t cHostIP = 0x016433C6;  // 198.51.100.1, first octet in the lowest byte

// Big-endian, which is network order, as the Ethernet type, the IP total length, the TCP and UDP
// ports and the UDP length all need.
void Put16(TBytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// Lowest byte first. Addresses in this file keep the first octet in the low byte, so this puts
// them on the wire in network order.
void PutAddr(TBytes& b, uint32_t a) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(a >> (8 * i)));
}

// Ethernet II header: destination MAC, source MAC, then the 16-bit type. A frame from the host
// goes to the peer MAC, and any other frame goes to the host MAC.
TBytes Frame(bool fromHost, uint16_t type, const TBytes& payload) {
    TBytes f;
    f.insert(f.end(), fromHost ? cPeerMac : cHostMac, (fromHost ? cPeerMac : cHostMac) + 6);
    f.insert(f.end(), fromHost ? cHostMac : cPeerMac, (fromHost ? cHostMac : cPeerMac) + 6);
    Put16(f, type);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// Minimal 20-byte IPv4 header. 0x45 means version 4 with five 32-bit words and no options. The
// total length counts this header plus the transport bytes. The fixed bytes give identification
// 0x1234, the don't-fragment flag and a TTL of 64.
TBytes IPv4(uint32_t src, uint32_t dst, uint8_t proto, const TBytes& transport) {
    TBytes ip{0x45, 0};
    Put16(ip, static_cast<uint16_t>(20 + transport.size()));
    ip.insert(ip.end(), {0x12, 0x34, 0x40, 0, 64, proto, 0, 0});
    PutAddr(ip, src);
    PutAddr(ip, dst);
    ip.insert(ip.end(), transport.begin(), transport.end());
    return ip;
}

// 20-byte TCP header: sequence 1, acknowledgment 0, data offset of five words (0x50), the given
// flags (0x18 is PSH+ACK and 0x02 is SYN in this file), window 0xFFFF, then the payload.
TBytes Tcp(uint16_t sport, uint16_t dport, uint8_t flags, const std::string& payload) {
    TBytes t;
    Put16(t, sport);
    Put16(t, dport);
    t.insert(t.end(), {0, 0, 0, 1, 0, 0, 0, 0, 0x50, flags, 0xFF, 0xFF, 0, 0, 0, 0});
    t.insert(t.end(), payload.begin(), payload.end());
    return t;
}

// The UDP length field counts the 8 header bytes plus len, and resize fills the payload with 'd'.
// For example, len 55 gives a 63-byte datagram whose length field reads 63.
TBytes Udp(uint16_t sport, uint16_t dport, size_t len) {
    TBytes u;
    Put16(u, sport);
    Put16(u, dport);
    Put16(u, static_cast<uint16_t>(8 + len));
    Put16(u, 0);
    u.resize(8 + len, 'd');
    return u;
}

// A classic pcap file in memory: HTTP requests with payloads and the host's replies, SYN bursts
// from many sources, UDP datagrams and ARP, in a fixed pseudo-random order.
TBytes MixedCapture(int frames) {
    // A fixed seed makes every run build the same frames in the same order, so figures from
    // separate runs can be compared.
    std::mt19937 rng(20260105);
    TBytes file;
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) file.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    // Classic pcap global header in little-endian order: magic, version 2.4, zone and accuracy
    // zero, snapshot length 65535, link type 1.
    put32(0xA1B2C3D4);
    file.insert(file.end(), {2, 0, 4, 0});
    put32(0);
    put32(0);
    put32(65535);
    put32(1);  // Ethernet
    // One 1200-byte body is shared by every reply frame, so host replies are the largest frames in
    // the mix.
    const std::string reply(1200, 'r');
    uint32_t usec = 0, sec = 1767603600;
    for (int n = 0; n < frames; ++n) {
        // The low byte 0xCB is the first octet. rng() % 5000 + 1, which runs from 1 to 5000, is
        // shifted by 8 and fills the second and third octets. 0x0A is the fourth octet.
        const uint32_t client = 0x0A000000u | (rng() % 5000 + 1) << 8 | 0xCB;  // 203.x.y.10
        // kind sets the mix. 0-29 is a client GET (30%), 30-39 a host reply (10%), 40-74 a client
        // SYN (35%), 75-89 a UDP datagram to port 53 (15%), and 90-99 an ARP request (10%).
        const int kind = static_cast<int>(rng() % 100);
        TBytes f;
        if (kind < 30) {
            std::string get = "GET /shop/Item.php?id=" + std::to_string(rng() % 100000) +
                              "&Ref=Search HTTP/1.1\r\nHost: www.Example.com\r\n"
                              "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) "
                              "AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36"
                              "\r\nAccept: text/html,application/xhtml+xml\r\nAccept-Language: "
                              "en-US,en;q=0.9\r\nCookie: session=ABCDEF0123456789\r\n\r\n";
            f = Frame(false, 0x0800,
                      IPv4(client, cHostIP, 6,
                           Tcp(static_cast<uint16_t>(40000 + rng() % 20000), 80, 0x18, get)));
        } else if (kind < 40) {
            f = Frame(true, 0x0800,
                      IPv4(cHostIP, client, 6,
                           Tcp(80, static_cast<uint16_t>(40000 + rng() % 20000), 0x18, reply)));
        } else if (kind < 75) {
            // A payload-less SYN from a high client port to a random port below 1024. These make
            // up the burst share of the mix.
            f = Frame(false, 0x0800,
                      IPv4(client, cHostIP, 6,
                           Tcp(static_cast<uint16_t>(40000 + rng() % 20000),
                               static_cast<uint16_t>(rng() % 1024), 0x02, "")));
        } else if (kind < 90) {
            f = Frame(false, 0x0800,
                      IPv4(client, cHostIP, 17,
                           Udp(static_cast<uint16_t>(50000 + rng() % 1000), 53, 40 + rng() % 40)));
        } else {
            // ARP request for IPv4 over Ethernet: hardware type 1, protocol 0x0800, address sizes
            // 6 and 4, opcode 1. Then come the sender MAC and address, a zeroed target MAC, and
            // the host as the target address.
            TBytes arp{0, 1, 8, 0, 6, 4, 0, 1};
            arp.insert(arp.end(), cPeerMac, cPeerMac + 6);
            PutAddr(arp, client);
            arp.resize(arp.size() + 6, 0);
            PutAddr(arp, cHostIP);
            f = Frame(false, 0x0806, arp);
        }
        // Records are 37 microseconds apart. usec carries into sec at one million, which happens
        // about every 27,027 frames.
        usec += 37;
        if (usec >= 1000000) {
            usec -= 1000000;
            ++sec;
        }
        put32(sec);
        put32(usec);
        // Captured and original length are equal because every frame here is shorter than the
        // 65535-byte snapshot length.
        put32(static_cast<uint32_t>(f.size()));
        put32(static_cast<uint32_t>(f.size()));
        file.insert(file.end(), f.begin(), f.end());
    }
    return file;
}

double ThreadSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Processor seconds of this thread (time on the core, not on the wall, so other work on the
// machine does not count) for each of the runs, repeated in turn; the best of each run is the
// one least disturbed.
std::vector<double> Best(int repetitions, const std::vector<std::function<void()>>& runs) {
    // 1e30 marks a run as not yet timed. Each repetition can only lower it.
    std::vector<double> best(runs.size(), 1e30);
    // One untimed round first: buffers reach their working sizes and the heap settles.
    for (const auto& run : runs) run();
    // The runs take turns within each repetition, so a slow spell of the machine hits all of them
    // alike instead of only one.
    for (int r = 0; r < repetitions; ++r) {
        for (size_t k = 0; k < runs.size(); ++k) {
            double t0 = ThreadSeconds();
            runs[k]();
            best[k] = std::min(best[k], ThreadSeconds() - t0);
        }
    }
    return best;
}

int64_t BareRead(const TBytes& capture) {
    // fmemopen lets libpcap read the in-memory file as a stream. The const_cast only satisfies the
    // signature; mode "rb" reads and never writes.
    FILE* f = ::fmemopen(const_cast<uint8_t*>(capture.data()), capture.size(), "rb");
    char errbuf[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_fopen_offline(f, errbuf);
    if (!p) {
        std::fprintf(stderr, "pcap: %s\n", errbuf);
        std::exit(1);
    }
    int64_t frames = 0;
    // A count of -1 sets no limit, so pcap_dispatch reads the file to its end. pcap wants a plain
    // function pointer, so the lambda captures nothing and counts through the user pointer to
    // frames.
    pcap_dispatch(
        p, -1,
        [](u_char* user, const pcap_pkthdr*, const u_char*) {
            ++*reinterpret_cast<int64_t*>(user);
        },
        reinterpret_cast<u_char*>(&frames));
    pcap_close(p);
    return frames;
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number. 0 frames yields a capture holding only the
    // global header.
    const int frames = argc > 1 ? std::atoi(argv[1]) : 200000;
    const int repetitions = argc > 2 ? std::atoi(argv[2]) : 15;
    const TBytes capture = MixedCapture(frames);

    // Three monitors read the same bytes. decoding has a handler that does nothing. building fills
    // one reused record. buildingNew makes a new record for each packet.
    TMonitorPcap decoding, building, buildingNew;
    TCapturedPacket packet;
    std::vector<TCapturedPacket> sink(1);
    int64_t bareFrames = 0, replayed = 0, delivered = 0, payloadBytes = 0;
    // Every monitor gets the host's address, the same one cHostIP holds.
    for (TMonitorPcap* m : {&decoding, &building, &buildingNew}) m->Addr = "198.51.100.1";
    decoding.OnPacketEvent = [&](TMonitor&, const TPacketInfo&) {};
    building.OnPacketEvent = [&](TMonitor&, const TPacketInfo& info) {
        BuildCapturedPacket(info, packet);  // the sniffer reuses one record the same way
        ++delivered;
        payloadBytes += static_cast<int64_t>(packet.DataRaw.size());
    };
    buildingNew.OnPacketEvent = [&](TMonitor&, const TPacketInfo& info) {
        sink[0] = BuildCapturedPacket(info);  // a fresh record per packet
    };
    // The indices of t follow this list: 0 is the bare read, 1 decode only, 2 the reused record, 3
    // a new record each time.
    const std::vector<double> t = Best(repetitions, {[&] { bareFrames = BareRead(capture); },
                                                     [&] { decoding.ReplayMemory(capture); },
                                                     [&] {
                                                         // The counters are reset on every run, so the
                                                         // printed delivered count and payload total belong
                                                         // to one replay. They are not summed over the
                                                         // warm-up and the repetitions.
                                                         delivered = payloadBytes = 0;
                                                         replayed = building.ReplayMemory(capture);
                                                     },
                                                     [&] { buildingNew.ReplayMemory(capture); }});
    const double bare = t[0], decodeOnly = t[1], full = t[2], byValue = t[3];

    // Both readers must have seen every frame. Otherwise the rates below would be computed over a
    // count that was not processed.
    if (replayed != frames || bareFrames != frames) {
        std::fprintf(stderr, "read %lld / %lld of %d frames\n", static_cast<long long>(replayed),
                     static_cast<long long>(bareFrames), frames);
        return 1;
    }
    std::printf("mixed capture: %d frames, %.1f MB, %lld delivered, %.1f MB payload copied\n",
                frames, capture.size() / 1e6, static_cast<long long>(delivered),
                payloadBytes / 1e6);
    std::printf("bare libpcap read:                    %12.0f frames/s\n", frames / bare);
    std::printf("decode only (TPacketInfo):            %12.0f frames/s\n", frames / decodeOnly);
    std::printf("decode + TCapturedPacket (reused):    %12.0f frames/s\n", frames / full);
    std::printf("decode + TCapturedPacket (new each):  %12.0f frames/s\n", frames / byValue);
    // Example: a bare read of 0.05 s and a reused-record run of 0.12 s give a ratio of 2.40,
    // within the 3.00 target. 200,000 frames in 0.12 s is about 1.67 million frames/s, above the
    // 1,000,000 target.
    std::printf("cost ratio (reused / bare read):      %12.2f\n", full / bare);
    std::printf("targets: >= 1000000 frames/s, ratio <= 3.00: %s\n",
                frames / full >= 1e6 && full / bare <= 3.0 ? "met" : "NOT met");
    return 0;
}

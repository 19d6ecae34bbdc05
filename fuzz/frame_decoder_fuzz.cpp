// Feeds arbitrary bytes to both frame decoders, under settings taken from the first two bytes,
// and builds the captured packet of whatever is delivered.
#include <cstdint>
#include <span>

#include "capture/captured_packet.h"
#include "capture/frame_decoder.h"
#include "capture/packet_names.h"
#include "fuzz_check.h"

using namespace quarvel;

namespace {

const TFindList& IgnoreList() {
    static const TFindList list = [] {
        TFindList l;
        l.Sorted = true;
        for (const char* ip : {"10.0.0.5", "192.168.1.1", "255.255.255.255"}) {
            uint32_t a;
            StrToIP(ip, a);
            l.AddSorted(a, CompareAddr);
        }
        return l;
    }();
    return list;
}

void CheckAddressText(const TPacketInfo& info, const TCapturedPacket& p) {
    if (info.EtherProto != cEtherTypeIPv4) return;
    uint32_t back = 0;
    // Dotted quads read back to the same address, except the forms the parser refuses.
    if (StrToIP(p.SourceIP, back)) FUZZ_CHECK(back == info.AddrSrc);
    FUZZ_CHECK(IPToStr(info.AddrSrc) == p.SourceIP);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t a = data[0], b = data[1];
    std::span<const uint8_t> bytes(data + 2, size - 2);

    TDecodeRules rules;
    rules.IgnoreData = a & 0x01;
    rules.IgnoreNonIP = a & 0x02;
    rules.IgnoreLAN = a & 0x04;
    rules.DecodeTransport = !(a & 0x08);
    rules.SentBy = (a & 0x10) ? TSentBy::SourceHardwareAddress : TSentBy::SourceAddress;
    if (a & 0x20) rules.IgnoreList = &IgnoreList();
    rules.InAddrMask = (a & 0x40) ? 0x00FFFFFFu : 0;
    rules.InAddr = b * 0x01010101u;
    rules.AdapterMac = {b, b, b, b, b, b};
    // Wire lengths: the captured size, a little more, or anything up to the full 32 bits.
    const uint32_t wire = (a & 0x80) ? static_cast<uint32_t>(bytes.size()) + b
                                     : static_cast<uint32_t>(bytes.size()) * (b + 1u);

    TPacketInfo info;
    TCapturedPacket packet;
    TFrameVerdict v = DecodeEthernetFrame(bytes, wire, rules, info);
    if (v == TFrameVerdict::Deliver) {
        BuildCapturedPacket(info, packet);
        fuzz::CheckCaptured(info, packet, bytes.size());
        CheckAddressText(info, packet);
        if (info.EtherProto == cEtherTypeIPv4 && rules.IgnoreData) FUZZ_CHECK(info.DataBuf.empty());
    }
    FUZZ_CHECK(rules.DecodeTransport || v != TFrameVerdict::Deliver);

    v = DecodeIPDatagram(bytes, rules, info);
    if (v == TFrameVerdict::Deliver) {
        BuildCapturedPacket(info, packet);
        fuzz::CheckCaptured(info, packet, bytes.size());
        CheckAddressText(info, packet);
        FUZZ_CHECK(info.DataBuf.size() <= static_cast<size_t>(cRawSocketBufferSize));
        FUZZ_CHECK(info.PacketLen <= cRawSocketBufferSize + cEtherHeaderLen);
        if (rules.IgnoreData) FUZZ_CHECK(info.DataBuf.empty());
    }
    return 0;
}

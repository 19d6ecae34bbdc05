/*
 * Defines an abort-on-failure check macro and one shared check that the packet fuzz targets run on
 * each delivered packet and the record built from it. CheckCaptured ties the record back to the
 * decoded info: payload sizes against the input, the three raw payload copies against each other,
 * and text fields against fixed length ranges.
 */
#pragma once
// Invariant checks shared by the fuzz targets: a broken invariant aborts, which libFuzzer
// reports with the input that caused it.

#include <cstdio>
#include <cstdlib>

#include "capture/packet.h"

// The do/while(0) wrapper makes the macro one statement, even after an unbraced if; the failing
// condition's text and location go to stderr before abort.
#define FUZZ_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

namespace quarvel::fuzz {

// What every delivered packet and its captured form must satisfy.
inline void CheckCaptured(const TPacketInfo& info, const TCapturedPacket& p, size_t inputSize) {
    FUZZ_CHECK(info.DataBuf.size() <= inputSize);
    // DataBuf may be empty while DataLen is positive, as when IgnoreData skips the copy; once
    // filled, it must match DataLen exactly.
    FUZZ_CHECK(info.DataBuf.empty() || static_cast<int32_t>(info.DataBuf.size()) == info.DataLen);
    FUZZ_CHECK(info.PacketLen >= 0);
    FUZZ_CHECK(p.DataRawLen == info.DataLen);
    FUZZ_CHECK(p.DataRaw.size() == p.DataRawLower.size());
    FUZZ_CHECK(p.DataRaw.size() == p.DataRawAsBytes.size());
    // A DataLen of zero or below must leave DataRaw empty, since BuildCapturedPacket copies the
    // payload only when DataLen > 0.
    FUZZ_CHECK(info.DataLen > 0 || p.DataRaw.empty());
    for (size_t i = 0; i < p.DataRaw.size(); ++i) {
        char c = p.DataRaw[i];
        // Lowering is ASCII-only: only A-Z shift by 32, e.g. 'Q' (81) becomes 'q' (113); every
        // other byte stays as it is.
        char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
        FUZZ_CHECK(p.DataRawLower[i] == lower);
    }
    FUZZ_CHECK(p.Time.size() == 12);
    // The same bounds must also hold for the hardware-address text that non-IPv4 records carry in
    // these fields.
    FUZZ_CHECK(p.SourceIP.size() >= 7 && p.SourceIP.size() <= 17);
    FUZZ_CHECK(p.DestIP.size() >= 7 && p.DestIP.size() <= 17);
    FUZZ_CHECK(p.FromServer == info.SendFlag);
    // BuildCapturedPacket resets these and never fills them, so a non-empty value means data
    // leaked from an earlier packet into the reused record.
    FUZZ_CHECK(!p.Turned && p.DataCleaned.empty() && p.DataRawAsBytesStr.empty());
}

}  // namespace quarvel::fuzz

#pragma once
// The mapping from a monitor's TPacketInfo to the TCapturedPacket every check receives.

#include "capture/packet.h"

namespace quarvel {

TCapturedPacket BuildCapturedPacket(const TPacketInfo& info);
// Same into an existing record, reusing its string buffers (every field is overwritten).
void BuildCapturedPacket(const TPacketInfo& info, TCapturedPacket& packet);

}  // namespace quarvel

#pragma once
// AF_PACKET capture of IPv4 datagrams, IP header first, in both directions: the Linux form of a
// raw socket in receive-all mode.

#include <cstdint>
#include <span>

namespace quarvel {

class TPacketSocket {
  public:
    // Opens the socket on the interface (0 = every interface); datagrams are cut at snapLen
    // bytes in the kernel already. Throws std::system_error when the kernel refuses.
    TPacketSocket(int ifindex, int snapLen);
    ~TPacketSocket();
    TPacketSocket(const TPacketSocket&) = delete;
    TPacketSocket& operator=(const TPacketSocket&) = delete;

    // Blocks until a datagram waits or Interrupt was called; false once interrupted.
    bool WaitReadable();
    // Reads the next waiting IPv4 datagram into buf, cut at buf.size(). Returns its length,
    // 0 when none waits, -1 on a read error.
    int Receive(std::span<uint8_t> buf);
    // Makes WaitReadable return false, now and from then on; callable from any thread.
    void Interrupt();

  private:
    int FSocket = -1;
    int FWake = -1;  // eventfd that Interrupt signals
};

}  // namespace quarvel

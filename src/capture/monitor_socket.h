#pragma once
// TMonitorSocket: capture of every IPv4 datagram in and out of the interface that owns Addr,
// without a capture library (AF_PACKET), on its own receive thread.

#include <array>
#include <atomic>
#include <memory>
#include <thread>

#include "capture/frame_decoder.h"
#include "capture/monitor.h"

namespace quarvel {

class TPacketSocket;

class TMonitorSocket : public TMonitor {
  public:
    TMonitorSocket();
    ~TMonitorSocket() override;

    // Opens the socket on the interface that holds Addr ("0.0.0.0": every interface) and starts
    // the receive thread. Throws std::system_error when Addr is no local address or the socket
    // cannot be opened, std::logic_error when already running.
    void StartMonitor() override;
    // Closes the socket after the receive thread has ended; no event follows.
    void StopMonitor() override;
    bool Active() const { return FThread.joinable(); }

  private:
    void ReceiveLoop();

    std::unique_ptr<TPacketSocket> FSocket;
    std::thread FThread;
    std::atomic<bool> FStopping{false};
    TDecodeRules FRules;
    TPacketInfo FInfo;  // reused per datagram; receive thread only
    std::array<uint8_t, cRawSocketBufferSize> FBuffer{};
};

}  // namespace quarvel

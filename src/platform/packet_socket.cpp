#include "platform/packet_socket.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if_arp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quarvel {
namespace {

// Room for bursts while the packet handler is busy (it may write database rows).
constexpr int cReceiveBufferBytes = 4 * 1024 * 1024;

[[noreturn]] void ThrowErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

TPacketSocket::TPacketSocket(int ifindex, int snapLen) {
    // Protocol 0: nothing is queued before the filter is attached and the socket is bound.
    FSocket = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (FSocket < 0) ThrowErrno("Cannot create packet socket");
    FWake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (FWake < 0) {
        int err = errno;
        ::close(FSocket);
        throw std::system_error(err, std::generic_category(), "Cannot create eventfd");
    }
    try {
        // Outgoing packets reach only sockets of protocol ETH_P_ALL, so the socket takes every
        // protocol and this filter keeps IPv4, cut at snapLen so the queue holds no bulk.
        sock_filter code[] = {
            BPF_STMT(BPF_LD | BPF_H | BPF_ABS, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_PROTOCOL)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IP, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, static_cast<uint32_t>(snapLen)),
            BPF_STMT(BPF_RET | BPF_K, 0),
        };
        sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
        if (::setsockopt(FSocket, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0)
            ThrowErrno("Cannot attach packet filter");
        int size = cReceiveBufferBytes;
        // FORCE passes the system limit when privileged; the plain form is the fallback.
        if (::setsockopt(FSocket, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
            ::setsockopt(FSocket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_ll sll{};
        sll.sll_family = AF_PACKET;
        sll.sll_protocol = htons(ETH_P_ALL);
        sll.sll_ifindex = ifindex;
        if (::bind(FSocket, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0)
            ThrowErrno("Cannot bind packet socket");
    } catch (...) {
        ::close(FSocket);
        ::close(FWake);
        throw;
    }
}

TPacketSocket::~TPacketSocket() {
    ::close(FSocket);
    ::close(FWake);
}

bool TPacketSocket::WaitReadable() {
    pollfd fds[2] = {{FSocket, POLLIN, 0}, {FWake, POLLIN, 0}};
    for (;;) {
        int rc = ::poll(fds, 2, -1);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return false;
        return (fds[1].revents & POLLIN) == 0;
    }
}

int TPacketSocket::Receive(std::span<uint8_t> buf) {
    for (;;) {
        sockaddr_ll from{};
        socklen_t fromLen = sizeof from;
        ssize_t n = ::recvfrom(FSocket, buf.data(), buf.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
        }
        if (from.sll_protocol != htons(ETH_P_IP)) continue;
        // Loopback shows every packet twice, leaving and arriving; keep the arrival only.
        if (from.sll_pkttype == PACKET_OUTGOING && from.sll_hatype == ARPHRD_LOOPBACK) continue;
        return static_cast<int>(n);
    }
}

void TPacketSocket::Interrupt() {
    uint64_t one = 1;
    // The eventfd counter cannot overflow from a handful of writes; the result is irrelevant.
    [[maybe_unused]] ssize_t n = ::write(FWake, &one, sizeof one);
}

}  // namespace quarvel

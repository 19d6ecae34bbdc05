/*
 * Wraps libpcap for the capture reader: factories open a live device, a capture file or an
 * in-memory capture, refuse any that is not Ethernet, and hand the pcap handle to a TPcapSource
 * that owns it. ReadPass stores the caller's handler, waits in poll on a live source's selectable
 * descriptor beside an eventfd, then lets pcap_dispatch feed each frame through the static
 * Dispatch trampoline; file sources are read in batches until end of file. Interrupt signals the
 * eventfd and breaks libpcap's loop.
 */
#include "platform/pcap_source.h"

#include <netinet/in.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>

namespace quarvel {
namespace {

// Frames handed out per file pass; small enough that Interrupt is honoured promptly.
constexpr int cFileBatch = 4096;

// A missing or non-IPv4 address gives 0, so an absent netmask or broadcast address shows as
// 0.0.0.0.
uint32_t FromSockaddr(const sockaddr* sa) {
    if (sa == nullptr || sa->sa_family != AF_INET) return 0;
    const auto* b =
        reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
           static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

// Replay decodes Ethernet frames only; a file of another link type is refused as a whole.
bool IsEthernet(pcap_t* p, std::string& error) {
    if (pcap_datalink(p) == DLT_EN10MB) return true;
    const char* name = pcap_datalink_val_to_name(pcap_datalink(p));
    error = std::string("link type ") + (name ? name : "unknown") + " is not Ethernet";
    return false;
}

}  // namespace

// Every device is listed, one without IPv4 addresses with an empty Addresses; on failure adapters
// stays empty and error holds libpcap's text.
bool PcapFindAdapters(std::vector<TPcapAdapter>& adapters, std::string& error) {
    adapters.clear();
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    pcap_if_t* list = nullptr;
    if (pcap_findalldevs(&list, errbuf) != 0) {
        error = errbuf;
        return false;
    }
    for (pcap_if_t* d = list; d != nullptr; d = d->next) {
        TPcapAdapter a;
        a.Name = d->name ? d->name : "";
        a.Description = d->description ? d->description : "";
        for (pcap_addr_t* ad = d->addresses; ad != nullptr; ad = ad->next) {
            if (ad->addr == nullptr || ad->addr->sa_family != AF_INET) continue;
            a.Addresses.push_back(
                {FromSockaddr(ad->addr), FromSockaddr(ad->netmask), FromSockaddr(ad->broadaddr)});
        }
        adapters.push_back(std::move(a));
    }
    pcap_freealldevs(list);
    return true;
}

std::string PcapLibVersion() {
    return pcap_lib_version();
}

// getpriority may legitimately return -1, so errno, cleared first, tells failure apart; a refused
// setpriority is ignored.
void RaiseReaderThreadPriority() {
    // Linux applies a nice value set for the thread id to that thread alone.
    int tid = static_cast<int>(::gettid());
    errno = 0;
    int current = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (errno == 0) ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), current - 1);
}

// Takes ownership of handle: it is closed even when the eventfd cannot be made, so the caller must
// never close it. Only live sources poll, so only they get a selectable descriptor.
TPcapSource::TPcapSource(pcap_t* handle, bool live, int timeoutMs)
    : FHandle(handle), FLive(live), FTimeoutMs(timeoutMs) {
    FWake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (FWake < 0) {
        pcap_close(FHandle);
        throw std::system_error(errno, std::generic_category(), "Cannot create eventfd");
    }
    if (FLive) FSelectable = pcap_get_selectable_fd(FHandle);
}

TPcapSource::~TPcapSource() {
    pcap_close(FHandle);
    ::close(FWake);
}

std::unique_ptr<TPcapSource> TPcapSource::OpenLive(const TPcapLiveOptions& o,
                                                   TPcapOpenFailure& failure, std::string& error) {
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    // Starts as Create so the early pcap_create failure reports it; each later step sets its own
    // kind, and None is set only on success.
    failure = TPcapOpenFailure::Create;
    pcap_t* p = pcap_create(o.Device.c_str(), errbuf);
    if (p == nullptr) {
        error = errbuf;
        return nullptr;
    }
    auto fail = [&](TPcapOpenFailure f, std::string text) -> std::unique_ptr<TPcapSource> {
        failure = f;
        error = std::move(text);
        pcap_close(p);
        return nullptr;
    };
    // Promiscuous-mode refusals are reported as Promiscuous or Directed after what was requested,
    // so the caller knows which mode failed.
    TPcapOpenFailure promiscFailure =
        o.Promiscuous ? TPcapOpenFailure::Promiscuous : TPcapOpenFailure::Directed;
    if (pcap_set_snaplen(p, o.SnapLen) != 0 || pcap_set_timeout(p, o.TimeoutMs) != 0)
        return fail(TPcapOpenFailure::Create, pcap_geterr(p));
    // Each frame as it arrives: without immediate mode Linux libpcap hands frames over in blocks
    // that fill for the whole read time-out, which would hold an attack packet up to 100 ms
    // before it is inspected and its sender blocked.
    if (pcap_set_immediate_mode(p, 1) != 0) return fail(TPcapOpenFailure::Create, pcap_geterr(p));
    if (pcap_set_promisc(p, o.Promiscuous ? 1 : 0) != 0)
        return fail(promiscFailure, pcap_geterr(p));
    if (pcap_set_buffer_size(p, o.BufferSize) != 0)
        return fail(TPcapOpenFailure::Buffer, pcap_geterr(p));
    // Positive warnings from pcap_activate fall through and the source opens, except
    // PROMISC_NOTSUP, which is treated as a failure.
    int rc = pcap_activate(p);
    if (rc == PCAP_ERROR_PROMISC_PERM_DENIED || rc == PCAP_WARNING_PROMISC_NOTSUP)
        return fail(promiscFailure, rc < 0 ? pcap_geterr(p) : pcap_statustostr(rc));
    if (rc < 0) {
        std::string text = pcap_geterr(p);
        // Some errors leave pcap_geterr empty, so the generic text of the status code is used.
        if (text.empty()) text = pcap_statustostr(rc);
        return fail(TPcapOpenFailure::Open, text);
    }
    if (std::string text; !IsEthernet(p, text)) return fail(TPcapOpenFailure::LinkType, text);
    // The reader waits in poll (with the eventfd beside it), so libpcap itself never blocks.
    if (pcap_setnonblock(p, 1, errbuf) != 0) return fail(TPcapOpenFailure::Open, errbuf);
    failure = TPcapOpenFailure::None;
    return std::unique_ptr<TPcapSource>(new TPcapSource(p, true, o.TimeoutMs));
}

std::unique_ptr<TPcapSource> TPcapSource::OpenFile(const std::string& path, std::string& error) {
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    pcap_t* p = pcap_open_offline(path.c_str(), errbuf);
    if (p == nullptr) {
        error = errbuf;
        return nullptr;
    }
    if (!IsEthernet(p, error)) {
        pcap_close(p);
        return nullptr;
    }
    return std::unique_ptr<TPcapSource>(new TPcapSource(p, false, 0));
}

// fmemopen reads the span in place without copying, so data must outlive the returned source.
std::unique_ptr<TPcapSource> TPcapSource::OpenMemory(std::span<const uint8_t> data,
                                                     std::string& error) {
    if (data.empty()) {
        error = "empty capture";
        return nullptr;
    }
    // Read-only stream: fmemopen never writes through the pointer in mode "rb".
    FILE* f = ::fmemopen(const_cast<uint8_t*>(data.data()), data.size(), "rb");
    if (f == nullptr) {
        error = "fmemopen failed";
        return nullptr;
    }
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    pcap_t* p = pcap_fopen_offline(f, errbuf);
    if (p == nullptr) {
        // libpcap takes the stream over only when it succeeds.
        std::fclose(f);
        error = errbuf;
        return nullptr;
    }
    if (!IsEthernet(p, error)) {
        pcap_close(p);
        return nullptr;
    }
    return std::unique_ptr<TPcapSource>(new TPcapSource(p, false, 0));
}

// user carries the TPcapSource given by ReadPass; the frame points into libpcap's buffer and is
// valid only during the handler call.
void TPcapSource::Dispatch(unsigned char* user, const pcap_pkthdr* h, const unsigned char* bytes) {
    auto* self = reinterpret_cast<TPcapSource*>(user);
    TPcapFrame frame{bytes, h->caplen, h->len, static_cast<int64_t>(h->ts.tv_sec),
                     static_cast<int32_t>(h->ts.tv_usec)};
    self->FHandler(self->FContext, frame);
}

TPcapSource::TRead TPcapSource::ReadPass(TPcapFrameHandler handler, void* context,
                                         std::string& error) {
    FHandler = handler;
    FContext = context;
    if (FLive) {
        pollfd fds[2] = {{FSelectable, POLLIN, 0}, {FWake, POLLIN, 0}};
        int rc = ::poll(fds, 2, FTimeoutMs);
        if (rc < 0 && errno != EINTR) {
            error = std::string("poll: ") + std::strerror(errno);
            return TRead::Error;
        }
        // The eventfd is checked first and never drained, so once Interrupt has run every later
        // live pass returns Interrupted, even with frames waiting.
        if (fds[1].revents & POLLIN) return TRead::Interrupted;
        if (rc <= 0) return TRead::Idle;
    }
    // Live passes take all that is buffered; file passes stop after cFileBatch frames so an
    // interrupt is seen between batches.
    int n = pcap_dispatch(FHandle, FLive ? -1 : cFileBatch, &TPcapSource::Dispatch,
                          reinterpret_cast<unsigned char*>(this));
    if (n == PCAP_ERROR_BREAK) return TRead::Interrupted;
    if (n < 0) {
        error = pcap_geterr(FHandle);
        return TRead::Error;
    }
    // A live handle is nonblocking, so 0 means nothing was ready; an offline read returns 0 only
    // at end of file.
    if (n == 0) return FLive ? TRead::Idle : TRead::EndOfFile;
    return TRead::Frames;
}

void TPcapSource::Interrupt() {
    uint64_t one = 1;
    // The eventfd counter cannot overflow from a handful of writes; the result is irrelevant.
    [[maybe_unused]] ssize_t n = ::write(FWake, &one, sizeof one);
    // Both signals are needed: the eventfd wakes a live reader blocked in poll, while breakloop
    // stops a dispatch already running, which is the only way to halt a file pass.
    pcap_breakloop(FHandle);
}

// Returns true as soon as Interrupt has run, also if it ran earlier, since the counter is never
// read; timeout, EINTR or a poll error count as not interrupted.
bool TPcapSource::WaitInterrupted(int ms) {
    pollfd fd{FWake, POLLIN, 0};
    return ::poll(&fd, 1, ms) > 0;
}

}  // namespace quarvel

/*
 * Builds the constant name tables and the text conversions of packet fields. Per-packet lookups
 * index arrays built once on first use, or precomputed at compile time, instead of searching. The
 * "To" variants write into a caller's string to reuse its buffer, and the plain forms wrap them.
 */
#include "capture/packet_names.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <iterator>

namespace quarvel {
namespace {

// Searched linearly by GetEtherProtoName.
constexpr TEtherProto cEtherProtos[] = {
    {0x0200, "PUP"},  {0x0600, "XNS"},  {0x0800, "IP"},   {0x0806, "ARP"},  {0x0835, "RARP"},
    {0x6007, "SCA"},  {0x809B, "ATLK"}, {0x80F3, "AARP"}, {0x8137, "IPX"},  {0x8138, "NOVL"},
    {0x814C, "SNMP"}, {0x86DD, "IPV6"}, {0x88AD, "XIMT"}, {0x900D, "LOOP"},
};

constexpr TIPProto cIPProtos[] = {
    {0, "IP"}, {1, "ICMP"}, {2, "IGMP"}, {6, "TCP"}, {17, "UDP"}, {128, "ISO-IP"},
};

// Must stay strictly ascending by port; the assertion below stops compilation otherwise.
constexpr TWellKnownSvc cWellKnownSvcs[] = {
    {0, "LOOPBACK"},       {1, "TCPMUX"},         {7, "ECHO"},           {9, "DISCARD"},
    {13, "DAYTIME"},       {17, "QOTD"},          {19, "CHARGEN"},       {20, "FTP_DATA"},
    {21, "FTP_CTL"},       {22, "SSH"},           {23, "TELNET"},        {25, "SMTP"},
    {37, "TIME"},          {42, "NAME"},          {43, "WHOIS"},         {53, "DNS"},
    {66, "SQL*NET"},       {67, "BOOTPS"},        {68, "BOOTPC"},        {69, "TFTP"},
    {70, "GOPHER"},        {79, "FINGER"},        {80, "HTTP"},          {88, "KERBEROS"},
    {92, "NPP"},           {93, "DCP"},           {109, "POP2"},         {110, "POP3"},
    {111, "SUNRPC"},       {119, "NNTP"},         {123, "NTP"},          {135, "LOCSVC"},
    {137, "NETBIOS-NAME"}, {138, "NETBIOS-DATA"}, {139, "NETBIOS-SESS"}, {161, "SNMP"},
    {162, "SNMPTRAP"},     {220, "IMAP3"},        {443, "HTTPS"},        {445, "MS-DS-SMB"},
    {514, "SYSLOG"},       {520, "ROUTER"},       {1433, "MSSQLSRV"},    {1434, "MSSQLMON"},
    {3306, "MYSQL"},       {5900, "VNC"},
};

constexpr bool StrictlyAscending() {
    for (size_t i = 1; i < std::size(cWellKnownSvcs); ++i)
        if (cWellKnownSvcs[i - 1].port >= cWellKnownSvcs[i].port) return false;
    return true;
}
// The service lookup finds the first matching row by binary search, which needs this order.
static_assert(StrictlyAscending());
// Fixes the row counts; adding a row means updating this assertion.
static_assert(std::size(cWellKnownSvcs) == 46 && std::size(cEtherProtos) == 14);

// Indexed by byte value so the per-packet lookups need no search and no allocation.
struct TByteNames {
    // Owned strings, because unnamed protocols get decimal text made at construction. The returned
    // views point into this static object.
    std::array<std::string, 256> IPProto;
    std::array<std::string_view, 256> IcmpType;

    TByteNames() {
        for (int i = 0; i < 256; ++i) IPProto[i] = std::to_string(i);
        // Names overwrite the decimal defaults, so 6 gives "TCP" and 50 gives "50".
        for (const auto& p : cIPProtos) IPProto[p.iType] = std::string(p.iName);
        IcmpType.fill("UNKNOWN");
        IcmpType[0] = "ECHO_REPLY";
        IcmpType[3] = "DEST-UNREA";
        IcmpType[4] = "SRC_Q";
        IcmpType[5] = "REDIR";
        IcmpType[8] = "ECHO";
        IcmpType[11] = "TTLX";
        IcmpType[12] = "BADPAR";
        IcmpType[13] = "TIME";
        IcmpType[14] = "TIME_REPLY";
        IcmpType[15] = "INFO";
        IcmpType[16] = "INFO_REPLY";
    }
};

// Built on the first call; C++ runs the initialisation once, even with concurrent first calls.
const TByteNames& ByteNames() {
    static const TByteNames names;
    return names;
}

// Decimal text of every octet value, so an address needs no divisions.
struct TOctetText {
    // Not null-terminated; Len is 1 to 3.
    char Text[3];
    uint8_t Len;
};

constexpr std::array<TOctetText, 256> MakeOctetTexts() {
    std::array<TOctetText, 256> t{};
    for (unsigned v = 0; v < 256; ++v) {
        TOctetText& o = t[v];
        // 205 gives '2','0','5' with Len 3, and 7 gives '7' with Len 1.
        if (v >= 100) o.Text[o.Len++] = static_cast<char>('0' + v / 100);
        if (v >= 10) o.Text[o.Len++] = static_cast<char>('0' + v / 10 % 10);
        o.Text[o.Len++] = static_cast<char>('0' + v % 10);
    }
    return t;
}

constexpr std::array<TOctetText, 256> cOctetTexts = MakeOctetTexts();

// Always two digits, so 5 gives "05".
void Write2(char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10 % 10);
    p[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

const std::span<const TEtherProto> EtherProtoTable(cEtherProtos);
const std::span<const TIPProto> IPProtoTable(cIPProtos);
const std::span<const TWellKnownSvc> WellKnownSvcTable(cWellKnownSvcs);

void IPToStrTo(uint32_t addr, std::string& out) {
    char buf[16];
    size_t n = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) buf[n++] = '.';
        const TOctetText& o = cOctetTexts[(addr >> (8 * i)) & 0xFF];
        std::memcpy(buf + n, o.Text, 3);  // buf has room for the unused third byte
        n += o.Len;
    }
    // resize + copy instead of assign: assign's general path (aliasing checks) costs more here.
    out.resize(n);
    std::memcpy(out.data(), buf, n);
}

std::string IPToStr(uint32_t addr) {
    std::string s;
    IPToStrTo(addr, s);
    return s;
}

bool StrToIP(std::string_view text, uint32_t& addr) {
    addr = 0;
    if (text.size() < 7) return false;
    uint32_t parts[4] = {0, 0, 0, 0};
    size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        size_t end = text.size();
        if (i < 3) {
            end = text.find('.', start);
            // Fewer than three dots fail here. A fourth dot ends up in the last part and fails the
            // digit check.
            if (end == std::string_view::npos) return false;
        }
        std::string_view part = text.substr(start, end - start);
        uint32_t v = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + static_cast<uint32_t>(c - '0');
            // Checked after every digit, so a long run of digits cannot overflow, while leading
            // zeros as in "001" still pass.
            if (v > 255) return false;
        }
        parts[i] = v;
        start = end + 1;
    }
    if (parts[0] == 0 && (parts[1] | parts[2] | parts[3]) != 0) return false;
    // The first part goes into the lowest byte, matching IPToStr.
    addr = parts[0] | parts[1] << 8 | parts[2] << 16 | parts[3] << 24;
    return true;
}

std::string MacToStr(const TMacAddr& mac) {
    static constexpr char cHex[] = "0123456789abcdef";
    // 17 characters is six hex pairs plus five dashes. The dashes are pre-filled, and each pair
    // lands at i*3.
    std::string s(17, '-');
    for (size_t i = 0; i < 6; ++i) {
        s[i * 3] = cHex[mac[i] >> 4];
        s[i * 3 + 1] = cHex[mac[i] & 0x0F];
    }
    return s;
}

std::string GetEtherProtoName(uint16_t type) {
    for (const auto& p : cEtherProtos)
        if (p.iType == type) return std::string(p.iName);
    static constexpr char cHex[] = "0123456789ABCDEF";
    // An unlisted type such as 0x1234 gives "1234".
    return {cHex[type >> 12], cHex[(type >> 8) & 0x0F], cHex[(type >> 4) & 0x0F],
            cHex[type & 0x0F]};
}

// The view stays valid for the whole program, as it points into the static table.
std::string_view GetIPProtoName(uint8_t proto) {
    return ByteNames().IPProto[proto];
}

std::string_view GetICMPTypeName(uint8_t type) {
    return ByteNames().IcmpType[type];
}

void GetTcpFlagsTextTo(uint8_t flags, std::string& out) {
    // Bit 0 maps to F and bit 7 to C, so 0x12 (bits 1 and 4) gives "SA".
    static constexpr char cLetters[] = "FSRPAUEC";
    char buf[8];
    size_t n = 0;
    for (int bit = 0; bit < 8; ++bit)
        if (flags & (1u << bit)) buf[n++] = cLetters[bit];
    out.resize(n);
    std::memcpy(out.data(), buf, n);
}

std::string GetTcpFlagsText(uint8_t flags) {
    std::string s;
    GetTcpFlagsTextTo(flags, s);
    return s;
}

void FormatPacketTimeTo(TDateTime t, std::string& out) {
    using namespace std::chrono;
    // floor, not truncation, keeps the milliseconds in 0..999 for times before 1970.
    auto secs = floor<seconds>(t);
    int ms = static_cast<int>(duration_cast<milliseconds>(t - secs).count());
    // Packets arrive in bursts within the same second; the local-time conversion (which takes
    // the C library's time-zone lock) is done once per second and thread.
    thread_local int64_t cachedSecond = INT64_MIN;
    // Holds "hh:nn:ss:", the first nine output characters, for cachedSecond.
    thread_local char cachedText[9];
    int64_t s = secs.time_since_epoch().count();
    if (s != cachedSecond) {
        auto tt = static_cast<std::time_t>(s);
        std::tm tm{};
        localtime_r(&tt, &tm);
        Write2(cachedText, tm.tm_hour);
        cachedText[2] = ':';
        Write2(cachedText + 3, tm.tm_min);
        cachedText[5] = ':';
        Write2(cachedText + 6, tm.tm_sec);
        cachedText[8] = ':';
        cachedSecond = s;
    }
    // For 12:03:07 and 45 ms the output is "12:03:07:045".
    out.resize(12);
    std::copy(cachedText, cachedText + 9, out.begin());
    out[9] = static_cast<char>('0' + ms / 100);
    out[10] = static_cast<char>('0' + ms / 10 % 10);
    out[11] = static_cast<char>('0' + ms % 10);
}

std::string FormatPacketTime(TDateTime t) {
    std::string s;
    FormatPacketTimeTo(t, s);
    return s;
}

// The low nibble counts 32-bit words, so a first byte of 0x45 gives 20.
int GetIPHeaderLen(std::span<const uint8_t> ipHeader) {
    return ipHeader.empty() ? 0 : (ipHeader[0] & 0x0F) * 4;
}

// The high nibble of byte 12 counts 32-bit words, so 0x50 gives 20.
int GetTCPHeaderLen(std::span<const uint8_t> tcpHeader) {
    return tcpHeader.size() < 13 ? 0 : (tcpHeader[12] >> 4) * 4;
}

}  // namespace quarvel

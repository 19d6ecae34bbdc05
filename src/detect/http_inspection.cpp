/*
 * Inspects the lower-cased payloads of HTTP GET and HEAD requests and blocks clients that match a
 * scan signature or a bad-bot entry. ParseHttpRequest is the entry point. It picks the method,
 * copies a new user agent into the source entry and tests the request text once against the
 * request-text signature rows, keeping the hits as bits on the source. It then calls CheckScanner
 * and CheckBots when their settings allow. CheckScanner reads those bits back in the same row
 * order that LoadSignatures records in FRequestRows. CheckBots keeps an automaton that it rebuilds
 * only when the bad-bot list object is replaced.
 */
#include "detect/http_inspection.h"

#include "common/config.h"
#include "common/log.h"
#include "common/text.h"
#include "detect/host_lists.h"
#include "detect/port_groups.h"
#include "response/dm_action.h"

namespace quarvel {

namespace {
constexpr std::string_view cUserAgentHeader = "user-agent:";
// The user agent starts one character after the header's colon and is read for at most this
// many characters.
constexpr size_t cUserAgentOffset = 12;
constexpr size_t cUserAgentMaxLen = 255;
}  // namespace

THttpMethod HttpRequestMethod(std::string_view p) {
    // The GET test needs the slash after the blank, while HEAD accepts anything after its blank;
    // the payload must already be lower case.
    if (p.starts_with("get /")) return THttpMethod::Get;
    if (p.starts_with("head ")) return THttpMethod::Head;
    return THttpMethod::None;
}

std::optional<std::string_view> ExtractUserAgent(std::string_view p) {
    size_t c = p.find(cUserAgentHeader);
    if (c == std::string_view::npos) return std::nullopt;
    // When the header ends the payload, start reaches or passes its end and an empty agent is
    // returned rather than nullopt; otherwise the window holds at most 255 characters.
    size_t start = c + cUserAgentOffset;
    std::string_view ua = start < p.size() ? p.substr(start, cUserAgentMaxLen) : std::string_view{};
    size_t colon = ua.find(": ");
    if (colon != std::string_view::npos) {
        ua = ua.substr(0, colon);
        size_t blank = ua.rfind(' ');
        if (blank != std::string_view::npos) ua = ua.substr(0, blank);
    }
    return ua;
}

std::string_view HttpRequestText(std::string_view p, THttpMethod method) {
    switch (method) {
        case THttpMethod::Get:
            // Method detection guarantees at least five characters, so the cut keeps the leading
            // blank, e.g. "get /a b" gives " /a b".
            return p.substr(3);  // "get" precedes the blank
        case THttpMethod::Head:
            return p.substr(4);  // "head" precedes the blank
        case THttpMethod::None:
            break;
    }
    return {};
}

std::vector<TScanSignature> BuildScanSignatures(std::string_view captureIP,
                                                std::string_view proxyHost1,
                                                std::string_view proxyHost2) {
    auto proxyRow = [](std::string_view host) {
        // An empty host name yields an empty Text, which both the parser and CheckScanner skip, so
        // that row never matches.
        return host.empty() ? std::string() : ToLowerAscii(host) + "/testproxy.php";
    };
    const std::string ip = ToLowerAscii(captureIP);
    using F = TSignatureField;
    return {
        {F::Payload, "w00tw00t.at.isc.sans", "DFind Scan"},
        {F::UserAgent, "network-services-auditor", "Vulnerability Scan - IBM NSA User-Agent"},
        {F::UserAgent, "zmeu", "Vulnerability Scan - ZmEu Scanner"},
        {F::UserAgent, "crimscanner", "Vulnerability Scan - Crimscanner"},
        {F::UserAgent, "dirbuster", "Vulnerability Scan - DirBuster"},
        {F::RequestTexts, "/appscan_fingerprint/mac_address",
         "Vulnerability Scan - Watchfire AppScan"},
        {F::RequestTexts, "/cgi-bin/phf", "PHF \"Phonebook\" listing exploit"},
        {F::RequestTexts, proxyRow(proxyHost1), "Open Proxy Scan (testproxy.php)"},
        {F::RequestTexts, proxyRow(proxyHost2), "Open Proxy Scan (testproxy.php)"},
        {F::RequestTexts, ip + ":80/1phpmyadmin/", "Scan for PHPmyadmin"},
        {F::RequestTexts, ip + ":80/sql/phpmy-admin/", "Scan for PHPmyadmin"},
    };
}

THttpInspection::THttpInspection(TDM_Action& action, const TDM_Config& lists)
    : FAction(action), FLists(lists) {
    // FRequestRows must exist before the first ParseHttpRequest call, because the match bits are
    // positions in it.
    LoadSignatures();
}

void THttpInspection::LoadSignatures() {
    FSignatures =
        BuildScanSignatures(Config.CaptureIP, ConfigIDS.ProxyScanHost1, ConfigIDS.ProxyScanHost2);
    FRequestRows.clear();
    for (size_t i = 0; i < FSignatures.size(); ++i)
        if (FSignatures[i].Field == TSignatureField::RequestTexts) FRequestRows.push_back(i);
}

bool THttpInspection::ParseHttpRequest(const TCapturedPacket& packet, TSourceIP& source,
                                       const TPort& http) {
    const std::string_view p = packet.DataRawLower;
    const THttpMethod method = HttpRequestMethod(p);
    if (method == THttpMethod::None) return false;

    if (method == THttpMethod::Get) {
        // A client sends the same agent with every request; only a new one is copied.
        if (auto ua = ExtractUserAgent(p); ua && *ua != source.UserAgent.view())
            source.UserAgent = *ua;
        if (Config.LogLevel == 9)
            LogText("HTTP(s) GET via UserAgent \"" + source.UserAgent.str() +
                    "\" : " + packet.DataRaw);
    }

    // Each request text is tested once, when it arrives; the source remembers which rows it has
    // matched, which answers the signature test over all its texts for its whole lifetime.
    const std::string_view text = HttpRequestText(p, method);
    for (size_t bit = 0; bit < FRequestRows.size(); ++bit) {
        const std::string& sig = FSignatures[FRequestRows[bit]].Text;
        // An empty signature must be skipped, because find of an empty string returns 0 and would
        // set the bit for every request.
        if (!sig.empty() && text.find(sig) != std::string_view::npos)
            source.MatchedRequestRows |= 1u << bit;
    }
    // The text is recorded in the source's request tail whether or not it matched.
    source.URLs.Add(text, Now());

    if (ConfigIDS.Rizoveruru) CheckScanner(packet, source, http);
    // When ZurEze is off, CheckBots is not run and false is returned.
    return ConfigIDS.ZurEze && CheckBots(packet, source, http);
}

bool THttpInspection::CheckScanner(const TCapturedPacket& packet, TSourceIP& source,
                                   const TPort& http) {
    if (Config.LogLevel == 9) LogText("CheckScanner");
    size_t requestBit = 0;
    // Rows are tried in list order and the first hit blocks and ends the scan, so at most one
    // block is requested per call.
    for (const auto& sig : FSignatures) {
        bool hit = false;
        switch (sig.Field) {
            case TSignatureField::Payload:
                hit = !sig.Text.empty() && Contains(packet.DataRawLower, sig.Text);
                break;
            case TSignatureField::UserAgent:
                hit = !sig.Text.empty() && Contains(source.UserAgentLower(), sig.Text);
                break;
            case TSignatureField::RequestTexts:
                // requestBit advances only on request-text rows, walking them in the same order
                // LoadSignatures stored them, so bit n lines up with FRequestRows[n].
                hit = (source.MatchedRequestRows >> requestBit++) & 1u;
                break;
        }
        if (hit) {
            FAction.BlockIP(packet, "HTTP", sig.Detail, http.BlockDuration);
            return true;
        }
    }
    return false;
}

bool THttpInspection::CheckBots(const TCapturedPacket& packet, TSourceIP& source,
                                const TPort& http) {
    auto list = FLists.BadBotList();
    // The list pointer is compared, not its contents, so the automaton is rebuilt once per
    // replaced list and not per request.
    if (list != FBotListSeen) {
        FBotMatcher = TMultiMatcher(*list);
        FBotListSeen = list;
    }
    const int i = FBotMatcher.FirstMatch(source.UserAgentLower());
    if (i < 0) return false;
    // The index comes from a matcher built from this same list object, so it is within the list.
    const std::string& entry = (*list)[static_cast<size_t>(i)];
    LogTitle("CheckBots",
             "BadBot User-Agent detected : " + entry + " in " + source.UserAgent.str());
    // For entry "badbot" and agent "BadBot/1.0" the detail reads "badbot" in quotes followed by
    // (BadBot/1.0).
    FAction.BlockIP(packet, http.Identifier, "\"" + entry + "\" (" + source.UserAgent.str() + ")",
                    http.BlockDuration);
    return true;
}

}  // namespace quarvel

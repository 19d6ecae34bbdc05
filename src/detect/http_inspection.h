#pragma once
// Web requests: the user agent and request text of GET and HEAD requests, checked against the
// attack-request signatures and the bad-bot list. A match blocks the client at once.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/packet.h"
#include "detect/multi_matcher.h"
#include "detect/source_ip.h"

namespace quarvel {

class TDM_Action;
class TDM_Config;
struct TPort;

enum class THttpMethod { None, Get, Head };
// GET: the lower-cased payload starts with "get /"; HEAD: with "head ".
THttpMethod HttpRequestMethod(std::string_view lowerPayload);
// The user-agent rule: up to 255 characters from the twelfth after "user-agent:", cut before
// the first ": " and then before the last blank (which drops the last word when another header
// follows). Nullopt when the payload holds no "user-agent:".
std::optional<std::string_view> ExtractUserAgent(std::string_view lowerPayload);
// The request text kept for a request: from the blank before the path to the packet's end.
std::string_view HttpRequestText(std::string_view lowerPayload, THttpMethod method);

enum class TSignatureField { Payload, UserAgent, RequestTexts };
struct TScanSignature {
    TSignatureField Field;
    std::string Text;  // lower case; empty = row off
    std::string Detail;
};
// The eleven attack-request signatures in their order. The two open-proxy rows use the given
// outside host names and are off when a name is empty.
std::vector<TScanSignature> BuildScanSignatures(std::string_view captureIP,
                                                std::string_view proxyHost1,
                                                std::string_view proxyHost2);

class THttpInspection {
  public:
    THttpInspection(TDM_Action& action, const TDM_Config& lists);

    // Rebuilds the signature rows from the settings (CaptureIP, IDS/ProxyScanHost1 and 2).
    void LoadSignatures();
    // Parses a request sent to a web port group and runs the switched-on checks. True when the
    // bad-bot check requested a block.
    bool ParseHttpRequest(const TCapturedPacket& packet, TSourceIP& source, const TPort& http);
    // True when a signature matched and a block was requested.
    bool CheckScanner(const TCapturedPacket& packet, TSourceIP& source, const TPort& http);
    // True when a bad-bot entry matched and a block was requested.
    bool CheckBots(const TCapturedPacket& packet, TSourceIP& source, const TPort& http);

    const std::vector<TScanSignature>& Signatures() const { return FSignatures; }

  private:
    TDM_Action& FAction;
    const TDM_Config& FLists;
    std::vector<TScanSignature> FSignatures;
    // Indexes into FSignatures of the request-text rows; bit n of a source's
    // MatchedRequestRows stands for FRequestRows[n].
    std::vector<size_t> FRequestRows;
    // The automaton of the bad-bot list it was built from; rebuilt when the list is replaced.
    std::shared_ptr<const std::vector<std::string>> FBotListSeen;
    TMultiMatcher FBotMatcher;
};

}  // namespace quarvel

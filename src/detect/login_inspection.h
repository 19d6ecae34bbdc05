#pragma once
// Packets of the protected services: remote-desktop connection requests, FTP attack commands,
// FTP, MySQL and SMTP login failures reported by the server, and floods of new mail
// connections.

#include <string>
#include <string_view>

#include "capture/packet.h"
#include "detect/source_ip.h"

namespace quarvel {

class TDM_Action;
class TSourceTable;
struct TPortGroupSet;

// A MySQL server reply that reports a failed login.
bool IsMySqlLoginFailure(std::string_view lowerPayload);
// An FTP server reply "530 ..." that reports a failed login.
bool IsFtpLoginFailure(std::string_view lowerPayload);

class TLoginInspection {
  public:
    // The SMTP check counts failures on the client's entry, which it finds or creates in table.
    TLoginInspection(TDM_Action& action, TSourceTable& table);

    // Runs the first branch whose port group matches. source is the client's entry for client
    // packets and null for server replies.
    void CheckPort(const TCapturedPacket& packet, TSourceIP* source, const TPortGroupSet& groups);

  private:
    void CheckRDP(const TCapturedPacket& packet, TSourceIP* source, const TPortGroupSet& groups);
    void CheckFTPClient(const TCapturedPacket& packet, TSourceIP* source,
                        const TPortGroupSet& groups);
    void CheckFTPServer(const TCapturedPacket& packet);
    void CheckMySQL(const TCapturedPacket& packet, const TPortGroupSet& groups);
    void CheckMail(const TCapturedPacket& packet, TSourceIP* source, const TPortGroupSet& groups);
    void CheckSMTP(const TCapturedPacket& packet, const TPortGroupSet& groups);

    TDM_Action& FAction;
    TSourceTable& FTable;
};

}  // namespace quarvel

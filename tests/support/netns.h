#pragma once
// Test hosts in network namespaces that the test creates and removes itself: two namespaces
// joined by a veth pair, so traffic and firewall rules never touch the machine's own network.

#include <functional>
#include <string>

namespace quarvel::testing {

// Runs a shell command; returns its exit status.
int Shell(const std::string& cmd);
// Runs a shell command and returns its standard output.
std::string ShellOutput(const std::string& cmd);
// True when the process may create namespaces (root with CAP_SYS_ADMIN and iproute2 present).
bool CanUseNetns();

// Runs fn on a fresh thread that has entered the named namespace; sockets and handles opened
// there stay in that namespace after the thread ends.
void RunInNetns(const std::string& ns, const std::function<void()>& fn);

class TNetNsPair {
public:
    // tag keeps names unique per test; addresses are 10.<a>.<b>.1 (server) and .2 (client).
    explicit TNetNsPair(const std::string& tag);
    ~TNetNsPair();
    TNetNsPair(const TNetNsPair&) = delete;
    TNetNsPair& operator=(const TNetNsPair&) = delete;

    std::string ServerNs, ClientNs;  // namespace names
    std::string ServerIf, ClientIf;  // veth ends
    std::string ServerIP, ClientIP;  // addresses on the veth ends (/24)
    std::string Subnet;              // "10.a.b.0/24"

    // Runs a command inside one of the namespaces.
    int InServer(const std::string& cmd) const;
    int InClient(const std::string& cmd) const;
    // Adds one more address to the client end (for tests that need several sources).
    void AddClientAddress(const std::string& ipWithPrefix) const;
};

}  // namespace quarvel::testing

/*
 * Helpers for tests that need real network traffic between namespaces. They run shell commands,
 * probe (as root only) whether namespaces can be made, and run a function inside a named
 * namespace. TNetNsPair builds two namespaces joined by a veth pair with addresses on one /24, and
 * removes them in its destructor. All setup goes through the ip tool.
 */
#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <thread>

namespace quarvel::testing {

int Shell(const std::string& cmd) {
    int rc = std::system(cmd.c_str());
    // A normal exit gives its code, and anything else gives -1.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string ShellOutput(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    // If popen fails the result is empty, the same as for a command that printed nothing.
    if (!p) return out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    ::pclose(p);
    return out;
}

bool CanUseNetns() {
    // Making namespaces needs root, so any other user gets false without an attempt.
    if (::geteuid() != 0) return false;
    // The probe name carries the pid so that parallel runs do not collide, and it is deleted right
    // after a successful add.
    std::string probe = "qprobe" + std::to_string(::getpid());
    if (Shell("ip netns add " + probe + " >/dev/null 2>&1") != 0) return false;
    Shell("ip netns del " + probe + " >/dev/null 2>&1");
    return true;
}

void RunInNetns(const std::string& ns, const std::function<void()>& fn) {
    std::exception_ptr err;
    // The work runs on a fresh thread because setns changes only the calling thread's namespace.
    // The caller's thread stays where it was.
    std::thread t([&] {
        try {
            int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) throw std::runtime_error("no namespace " + ns);
            // Only this thread moves; unshare the file attributes first so setns is allowed.
            ::unshare(CLONE_FS);
            if (::setns(fd, CLONE_NEWNET) != 0) {
                ::close(fd);
                throw std::runtime_error("setns failed for " + ns);
            }
            ::close(fd);
            fn();
        } catch (...) {
            // Any exception, including one from fn, is kept and rethrown on the caller's thread
            // after join.
            err = std::current_exception();
        }
    });
    t.join();
    if (err) std::rethrow_exception(err);
}

TNetNsPair::TNetNsPair(const std::string& tag) {
    // Names are limited to 15 characters for interfaces; pid and a counter keep runs apart.
    static int counter = 0;
    int n = ++counter;
    int pid = static_cast<int>(::getpid());
    // The pid is cut to four digits and a counter added. For pid 123456 and the first pair, id is
    // 3456_1, which makes the interfaces qvs3456_1 and qvc3456_1.
    std::string id = std::to_string(pid % 10000) + "_" + std::to_string(n);
    ServerNs = "qs" + tag.substr(0, 6) + id;
    ClientNs = "qc" + tag.substr(0, 6) + id;
    ServerIf = "qvs" + id;
    ClientIf = "qvc" + id;
    int a = 100 + (pid % 100), b = n % 250 + 1;
    std::string net = "10." + std::to_string(a) + "." + std::to_string(b) + ".";
    ServerIP = net + "1";
    ClientIP = net + "2";
    Subnet = net + "0/24";
    // Namespaces left over with the same names are removed first, and their errors are discarded.
    Shell("ip netns del " + ServerNs + " >/dev/null 2>&1; ip netns del " + ClientNs +
          " >/dev/null 2>&1");
    // set -e stops at the first failing step, so a non-zero result means the pair is incomplete.
    // Loopback is brought up in both namespaces as well.
    std::string cmd = "set -e; ip netns add " + ServerNs + "; ip netns add " + ClientNs +
                      "; ip link add " + ServerIf + " type veth peer name " + ClientIf +
                      "; ip link set " + ServerIf + " netns " + ServerNs + "; ip link set " +
                      ClientIf + " netns " + ClientNs + "; ip -n " + ServerNs + " addr add " +
                      ServerIP + "/24 dev " + ServerIf + "; ip -n " + ClientNs + " addr add " +
                      ClientIP + "/24 dev " + ClientIf + "; ip -n " + ServerNs + " link set " +
                      ServerIf + " up; ip -n " + ClientNs + " link set " + ClientIf +
                      " up; ip -n " + ServerNs + " link set lo up; ip -n " + ClientNs +
                      " link set lo up";
    if (Shell(cmd) != 0) throw std::runtime_error("cannot create namespaces for " + tag);
}

TNetNsPair::~TNetNsPair() {
    // Deleting each namespace also removes the veth end that was moved into it.
    Shell("ip netns del " + ServerNs + " >/dev/null 2>&1; ip netns del " + ClientNs +
          " >/dev/null 2>&1");
}

int TNetNsPair::InServer(const std::string& cmd) const {
    return Shell("ip netns exec " + ServerNs + " sh -c '" + cmd + "'");
}

int TNetNsPair::InClient(const std::string& cmd) const {
    return Shell("ip netns exec " + ClientNs + " sh -c '" + cmd + "'");
}

void TNetNsPair::AddClientAddress(const std::string& ipWithPrefix) const {
    // The extra address goes on the client's veth end, and the result is not checked.
    Shell("ip -n " + ClientNs + " addr add " + ipWithPrefix + " dev " + ClientIf);
}

}  // namespace quarvel::testing

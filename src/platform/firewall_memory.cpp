/*
 * Keeps rules in a vector and a log of change requests, both guarded by one mutex. Each change
 * validates its arguments before taking the lock and checks the reachable flag before touching
 * anything. So a bad argument throws std::invalid_argument even while unreachable, and an
 * unreachable call throws EFirewallError without changing anything. Tests read the rules and the
 * log, and switch reachability, under the same lock.
 */
#include "platform/firewall_memory.h"

#include <algorithm>

namespace quarvel {

void TMemoryFirewall::CheckReachable() const {
    if (!FReachable) throw EFirewallError("in-memory firewall: set unreachable by the test");
}

// The caller must hold CS_Rules. Every rule of that name is erased; an absent name changes
// nothing.
void TMemoryFirewall::EraseLocked(const std::string& name) {
    std::erase_if(FRules, [&](const TFirewallRule& r) { return r.Name == name; });
}

void TMemoryFirewall::AddRule(const TFirewallRule& rule) {
    // CheckRule's parsed blocks are discarded, so addresses stay exactly as given.
    CheckRule(rule);
    if (rule.RemoteAddresses.empty())
        throw std::invalid_argument("firewall rule \"" + rule.Name + "\" has no addresses");
    std::lock_guard lock(CS_Rules);
    CheckReachable();
    if (std::any_of(FRules.begin(), FRules.end(),
                    [&](const TFirewallRule& r) { return r.Name == rule.Name; }))
        throw EFirewallError("in-memory firewall: a rule named \"" + rule.Name + "\" exists");
    FRules.push_back(rule);
    FEnabled = true;
    FOperations.push_back("add " + rule.Name);
}

void TMemoryFirewall::ReplaceRule(const TFirewallRule& rule) {
    CheckRule(rule);
    std::lock_guard lock(CS_Rules);
    CheckReachable();
    // Erasing and appending under one lock means no other thread sees the name missing. With an
    // empty list the rule is only removed, yet "replace NAME" is still logged.
    EraseLocked(rule.Name);
    if (!rule.RemoteAddresses.empty()) {
        FRules.push_back(rule);
        FEnabled = true;
    }
    FOperations.push_back("replace " + rule.Name);
}

void TMemoryFirewall::RemoveRule(const std::string& name) {
    RemoveRules({name});
}

void TMemoryFirewall::RemoveRules(const std::vector<std::string>& names) {
    // Every name is checked before anything is erased, so one bad name leaves all rules in place.
    for (const std::string& name : names) CheckRuleName(name);
    std::lock_guard lock(CS_Rules);
    CheckReachable();
    for (const std::string& name : names) {
        EraseLocked(name);
        // An entry is logged for each name, even when no rule matched.
        FOperations.push_back("remove " + name);
    }
}

std::vector<TFirewallRuleInfo> TMemoryFirewall::ListRules() {
    std::lock_guard lock(CS_Rules);
    CheckReachable();
    std::vector<TFirewallRuleInfo> out;
    out.reserve(FRules.size());
    // The order is the order of insertion, and a replaced rule moves to the end.
    for (const TFirewallRule& r : FRules) out.push_back({r.Name, r.Profiles, r.Enabled});
    return out;
}

std::optional<TFirewallRule> TMemoryFirewall::GetRule(const std::string& name) {
    CheckRuleName(name);
    std::lock_guard lock(CS_Rules);
    CheckReachable();
    // Names are unique because AddRule refuses duplicates and ReplaceRule erases first.
    for (const TFirewallRule& r : FRules)
        if (r.Name == name) return r;
    return std::nullopt;
}

bool TMemoryFirewall::IsEnabled() {
    std::lock_guard lock(CS_Rules);
    CheckReachable();
    return FEnabled;
}

void TMemoryFirewall::Enable() {
    std::lock_guard lock(CS_Rules);
    CheckReachable();
    FEnabled = true;
    FOperations.emplace_back("enable");
}

std::vector<TFirewallRule> TMemoryFirewall::Rules() const {
    std::lock_guard lock(CS_Rules);
    return FRules;
}

std::vector<std::string> TMemoryFirewall::Operations() const {
    std::lock_guard lock(CS_Rules);
    return FOperations;
}

void TMemoryFirewall::ClearOperations() {
    std::lock_guard lock(CS_Rules);
    FOperations.clear();
}

// This accessor, like Rules and Operations, skips CheckReachable, so it still works while the
// firewall is unreachable.
void TMemoryFirewall::SetReachable(bool reachable) {
    std::lock_guard lock(CS_Rules);
    FReachable = reachable;
}

}  // namespace quarvel

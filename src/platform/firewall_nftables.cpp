#include "platform/firewall_nftables.h"

#include <linux/netlink.h>
#include <nftables/libnftables.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "common/text.h"

namespace quarvel {
namespace nft {
namespace {

using nlohmann::json;

constexpr std::string_view cFamily = "inet";
// Ahead of the host's own filter chains (priority 0), so blocked traffic is dropped before
// they spend work on it; an accept in another chain cannot override a drop anyway.
constexpr int cChainPriority = -10;
// Keeps the set name readable but well below nftables' 256-byte limit.
constexpr size_t cMaxNamePart = 40;

json Target(json obj) {
    obj["family"] = cFamily;
    obj["table"] = cTable;
    return obj;
}

json ElementFor(const TIPv4Block& block) {
    if (block.PrefixLen == 32) return FormatIPv4Block(block);
    TIPv4Block network{block.Network, 32};
    return json{{"prefix", {{"addr", FormatIPv4Block(network)}, {"len", block.PrefixLen}}}};
}

std::string ElementText(const json& e) {
    if (e.is_string()) return e.get<std::string>();
    if (e.is_object() && e.contains("elem")) return ElementText(e["elem"].value("val", json()));
    if (e.is_object() && e.contains("prefix")) {
        const json& p = e["prefix"];
        return p.value("addr", std::string()) + "/" + std::to_string(p.value("len", 0));
    }
    if (e.is_object() && e.contains("range") && e["range"].is_array() && e["range"].size() == 2)
        return ElementText(e["range"][0]) + "-" + ElementText(e["range"][1]);
    return e.dump();
}

std::string Dump(const json& batch) {
    // Replacing a stray invalid byte (only possible in names read back from a ruleset that
    // someone edited by hand) keeps the batch valid JSON; the deletion then simply fails.
    return batch.dump(-1, ' ', false, json::error_handler_t::replace);
}

json ParseJson(std::string_view text) {
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("nftables") ||
        !doc["nftables"].is_array())
        throw EFirewallError("nftables: unreadable listing");
    return doc;
}

bool IsOurs(const json& obj) {
    return obj.value("family", std::string()) == cFamily &&
           obj.value("table", std::string()) == cTable;
}

}  // namespace

std::string SetNameFor(const std::string& ruleName) {
    uint64_t hash = 14695981039346656037ull;  // FNV-1a 64 offset basis
    for (unsigned char c : ruleName) {
        hash ^= c;
        hash *= 1099511628211ull;  // FNV-1a 64 prime
    }
    std::string part;
    for (char c : ruleName) {
        if (part.size() >= cMaxNamePart) break;
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alnum) {
            part += c;
        } else if (!part.empty() && part.back() != '_') {
            part += '_';
        }
    }
    while (!part.empty() && part.back() == '_') part.pop_back();
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return "qv_" + (part.empty() ? std::string() : part + "_") + hex;
}

std::string RuleComment(const TFirewallRuleInfo& info) {
    return std::string(cCommentTag) + std::to_string(info.Profiles) + ":" +
           (info.Enabled ? "on" : "off") + ":" + info.Name;
}

std::optional<TFirewallRuleInfo> ParseRuleComment(std::string_view comment) {
    if (!comment.starts_with(cCommentTag)) return std::nullopt;
    comment.remove_prefix(cCommentTag.size());
    size_t colon = comment.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto mask = ParseInt(comment.substr(0, colon));
    if (!mask || *mask < 0 || *mask > INT32_MAX ||
        comment.substr(0, colon).find(' ') != std::string_view::npos)
        return std::nullopt;
    comment.remove_prefix(colon + 1);
    bool enabled;
    if (comment.starts_with("on:")) {
        enabled = true;
        comment.remove_prefix(3);
    } else if (comment.starts_with("off:")) {
        enabled = false;
        comment.remove_prefix(4);
    } else {
        return std::nullopt;
    }
    if (comment.empty()) return std::nullopt;
    return TFirewallRuleInfo{std::string(comment), static_cast<int32_t>(*mask), enabled};
}

TNftState ParseRuleset(std::string_view text) {
    json doc = ParseJson(text);
    TNftState state;
    for (const json& item : doc["nftables"]) {
        if (!item.is_object()) continue;
        if (item.contains("table")) {
            const json& t = item["table"];
            if (t.value("family", std::string()) == cFamily &&
                t.value("name", std::string()) == cTable)
                state.TableExists = true;
        } else if (item.contains("chain")) {
            const json& c = item["chain"];
            if (IsOurs(c) && c.value("name", std::string()) == cChain &&
                c.value("hook", std::string()) == "input" &&
                c.value("type", std::string()) == "filter")
                state.ChainHooked = true;
        } else if (item.contains("set")) {
            const json& s = item["set"];
            if (IsOurs(s)) state.Sets.push_back(s.value("name", std::string()));
        } else if (item.contains("rule")) {
            const json& r = item["rule"];
            if (!IsOurs(r) || r.value("chain", std::string()) != cChain) continue;
            auto info = ParseRuleComment(r.value("comment", std::string()));
            if (!info) continue;  // a rule someone else put into our chain
            TNftRule rule{*info, r.value("handle", uint64_t{0}), {}};
            if (r.contains("expr") && r["expr"].is_array()) {
                for (const json& e : r["expr"]) {
                    if (!e.is_object() || !e.contains("match")) continue;
                    const json& right = e["match"].value("right", json());
                    if (right.is_string() && right.get<std::string>().starts_with("@")) {
                        rule.SetName = right.get<std::string>().substr(1);
                        break;
                    }
                }
            }
            state.Rules.push_back(std::move(rule));
        }
    }
    return state;
}

std::vector<std::string> ParseSetElements(std::string_view text) {
    json doc = ParseJson(text);
    std::vector<std::string> out;
    for (const json& item : doc["nftables"]) {
        if (!item.is_object() || !item.contains("set")) continue;
        const json& s = item["set"];
        if (s.contains("elem") && s["elem"].is_array())
            for (const json& e : s["elem"]) out.push_back(ElementText(e));
    }
    return out;
}

std::string BuildEnable() {
    json cmds = json::array();
    cmds.push_back({{"add", {{"table", {{"family", cFamily}, {"name", cTable}}}}}});
    cmds.push_back({{"add",
                     {{"chain", Target({{"name", cChain},
                                        {"type", "filter"},
                                        {"hook", "input"},
                                        {"prio", cChainPriority},
                                        {"policy", "accept"}})}}}});
    return Dump(json{{"nftables", cmds}});
}

std::string BuildChange(const TNftState& state, const std::vector<std::string>& removeNames,
                        const TFirewallRule* add, int32_t currentProfiles) {
    std::vector<TIPv4Block> blocks;
    if (add) {
        blocks = NormalizeBlocks(CheckRule(*add));
        if (blocks.empty())
            throw std::invalid_argument("firewall rule \"" + add->Name + "\" has no addresses");
    }
    json cmds = json::array();
    if (add) cmds = json::parse(BuildEnable())["nftables"];

    std::set<std::string> existingSets(state.Sets.begin(), state.Sets.end());
    std::vector<std::string> deadSets;
    auto dropSet = [&](const std::string& name) {
        if (existingSets.contains(name) &&
            std::find(deadSets.begin(), deadSets.end(), name) == deadSets.end())
            deadSets.push_back(name);
    };
    for (const std::string& name : removeNames) {
        for (const TNftRule& r : state.Rules) {
            if (r.Info.Name != name) continue;
            cmds.push_back(
                {{"delete", {{"rule", Target({{"chain", cChain}, {"handle", r.Handle}})}}}});
            if (!r.SetName.empty()) dropSet(r.SetName);
        }
        dropSet(SetNameFor(name));
    }
    // Sets go after the rules that use them; the kernel refuses to delete a set in use.
    for (const std::string& set : deadSets)
        cmds.push_back({{"delete", {{"set", Target({{"name", set}})}}}});

    if (add) {
        std::string setName = SetNameFor(add->Name);
        json elems = json::array();
        for (const TIPv4Block& b : blocks) elems.push_back(ElementFor(b));
        json set = Target(
            {{"name", setName}, {"type", "ipv4_addr"}, {"flags", json::array({"interval"})}});
        // "create" refuses a set that exists, but libnftables 1.0.6 drops the elements given
        // with it; the "add" right after, in the same transaction, brings them.
        cmds.push_back({{"create", {{"set", set}}}});
        set["elem"] = std::move(elems);
        cmds.push_back({{"add", {{"set", std::move(set)}}}});

        json expr = json::array();
        expr.push_back({{"match",
                         {{"op", "=="},
                          {"left", {{"payload", {{"protocol", "ip"}, {"field", "saddr"}}}}},
                          {"right", "@" + setName}}}});
        if (add->Enabled && (add->Profiles & currentProfiles) != 0)
            expr.push_back({{"drop", nullptr}});
        cmds.push_back(
            {{"add",
              {{"rule", Target({{"chain", cChain},
                                {"comment", RuleComment({add->Name, add->Profiles, add->Enabled})},
                                {"expr", std::move(expr)}})}}}});
    }
    if (cmds.empty()) return {};
    return Dump(json{{"nftables", std::move(cmds)}});
}

}  // namespace nft

namespace {

// libnftables keeps process-wide state (its memory hooks, symbol tables read at context
// creation) whose thread safety it does not promise; firewall calls are rare, so one at a time.
// Held across read and write of a change, which also keeps two threads of this process from
// building batches on the same stale reading.
std::mutex CS_Nftables;

// The first line of nft's error text, cleaned for a log line.
std::string ErrorSummary(const char* errors) {
    constexpr size_t cMaxShown = 240;
    std::string_view text = errors ? errors : "";
    std::string line;
    for (std::string_view rest = text; !rest.empty();) {
        size_t nl = rest.find('\n');
        std::string_view l = Trim(rest.substr(0, nl));
        if (!l.empty()) {
            line = l;
            break;
        }
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    if (line.empty()) return "no error text from nftables";
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    if (line.size() > cMaxShown) line = line.substr(0, cMaxShown) + "...";
    return line;
}

// libnftables 1.0.6 ends the whole process when it cannot open its netlink socket (a kernel
// without nf_tables netlink, a sandbox that forbids it); asking the kernel first turns that
// into an error for the caller.
void CheckNetlink(const std::string& what) {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    if (fd < 0)
        throw EFirewallError("nftables: " + what + " failed: no netfilter netlink socket (" +
                             std::strerror(errno) + ")");
    ::close(fd);
}

// Runs one command batch in a fresh context on the calling thread; returns nft's output.
std::string RunNft(const std::string& commands, unsigned outputFlags, const std::string& what) {
    CheckNetlink(what);
    // JSON output also makes libnftables read the input as JSON first.
    std::unique_ptr<nft_ctx, decltype(&nft_ctx_free)> ctx(nft_ctx_new(NFT_CTX_DEFAULT),
                                                          &nft_ctx_free);
    if (!ctx) throw EFirewallError("nftables: " + what + " failed: no libnftables context");
    nft_ctx_output_set_flags(ctx.get(), NFT_CTX_OUTPUT_JSON | outputFlags);
    if (nft_ctx_buffer_output(ctx.get()) != 0 || nft_ctx_buffer_error(ctx.get()) != 0)
        throw EFirewallError("nftables: " + what + " failed: cannot buffer nft output");
    if (nft_run_cmd_from_buffer(ctx.get(), commands.c_str()) != 0)
        throw EFirewallError("nftables: " + what +
                             " failed: " + ErrorSummary(nft_ctx_get_error_buffer(ctx.get())));
    const char* out = nft_ctx_get_output_buffer(ctx.get());
    return out ? out : "";
}

nft::TNftState ReadState() {
    // Terse: without set elements, which libnftables would otherwise read from every set.
    return nft::ParseRuleset(
        RunNft("list ruleset inet", NFT_CTX_OUTPUT_TERSE, "reading the ruleset"));
}

std::string Quoted(const std::string& name) {
    return "\"" + name + "\"";
}

}  // namespace

void TNftablesFirewall::Change(const std::vector<std::string>& removeNames,
                               const TFirewallRule* add, const std::string& what) {
    std::lock_guard lock(CS_Nftables);
    // Another process (console or service) may change our table between our reading and our
    // writing; a batch built on that reading then fails as a whole and is built once more.
    for (int attempt = 1;; ++attempt) {
        std::string batch = nft::BuildChange(ReadState(), removeNames, add, FCurrentProfiles);
        if (batch.empty()) return;
        try {
            RunNft(batch, 0, what);
            return;
        } catch (const EFirewallError&) {
            if (attempt >= 2) throw;
        }
    }
}

void TNftablesFirewall::AddRule(const TFirewallRule& rule) {
    std::string batch = nft::BuildChange({}, {}, &rule, FCurrentProfiles);
    std::lock_guard lock(CS_Nftables);
    RunNft(batch, 0, "adding rule " + Quoted(rule.Name));
}

void TNftablesFirewall::ReplaceRule(const TFirewallRule& rule) {
    CheckRule(rule);
    Change({rule.Name}, rule.RemoteAddresses.empty() ? nullptr : &rule,
           "setting rule " + Quoted(rule.Name));
}

void TNftablesFirewall::RemoveRule(const std::string& name) {
    CheckRuleName(name);
    Change({name}, nullptr, "removing rule " + Quoted(name));
}

void TNftablesFirewall::RemoveRules(const std::vector<std::string>& names) {
    for (const std::string& name : names) CheckRuleName(name);
    if (names.empty()) return;
    Change(names, nullptr, "removing " + std::to_string(names.size()) + " rules");
}

std::vector<TFirewallRuleInfo> TNftablesFirewall::ListRules() {
    std::lock_guard lock(CS_Nftables);
    std::vector<TFirewallRuleInfo> out;
    for (nft::TNftRule& r : ReadState().Rules) out.push_back(std::move(r.Info));
    return out;
}

std::optional<TFirewallRule> TNftablesFirewall::GetRule(const std::string& name) {
    CheckRuleName(name);
    std::lock_guard lock(CS_Nftables);
    nft::TNftState state = ReadState();
    auto it = std::find_if(state.Rules.begin(), state.Rules.end(),
                           [&](const nft::TNftRule& r) { return r.Info.Name == name; });
    if (it == state.Rules.end()) return std::nullopt;
    nlohmann::json list = {
        {"nftables",
         {{{"list",
            {{"set", {{"family", "inet"}, {"table", nft::cTable}, {"name", it->SetName}}}}}}}}};
    std::vector<std::string> addresses =
        nft::ParseSetElements(RunNft(list.dump(), 0, "reading rule " + Quoted(name)));
    return TFirewallRule{name, name, it->Info.Profiles, it->Info.Enabled, std::move(addresses)};
}

bool TNftablesFirewall::IsEnabled() {
    std::lock_guard lock(CS_Nftables);
    nft::TNftState state = ReadState();
    return state.TableExists && state.ChainHooked;
}

void TNftablesFirewall::Enable() {
    std::lock_guard lock(CS_Nftables);
    RunNft(nft::BuildEnable(), 0, "switching the firewall on");
}

}  // namespace quarvel

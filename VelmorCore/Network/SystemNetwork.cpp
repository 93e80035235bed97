/*
 * Observes the machine's network by combining system commands, interface addresses, the dynamic
 * store and the files of a corporate DNS session. The central reading finds the own tunnel first,
 * because the routing table can be interpreted only once that interface is known, then weighs DNS
 * and session state to classify the work network. Doubt is kept visible: unreadable DNS state
 * gives Work::unknown, and a session record that cannot be judged counts as live. Resolving a host
 * needs such a reading, since candidates are tested against its uplink. The boot id and router
 * identities are cached for the process under their own locks.
 */
#include "Network/SystemNetwork.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>

#include "LinuxPlatform/SystemState/DynamicStore.h"
#include "LinuxPlatform/Files/Files.h"
#include "LinuxPlatform/Network/NetworkCalls.h"
#include "LinuxPlatform/PlatformTable/Platform.h"
#include "LinuxPlatform/Peers/ProcessView.h"
#include "Network/Address.h"
#include "Network/DomainName.h"
#include "Network/RoutingTable.h"
#include "Process/ChildProcess.h"
#include "Support/Numbers.h"
#include "Support/Text.h"
#include "Support/Unicode.h"

namespace velmor::SystemNetwork {

namespace {

// Compared as text, so only these exact spellings mark a DNS service as the own tunnel's.
constexpr std::string_view ownDnsServers[] = {"198.18.42.2", "fdfe:dead:beef:42::2"};

std::optional<std::int32_t> parseInt32(std::string_view text) {
    auto value = numbers::parseInteger(text);
    // Checked before the cast, which would otherwise turn 4294967396 into process id 100.
    if (!value || *value < std::numeric_limits<std::int32_t>::min() || *value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(*value);
}

constexpr auto recordBreaks = text::LineBreaks::eachUnicodeBreak;

// Far longer than any session record: such a file is no record to judge.
constexpr std::size_t maxSessionRecord = 64 * 1024;

// A list of texts; anything else counts as empty.
std::vector<std::string> textList(const json::Value& entity, const char* key) {
    auto it = entity.find(key);
    if (it == entity.end() || !it->is_array()) return {};
    std::vector<std::string> out;
    for (const auto& element : *it) {
        // One element of another type voids the whole list, including the texts already gathered.
        if (!element.is_string()) return {};
        out.push_back(element.get<std::string>());
    }
    return out;
}

std::string textField(const json::Value& entity, const char* key) {
    auto it = entity.find(key);
    return it != entity.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool hasOwnAddress(const std::vector<InterfaceAddress>& list) {
    return std::any_of(list.begin(), list.end(), [](const InterfaceAddress& a) { return a.address == Network::tun4; });
}

std::optional<std::string> ownInterfaceIn(const std::map<std::string, std::vector<InterfaceAddress>>& a) {
    for (const auto& [name, list] : a)
        if (name.starts_with(platform().ownTunnelPrefix) && hasOwnAddress(list)) return name;
    return std::nullopt;
}

// The device's address on the router's subnet; its first address when none is.
std::string sourceAddress(const std::vector<InterfaceAddress>& list, const std::string& router) {
    for (const auto& a : list)
        if (containsIP(a.address + "/" + std::to_string(a.prefixLength), router)) return a.address;
    return list.empty() ? std::string() : list.front().address;
}

// Last hardware address seen for each router (device and address), so that a moment without an
// ARP entry does not make an unchanged network look different.
std::string rememberedIdentity(const Uplink& uplink, const std::string& seen) {
    static std::mutex lock;
    static std::map<std::pair<std::string, std::string>, std::string> identities;
    std::lock_guard guard(lock);
    auto key = std::make_pair(uplink.device, uplink.router);
    // An empty reading never overwrites a remembered identity; a different non-empty one replaces
    // it.
    if (!seen.empty()) {
        identities[key] = seen;
        return seen;
    }
    auto it = identities.find(key);
    return it == identities.end() ? std::string() : it->second;
}

// While readable is false the other fields carry no information, and decideWork looks at none of
// them.
struct DnsState {
    bool readable = false;
    std::set<std::string> dns;
    std::set<std::string> domains;
    bool splitVpn = false;
};

DnsState readDns() {
    DnsState state;
    auto store = DynamicStore::open("Velmor.network");
    if (!store) return state;
    auto entries = store->copyMatching(DynamicStore::dnsKeyPattern);
    if (!entries) return state;
    // Every entry is checked before any is used, so one malformed entry makes the whole state
    // unreadable instead of giving a partial list.
    for (const auto& [key, entity] : *entries)
        if (!entity.is_object()) return state;
    state.readable = true;

    for (const auto& [key, entity] : *entries) {
        auto servers = textList(entity, "ServerAddresses");
        bool own = std::any_of(servers.begin(), servers.end(), [](const std::string& s) {
            return std::find(std::begin(ownDnsServers), std::end(ownDnsServers), s) != std::end(ownDnsServers);
        });
        // Skips the whole service, so its domains are left out along with its servers.
        if (own) continue;
        for (const auto& server : servers)
            if (ipBytes(server)) state.dns.insert(server);

        // Domains come from the network: only well-formed names count as domains. A corporate
        // service is recognised by having match domains at all, whatever their form.
        auto valid = [](const std::string& d) { return !d.empty() && domainLabelsValid(d); };
        std::vector<std::string> match;
        for (const auto& d : textList(entity, "SupplementalMatchDomains")) {
            if (d.empty()) continue;
            match.push_back(d);
            if (valid(d)) state.domains.insert(d);
        }
        for (const auto& d : textList(entity, "SearchDomains"))
            if (valid(d)) state.domains.insert(d);
        if (auto name = textField(entity, "DomainName"); valid(name)) state.domains.insert(name);

        // The slash ties the prefix to the start of a key component. Match domains without
        // servers, or servers without match domains, do not indicate a split VPN.
        if (key.find("/" + std::string(DynamicStore::corporateServicePrefix)) != std::string::npos && !match.empty() && !servers.empty())
            state.splitVpn = true;
    }
    return state;
}

Work decideWork(const DnsState& dns, bool journal, bool live, const Routes& routes) {
    if (!dns.readable) return Work::unknown;
    if (journal) return Work::managed;
    if (dns.splitVpn) return routes.foreignTunnel ? Work::split : Work::unknown;
    if (routes.foreignTunnel || live) return Work::unknown;
    if (!dns.domains.empty()) return Work::office;
    if (routes.uplink && routes.uplink->router.starts_with("10.")) return Work::office;
    return Work::none;
}

}  // namespace

std::map<std::string, std::vector<InterfaceAddress>> addresses() {
    std::map<std::string, std::vector<InterfaceAddress>> result;
    for (auto& entry : interfaceIPv4Addresses()) {
        // A labelled address ("en0:1") belongs to its interface; names cannot hold a colon.
        std::string_view name = entry.interface;
        // Moving the address leaves the name view intact, as it refers to another member. Without
        // a colon, find gives npos and the whole name is kept.
        result[std::string(name.substr(0, name.find(':')))].push_back({std::move(entry.address), entry.prefixLength});
    }
    return result;
}

std::optional<std::string> ownInterface() { return ownInterfaceIn(addresses()); }

std::optional<std::string> bootID() {
    // Only an id once read is kept: a failed first reading is tried again next time.
    static std::mutex lock;
    static std::optional<std::string> id;
    std::lock_guard guard(lock);
    // The lock is held while the command runs, so concurrent callers wait for one reading instead
    // of each starting their own.
    if (!id) id = text::canonicalUuid(unicode::trimmed(commandOutput(platform().sysctl, {"-n", "kern.bootsessionuuid"})));
    return id;
}

// Tells a process from a later one that reuses its id by comparing start times. False means surely
// gone or replaced; whatever cannot be determined is true.
bool processMatches(pid_t pid, const std::string& startTime) {
    switch (processPresence(pid)) {
        case ProcessPresence::gone: return false;
        case ProcessPresence::hidden: return true;
        case ProcessPresence::running: break;
    }
    const auto& table = platform();
    // The C locale fixes the language and layout of the date, which is compared as text.
    auto output = commandOutput(table.env, {"LC_ALL=C", table.ps, "-p", std::to_string(pid), "-o", "lstart="});
    std::string started;
    // Joins the words with single blanks, so padding as in "Jan  1" becomes "Jan 1"; startTime
    // must be in that same form.
    for (auto piece : text::words(output)) {
        if (!started.empty()) started += ' ';
        started += piece;
    }
    if (started.empty()) return true;
    return started == startTime;
}

// Returns false only for a well-formed record that is from another boot or whose processes no
// longer match. Both layouts, 10 fields for "2" and 9 for "1", keep the fields used here at the
// same positions.
bool sessionIsLive(std::string_view record, const std::optional<std::string>& boot, const ProcessCheck& matches) {
    auto fields = text::split(text::trimLineBreaks(record, recordBreaks), '\t');
    bool known = (fields.size() == 10 && fields[0] == "2") || (fields.size() == 9 && fields[0] == "1");
    if (!known) return true;
    auto currentBoot = boot ? text::canonicalUuid(*boot) : std::nullopt;
    if (!currentBoot) return true;
    auto recordBoot = text::canonicalUuid(fields[1]);
    if (!recordBoot) return true;
    auto mainPid = parseInt32(fields[4]);
    if (!mainPid || *mainPid <= 1) return true;
    if (fields[5].empty()) return true;
    auto secondPid = parseInt32(fields[6]);
    // Zero stands for no second process; 1 and negative numbers make the record unjudgeable.
    if (!secondPid || (*secondPid != 0 && *secondPid < 2)) return true;
    if (fields[7].empty()) return true;
    if (fields[8] != "0" && fields[8] != "1") return true;

    // Process ids mean nothing across boots, so this comes before any process is looked up, but
    // after the field checks: a malformed record stays live even with a foreign boot id.
    if (*recordBoot != *currentBoot) return false;
    if (matches(*mainPid, std::string(fields[5]))) return true;
    if (*secondPid < 2) return false;
    return matches(*secondPid, std::string(fields[7]));
}

bool pendingSession(const std::string& path) {
    // Anything but a plain file of sensible size (a pipe would block the reader) cannot be judged.
    auto file = readSmallFile(path, maxSessionRecord, Links::follow);
    // Only a missing file means no session; one that is unreadable, too large or not UTF-8 counts
    // as pending.
    if (file.outcome == SmallFile::Outcome::absent) return false;
    if (!file.read() || !unicode::isValidUtf8(file.content)) return true;
    return sessionIsLive(file.content, bootID(), processMatches);
}

std::string arpIdentity(std::string_view arpOutput) {
    auto pieces = text::words(arpOutput);
    auto at = std::find(pieces.begin(), pieces.end(), "at");
    if (at == pieces.end() || at + 1 == pieces.end()) return "";
    const auto& candidate = *(at + 1);
    int parts = 0;
    std::size_t start = 0;
    while (start <= candidate.size()) {
        auto colon = candidate.find(':', start);
        auto end = colon == std::string::npos ? candidate.size() : colon;
        if (end > start) ++parts;
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return parts == 6 ? std::string(candidate) : std::string();
}

Network read(bool running) {
    const auto& table = platform();
    auto a = addresses();
    // The own interface is looked for only while the tunnel should be up; otherwise its routes
    // stay in the parse.
    auto own = running ? ownInterfaceIn(a) : std::nullopt;

    auto routes = parseRoutes(commandOutput(table.netstat, {"-rn"}), own);
    // With no tunnel expected, the own address on any interface, whatever its name, belongs to
    // something else.
    if (!running && std::any_of(a.begin(), a.end(), [](const auto& entry) { return hasOwnAddress(entry.second); }))
        routes.interfaceConflict = true;

    auto dns = readDns();
    // Only the presence of the journal counts; its content is not read.
    bool journal = pathPresence(table.corporateDnsJournal) == PathPresence::present;
    bool live = pendingSession(table.corporateDnsSession);
    auto work = decideWork(dns, journal, live, routes);

    std::string identity;
    std::string source;
    // Without an uplink there is no router to ask about, so identity and source stay empty.
    if (routes.uplink) {
        auto seen = arpIdentity(commandOutput(table.arp, {"-n", routes.uplink->router}));
        identity = rememberedIdentity(*routes.uplink, seen);
        if (auto it = a.find(routes.uplink->device); it != a.end()) source = sourceAddress(it->second, routes.uplink->router);
    }
    return Network{routes, work, dns.dns, dns.domains, source, identity};
}

// Returns the first resolved address, in resolver order, that the network permits and that the
// system routes through the uplink device. None results without an uplink or when no candidate
// passes.
std::optional<std::string> resolve(const std::string& host, const Network& network) {
    if (!network.routes.uplink) return std::nullopt;
    const auto& device = network.routes.uplink->device;
    std::set<std::string> seen;
    for (const auto& address : resolveHost(host)) {
        // Duplicates are dropped here, which saves a route command for each.
        if (!network.permits(address) || !seen.insert(address).second) continue;
        bool v6 = address.find(':') != std::string::npos;
        auto output = commandOutput(platform().route, {"-n", "get", v6 ? "-inet6" : "-inet", "-ifscope", device, address});
        // The whole line must match, so device en1 is not confused with en10.
        for (auto line : text::lines(output, text::LineBreaks::eachUnicodeBreak))
            if (text::trimBlanks(line) == "interface: " + device) return address;
    }
    return std::nullopt;
}

}  // namespace velmor::SystemNetwork

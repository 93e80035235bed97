#include "Network/SystemNetwork.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "LinuxPlatform/DynamicStore.h"
#include "LinuxPlatform/Platform.h"
#include "Network/Address.h"
#include "Network/DomainName.h"
#include "Network/RoutingTable.h"
#include "Process/ChildProcess.h"
#include "Support/Numbers.h"
#include "Support/Unicode.h"

namespace velmor::SystemNetwork {

namespace {

constexpr std::string_view ownDnsServers[] = {"198.18.42.2", "fdfe:dead:beef:42::2"};
constexpr std::string_view corporateServiceMark = "/OrvenaVPN-";

std::vector<std::string> splitWhitespace(std::string_view text) {
    std::vector<std::string> pieces;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        std::size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (i > start) pieces.emplace_back(text.substr(start, i - start));
    }
    return pieces;
}

// Canonical lower-case text of a UUID in 8-4-4-4-12 form, either case.
std::optional<std::string> parseUuid(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return std::nullopt;
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return std::nullopt;
        }
        out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return out;
}

std::optional<std::int32_t> parseInt32(std::string_view text) {
    auto value = numbers::parseInteger(text);
    if (!value || *value < std::numeric_limits<std::int32_t>::min() || *value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(*value);
}

// Length of the line break (CR, LF, VT, FF, NEL, LS or PS) at `at`; 0 when there is none.
std::size_t lineBreakAt(std::string_view text, std::size_t at) {
    auto rest = text.substr(at);
    if (rest.empty()) return 0;
    if (rest[0] == '\n' || rest[0] == '\r' || rest[0] == '\v' || rest[0] == '\f') return 1;
    if (rest.starts_with("\xC2\x85")) return 2;
    if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) return 3;
    return 0;
}

std::size_t lineBreakBefore(std::string_view text) {
    for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n)
        if (lineBreakAt(text, text.size() - n) == n) return n;
    return 0;
}

std::string_view trimLineBreaks(std::string_view text) {
    while (auto n = lineBreakAt(text, 0)) text.remove_prefix(n);
    while (auto n = lineBreakBefore(text)) text.remove_suffix(n);
    return text;
}

std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t at = 0; at < text.size();) {
        if (auto n = lineBreakAt(text, at)) {
            lines.push_back(text.substr(start, at - start));
            at += n;
            start = at;
        } else {
            ++at;
        }
    }
    lines.push_back(text.substr(start));
    return lines;
}

std::vector<std::string_view> splitTabs(std::string_view text) {
    std::vector<std::string_view> fields;
    while (true) {
        auto tab = text.find('\t');
        fields.push_back(text.substr(0, tab));
        if (tab == std::string_view::npos) return fields;
        text.remove_prefix(tab + 1);
    }
}

enum class FileState { absent, present, unknown };

FileState fileState(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) return FileState::present;
    return errno == ENOENT || errno == ENOTDIR ? FileState::absent : FileState::unknown;
}

// A list of texts; anything else counts as empty.
std::vector<std::string> textList(const json::Value& entity, const char* key) {
    auto it = entity.find(key);
    if (it == entity.end() || !it->is_array()) return {};
    std::vector<std::string> out;
    for (const auto& element : *it) {
        if (!element.is_string()) return {};
        out.push_back(element.get<std::string>());
    }
    return out;
}

std::string text(const json::Value& entity, const char* key) {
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
    if (!seen.empty()) {
        identities[key] = seen;
        return seen;
    }
    auto it = identities.find(key);
    return it == identities.end() ? std::string() : it->second;
}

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
    for (const auto& [key, entity] : *entries)
        if (!entity.is_object()) return state;
    state.readable = true;

    for (const auto& [key, entity] : *entries) {
        auto servers = textList(entity, "ServerAddresses");
        bool own = std::any_of(servers.begin(), servers.end(), [](const std::string& s) {
            return std::find(std::begin(ownDnsServers), std::end(ownDnsServers), s) != std::end(ownDnsServers);
        });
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
        if (auto name = text(entity, "DomainName"); valid(name)) state.domains.insert(name);

        if (key.find(corporateServiceMark) != std::string::npos && !match.empty() && !servers.empty())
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

std::string numericHost(const sockaddr* address, socklen_t length) {
    char host[1025];
    if (getnameinfo(address, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return "";
    return host;
}

}  // namespace

std::map<std::string, std::vector<InterfaceAddress>> addresses() {
    std::map<std::string, std::vector<InterfaceAddress>> result;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return result;
    std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> guard(list, freeifaddrs);
    for (auto* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_name) continue;
        auto text = numericHost(entry->ifa_addr, sizeof(sockaddr_in));
        if (text.empty()) continue;
        int prefix = 32;
        if (entry->ifa_netmask && entry->ifa_netmask->sa_family == AF_INET) {
            auto mask = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr);
            prefix = __builtin_popcount(mask);
        }
        // A labelled address ("en0:1") belongs to its interface; names cannot hold a colon.
        std::string_view name = entry->ifa_name;
        result[std::string(name.substr(0, name.find(':')))].push_back({text, prefix});
    }
    return result;
}

std::optional<std::string> ownInterface() { return ownInterfaceIn(addresses()); }

std::optional<std::string> bootID() {
    static const std::optional<std::string> id = [] {
        auto output = commandOutput(platform().sysctl, {"-n", "kern.bootsessionuuid"});
        return parseUuid(unicode::trimmed(output));
    }();
    return id;
}

bool processMatches(pid_t pid, const std::string& startTime) {
    if (::kill(pid, 0) != 0) return errno != ESRCH;
    const auto& table = platform();
    auto output = commandOutput(table.env, {"LC_ALL=C", table.ps, "-p", std::to_string(pid), "-o", "lstart="});
    std::string started;
    for (const auto& piece : splitWhitespace(output)) {
        if (!started.empty()) started += ' ';
        started += piece;
    }
    if (started.empty()) return true;
    return started == startTime;
}

bool sessionIsLive(std::string_view record, const std::optional<std::string>& boot, const ProcessCheck& matches) {
    auto fields = splitTabs(trimLineBreaks(record));
    bool known = (fields.size() == 10 && fields[0] == "2") || (fields.size() == 9 && fields[0] == "1");
    if (!known) return true;
    auto currentBoot = boot ? parseUuid(*boot) : std::nullopt;
    if (!currentBoot) return true;
    auto recordBoot = parseUuid(fields[1]);
    if (!recordBoot) return true;
    auto mainPid = parseInt32(fields[4]);
    if (!mainPid || *mainPid <= 1) return true;
    if (fields[5].empty()) return true;
    auto secondPid = parseInt32(fields[6]);
    if (!secondPid || (*secondPid != 0 && *secondPid < 2)) return true;
    if (fields[7].empty()) return true;
    if (fields[8] != "0" && fields[8] != "1") return true;

    if (*recordBoot != *currentBoot) return false;
    if (matches(*mainPid, std::string(fields[5]))) return true;
    if (*secondPid < 2) return false;
    return matches(*secondPid, std::string(fields[7]));
}

bool pendingSession(const std::string& path) {
    switch (fileState(path)) {
        case FileState::absent: return false;
        case FileState::unknown: return true;
        case FileState::present: break;
    }
    // Anything but a plain file (a pipe would block the reader) cannot be judged.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return true;
    std::ifstream in(path, std::ios::binary);
    if (!in) return true;
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return true;
    auto record = content.str();
    if (!unicode::isValidUtf8(record)) return true;
    return sessionIsLive(record, bootID(), processMatches);
}

std::string arpIdentity(std::string_view arpOutput) {
    auto pieces = splitWhitespace(arpOutput);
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
    return parts == 6 ? candidate : "";
}

Network read(bool running) {
    const auto& table = platform();
    auto a = addresses();
    auto own = running ? ownInterfaceIn(a) : std::nullopt;

    auto routes = parseRoutes(commandOutput(table.netstat, {"-rn"}), own);
    if (!running && std::any_of(a.begin(), a.end(), [](const auto& entry) { return hasOwnAddress(entry.second); }))
        routes.interfaceConflict = true;

    auto dns = readDns();
    bool journal = fileState(table.corporateDnsJournal) == FileState::present;
    bool live = pendingSession(table.corporateDnsSession);
    auto work = decideWork(dns, journal, live, routes);

    std::string identity;
    std::string source;
    if (routes.uplink) {
        auto seen = arpIdentity(commandOutput(table.arp, {"-n", routes.uplink->router}));
        identity = rememberedIdentity(*routes.uplink, seen);
        if (auto it = a.find(routes.uplink->device); it != a.end()) source = sourceAddress(it->second, routes.uplink->router);
    }
    return Network{routes, work, dns.dns, dns.domains, source, identity};
}

std::optional<std::string> resolve(const std::string& host, const Network& network) {
    if (!network.routes.uplink) return std::nullopt;
    const auto& device = network.routes.uplink->device;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, nullptr, &list) != 0) return std::nullopt;
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(list, freeaddrinfo);

    std::set<std::string> seen;
    for (auto* entry = list; entry; entry = entry->ai_next) {
        if (!entry->ai_addr) continue;
        auto address = numericHost(entry->ai_addr, entry->ai_addrlen);
        if (address.empty() || !network.permits(address) || !seen.insert(address).second) continue;
        bool v6 = address.find(':') != std::string::npos;
        auto output = commandOutput(platform().route, {"-n", "get", v6 ? "-inet6" : "-inet", "-ifscope", device, address});
        for (auto line : splitLines(output)) {
            auto first = line.find_first_not_of(" \t");
            if (first == std::string_view::npos) continue;
            auto last = line.find_last_not_of(" \t");
            if (line.substr(first, last - first + 1) == "interface: " + device) return address;
        }
    }
    return std::nullopt;
}

}  // namespace velmor::SystemNetwork

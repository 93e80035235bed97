// pfctl for this system: the argument lists the kill switch uses, with pf's own answers, and the
// anchor enforced for real as nftables tables (see PfTranslator.h).
//
// Enable references and the anchor's rules live in a root-only state file (the platform's
// pfctlState; tests point VELMOR_PFCTL_STATE elsewhere), the tables' kernel form right after the
// load in a file beside it. The main ruleset always shows the stock layout: other programs'
// nftables tables are not pf rules, and a drop in any of their base chains stays final beside ours.
//
// The service runs one of these (all three readings at once) on every upkeep that follows a
// change, so the readings start no program and
// map no library: this program is static, and the anchor listing compares the kernel's own form
// of the tables with the one taken right after the load (KernelTables.h). The runs that load or
// delete rules need libnftables, a shared library: they go on in the dynamic twin of this
// program (pfctl-nftables, beside it), in the same process.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include "KernelTables.h"
#include "LinuxPlatform/Files/AtomicFile.h"
#include "LinuxPlatform/Netlink/Netlink.h"
#include "LinuxPlatform/PacketFilter/PfAnchor.h"
#include "LinuxPlatform/PacketFilter/PfTranslator.h"
#include "LinuxPlatform/PlatformTable/Platform.h"
#include "Support/Json.h"

#ifdef VELMOR_PFCTL_NFTABLES
#include "LinuxPlatform/PacketFilter/PfListing.h"
#include "Nftables.h"
#endif

namespace {

using namespace velmor;

constexpr std::size_t maxInput = 4 << 20;

// A refusal: the message goes to standard error and pfctl exits with status 1.
struct Refusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct State {
    std::vector<std::string> tokens;
    // When the status last changed, in seconds since 1970.
    std::int64_t since = 0;
    std::vector<std::string> rules;
    // The interfaces whose egress the uplinks' chain holds.
    std::vector<std::string> uplinks;
};

std::string statePath() {
    const char* path = std::getenv("VELMOR_PFCTL_STATE");
    if (path && path[0] == '/') return path;
    return platform().pfctlState;
}

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Held for the rest of the process: one pfctl at a time changes the state and the tables.
void lock() {
    std::string path = statePath() + ".lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    while (::flock(fd, LOCK_EX) != 0)
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "cannot lock " + path);
}

State load() {
    // Far beyond any state we write: a larger file is damaged.
    auto text = readFileIfPresent(statePath(), 64u << 20);
    State state;
    if (!text) return state;
    try {
        auto document = json::parse(*text);
        json::Object o(document);
        state.tokens = o.strings("tokens");
        state.since = o.integer<std::int64_t>("since");
        state.rules = o.strings("rules");
        // Absent in files of earlier versions, which have no kernel form either.
        state.uplinks = o.optionalStrings("uplinks").value_or(std::vector<std::string>{});
    } catch (const json::DecodeError& e) {
        throw Refusal("state file " + statePath() + " is damaged (" + e.what() + "); remove it to start afresh");
    }
    return state;
}

// Before a change: the temporary files of one cut short by a kill go.
void clearLeftovers() {
    removeLeftoverTemporaries(statePath());
    removeLeftoverTemporaries(statePath() + ".kernel");
}

void save(const State& state) {
    json::Ordered o;
    o["tokens"] = state.tokens;
    o["since"] = state.since;
    o["rules"] = state.rules;
    o["uplinks"] = state.uplinks;
    writeFileAtomically(statePath(), json::write(o), 0600);
}

// The tables as the kernel held them right after the load; a different form now means the rules
// were changed or removed behind our back.
std::string kernelPath() { return statePath() + ".kernel"; }

std::optional<std::string> loadedForm() { return readFileIfPresent(kernelPath(), 64u << 20); }

// The own tunnel: a device without a link layer (tun) named by the tunnel's prefix and a number.
bool isOwnTunnel(const netlink::Link& link) {
    const std::string& prefix = platform().ownTunnelPrefix;
    if (link.type != ARPHRD_NONE || link.name.size() <= prefix.size() || link.name.compare(0, prefix.size(), prefix) != 0)
        return false;
    return std::all_of(link.name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), link.name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// Every interface that can carry frames out, by what it is rather than by its name: all but the
// loopback and the own tunnel (whose traffic the output chain holds to the tunnel's addresses).
// Interfaces of every kind count, down ones too, so one made meanwhile reads as a change before
// it comes up. A name unfit for a batch (the kernel allows nearly any byte; only root names
// interfaces) is left out rather than refused.
std::vector<std::string> uplinks() {
    std::vector<std::string> names;
    for (const auto& link : netlink::links()) {
        if ((link.flags & IFF_LOOPBACK) || link.type == ARPHRD_LOOPBACK || isOwnTunnel(link)) continue;
        if (pf::isPlainInterfaceName(link.name)) names.push_back(link.name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string readInput() {
    std::string text;
    char buffer[65536];
    bool tooLong = false;
    for (;;) {
        ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read standard input");
        if (n == 0) break;
        // Read on to the end all the same.
        if (text.size() + static_cast<std::size_t>(n) > maxInput) tooLong = true;
        if (!tooLong) text.append(buffer, static_cast<std::size_t>(n));
    }
    if (tooLong) throw Refusal("stdin: rules too long");
    return text;
}

pf::Translation translated(const std::string& text) {
    try {
        return pf::translate(text);
    } catch (const pf::RuleError& e) {
        throw Refusal(std::string("stdin: ") + e.what());
    }
}

void print(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void checkAnchor(const std::string& name) {
    if (name != pfAnchor) throw Refusal("anchor " + name + " is not supported");
}

void showMain() { print("scrub-anchor \"com.apple/*\" all fragment reassemble\nanchor \"com.apple/*\" all\n"); }

void showAnchor(const State& state) {
    if (state.rules.empty()) return;
    // A new uplink has no egress hook of ours yet: the anchor then reads as changed, and the
    // service loads it again.
    if (uplinks() != state.uplinks) return;
    auto form = loadedForm();
    if (!form || form->empty() || *form != pfctl::kernelForm(pf::tableName)) return;
    for (const auto& rule : state.rules) print(rule + "\n");
}

void showInfo(const State& state) {
    std::int64_t elapsed = state.since > 0 ? std::max<std::int64_t>(0, now() - state.since) : 0;
    char line[160];
    std::snprintf(line, sizeof line, "Status: %s for %lld days %02lld:%02lld:%02lld           Debug: Urgent\n\n",
                  state.tokens.empty() ? "Disabled" : "Enabled", static_cast<long long>(elapsed / 86400),
                  static_cast<long long>(elapsed / 3600 % 24), static_cast<long long>(elapsed / 60 % 60),
                  static_cast<long long>(elapsed % 60));
    print(line);
    // Our rules keep no state, so there is never a state entry to count.
    print("State Table                          Total             Rate\n"
          "  current entries                        0               \n");
}

// The enable references, each as -E reported it.
void showReferences() {
    lock();
    auto state = load();
    print("TOKENS:\n");
    for (const auto& token : state.tokens) print("Token : " + token + "\n");
}

void enable() {
    lock();
    clearLeftovers();
    auto state = load();
    std::string token;
    do {
        std::uint64_t value = 0;
        if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value))
            throw std::system_error(errno, std::generic_category(), "no random bytes");
        // Below 2^63, so every reader takes it for a plain integer.
        value &= 0x7fffffffffffffffULL;
        token = value ? std::to_string(value) : "";
    } while (token.empty() || std::find(state.tokens.begin(), state.tokens.end(), token) != state.tokens.end());
    bool was = !state.tokens.empty();
    state.tokens.push_back(token);
    if (!was) state.since = now();
    save(state);
    print(std::string(was ? "pf already enabled\n" : "pf enabled\n") + "Token : " + token + "\n");
}

void release(const std::string& token) {
    lock();
    clearLeftovers();
    auto state = load();
    auto found = std::find(state.tokens.begin(), state.tokens.end(), token);
    if (found == state.tokens.end()) throw Refusal("no enable reference with token " + token);
    state.tokens.erase(found);
    if (state.tokens.empty()) state.since = now();
    save(state);
    if (state.tokens.empty()) print("pf disabled\n");
}

// As pf's own -n: the rules are parsed, nothing reaches the kernel. The load is one transaction
// that leaves the old rules in place when the kernel refuses it.
void dryRun(const std::string& text) { translated(text); }

#ifdef VELMOR_PFCTL_NFTABLES

void saveForm(const std::string& form) { writeFileAtomically(kernelPath(), form, 0600); }

// The read-back of both tables, which must hold exactly the translation.
void confirm(pfctl::Nftables& nft, const pf::Translation& translation, bool withUplinks) {
    json::Value items = json::Value::array();
    std::vector<std::string> families = {"inet"};
    if (withUplinks) families.push_back("netdev");
    try {
        for (const auto& family : families) {
            auto listed = nft.run("list table " + family + " " + std::string(pf::tableName), true);
            if (!listed.succeeded) throw Refusal("the loaded rules cannot be listed: " + listed.errors);
            for (auto& item : pf::listedItems(listed.output)) items.push_back(std::move(item));
        }
        if (!pf::listingMatches(items, translation, withUplinks))
            throw Refusal("the loaded rules do not read back as written");
    } catch (const json::DecodeError& e) {
        throw Refusal(std::string("the loaded rules do not read back: ") + e.what());
    }
}

void loadAnchor(const std::string& text) {
    auto translation = translated(text);
    lock();
    clearLeftovers();
    auto state = load();
    pfctl::Nftables nft;
    auto devices = uplinks();
    auto result = nft.run(pf::replaceBatch(translation, devices));
    // An uplink that went away meanwhile: once more with the interfaces of now.
    if (!result.succeeded && uplinks() != devices) {
        devices = uplinks();
        result = nft.run(pf::replaceBatch(translation, devices));
    }
    if (!result.succeeded) throw Refusal("nftables refuses the rules: " + result.errors);
    confirm(nft, translation, !devices.empty());
    // The form first: a state whose rules are new and whose form is old reads as changed.
    saveForm(pfctl::kernelForm(pf::tableName));
    state.rules = translation.rules;
    state.uplinks = devices;
    save(state);
}

void flushAnchor() {
    lock();
    clearLeftovers();
    auto state = load();
    pfctl::Nftables nft;
    auto result = nft.run(pf::deleteBatch());
    if (!result.succeeded) throw Refusal("nftables refuses to delete the rules: " + result.errors);
    if (!pfctl::kernelForm(pf::tableName).empty()) throw Refusal("the rules are still in place");
    state.rules.clear();
    state.uplinks.clear();
    save(state);
    saveForm("");
    std::fputs("rules cleared\n", stderr);
}

void changeRules(const std::vector<std::string>& a, char**) {
    if (a[2] == "-f") {
        // The input first, whatever happens next: the writer must never meet a closed pipe.
        auto text = readInput();
        checkAnchor(a[1]);
        loadAnchor(text);
    } else {
        checkAnchor(a[1]);
        flushAnchor();
    }
}

#else

[[noreturn]] void changeRules(const std::vector<std::string>& a, char** argv) {
    char self[PATH_MAX];
    ssize_t size = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string twin = size > 0 ? std::string(self, static_cast<std::size_t>(size)) : std::string();
    twin = twin.substr(0, twin.rfind('/') + 1) + "pfctl-nftables";
    if (size > 0) {
        argv[0] = twin.data();
        ::execv(twin.c_str(), argv);
    }
    int error = errno;
    // The writer must never meet a closed pipe, not even here.
    if (a[2] == "-f") readInput();
    throw std::system_error(error, std::generic_category(), "cannot start " + twin);
}

#endif

bool matches(const std::vector<std::string>& a, std::initializer_list<const char*> expected) {
    if (a.size() != expected.size()) return false;
    std::size_t i = 0;
    for (const char* e : expected) {
        if (std::strcmp(e, "*") != 0 && a[i] != e) return false;
        ++i;
    }
    return true;
}

int run(const std::vector<std::string>& a, char** argv) {
    auto is = [&](std::initializer_list<const char*> expected) { return matches(a, expected); };
    if (is({"-sr"})) {
        showMain();
    } else if (is({"-a", "*", "-sr"})) {
        checkAnchor(a[1]);
        lock();
        showAnchor(load());
    } else if (is({"-s", "info"})) {
        lock();
        showInfo(load());
    } else if (is({"-a", "*", "-s", "all"})) {
        // The three readings of an install, under one lock, so they tell of one state.
        checkAnchor(a[1]);
        lock();
        auto state = load();
        print(std::string(pfMainSection) + "\n");
        showMain();
        print(std::string(pfAnchorSection) + "\n");
        showAnchor(state);
        print(std::string(pfInfoSection) + "\n");
        showInfo(state);
    } else if (is({"-s", "References"})) {
        showReferences();
    } else if (is({"-n", "-a", "*", "-f", "-"})) {
        // The input first, whatever happens next: the writer must never meet a closed pipe.
        auto text = readInput();
        checkAnchor(a[2]);
        dryRun(text);
    } else if (is({"-E"})) {
        enable();
    } else if (is({"-a", "*", "-f", "-"}) || is({"-a", "*", "-F", "rules"})) {
        changeRules(a, argv);
    } else if (is({"-X", "*"})) {
        release(a[1]);
    } else {
        throw Refusal("unsupported arguments");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    try {
        int status = run(arguments, argv);
        if (std::fflush(stdout) != 0) return 1;
        return status;
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "pfctl: %s\n", e.what());
        return 1;
    }
}

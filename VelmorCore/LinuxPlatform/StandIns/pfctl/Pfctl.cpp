// pfctl for this system: the argument lists the kill switch uses, with pf's own answers, and the
// anchor enforced for real as one nftables table (see PfTranslator.h).
//
// Enable references and the anchor's rules live in a root-only state file (the platform's
// pfctlState; tests point VELMOR_PFCTL_STATE elsewhere). The main ruleset always shows the stock
// layout: other programs' nftables tables are not pf rules, and a drop in any of their base
// chains stays final beside ours.

#include <algorithm>
#include <cerrno>
#include <chrono>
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
#include <sys/file.h>
#include <unistd.h>

#include "LinuxPlatform/AtomicFile.h"
#include "LinuxPlatform/PfAnchor.h"
#include "LinuxPlatform/PfTranslator.h"
#include "LinuxPlatform/Platform.h"
#include "Process/ChildProcess.h"
#include "Support/Crypto.h"
#include "Support/Json.h"

namespace {

using namespace velmor;

constexpr std::size_t maxInput = 4 << 20;
constexpr auto nftDeadline = std::chrono::seconds(10);

// A refusal: the message goes to standard error and pfctl exits with status 1.
struct Refusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct State {
    std::vector<std::string> tokens;
    // When the status last changed, in seconds since 1970.
    std::int64_t since = 0;
    std::vector<std::string> rules;
    // The table as nftables listed it right after the load; a different listing means the rules
    // were changed or removed behind our back.
    std::string table;
};

std::string statePath() {
    const char* path = std::getenv("VELMOR_PFCTL_STATE");
    if (path && path[0] == '/') return path;
    return platform().pfctlState;
}

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Held for the rest of the process: one pfctl at a time changes the state and the table.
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
        state.table = o.string("table");
    } catch (const json::DecodeError& e) {
        throw Refusal("state file " + statePath() + " is damaged (" + e.what() + "); remove it to start afresh");
    }
    return state;
}

void save(const State& state) {
    json::Ordered o;
    o["tokens"] = state.tokens;
    o["since"] = state.since;
    o["rules"] = state.rules;
    o["table"] = state.table;
    writeFileAtomically(statePath(), json::write(o), 0600);
}

ToolResult nft(const std::vector<std::string>& arguments, const std::optional<std::string>& input = std::nullopt) {
    ToolRequest request;
    request.path = platform().nft;
    request.arguments = arguments;
    request.input = input;
    request.environment = {"LC_ALL=C", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    request.deadline = nftDeadline;
    return runTool(request);
}

// Our table as nftables lists it, without the version header; none when it does not exist.
std::optional<json::Value> liveTable() {
    auto result = nft({"-j", "list", "table", "inet", std::string(pf::tableName)});
    if (!result.succeeded()) return std::nullopt;
    try {
        auto document = json::parse(result.output);
        json::Value items = json::Value::array();
        for (const auto& item : json::array(json::Object(document).at("nftables")))
            if (!item.contains("metainfo")) items.push_back(item);
        return items;
    } catch (const json::DecodeError&) {
        return std::nullopt;
    }
}

// Whether the listed table holds exactly the translated chain: its hook, and one rule a
// statement with the same verdicts in the same order.
bool confirms(const json::Value& items, const pf::Translation& translation) {
    std::vector<std::string> expected;
    for (const auto& statement : translation.nftRules)
        expected.push_back(statement.size() >= 6 && statement.compare(statement.size() - 6, 6, "accept") == 0 ? "accept"
                                                                                                              : "drop");
    std::vector<std::string> found;
    int chains = 0;
    for (const auto& item : items) {
        if (auto chain = item.find("chain"); chain != item.end()) {
            if (chain->value("name", "") != pf::chainName || chain->value("type", "") != "filter" ||
                chain->value("hook", "") != pf::chainHook || chain->value("prio", 0) != pf::chainPriority ||
                chain->value("policy", "") != "accept")
                return false;
            ++chains;
        } else if (auto rule = item.find("rule"); rule != item.end()) {
            auto expressions = rule->find("expr");
            if (rule->value("chain", "") != pf::chainName || expressions == rule->end() || !expressions->is_array() ||
                expressions->empty())
                return false;
            const auto& verdict = expressions->back();
            found.push_back(verdict.contains("accept") ? "accept" : verdict.contains("drop") ? "drop" : "other");
        }
    }
    return chains == 1 && found == expected;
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

void showAnchor() {
    lock();
    auto state = load();
    if (state.rules.empty()) return;
    auto live = liveTable();
    if (!live || json::write(*live) != state.table) return;
    for (const auto& rule : state.rules) print(rule + "\n");
}

void showInfo() {
    lock();
    auto state = load();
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

void enable() {
    lock();
    auto state = load();
    std::string token;
    do {
        auto bytes = crypto::randomBytes(8);
        std::uint64_t value = 0;
        for (auto b : bytes) value = value << 8 | b;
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
    auto state = load();
    auto found = std::find(state.tokens.begin(), state.tokens.end(), token);
    if (found == state.tokens.end()) throw Refusal("no enable reference with token " + token);
    state.tokens.erase(found);
    if (state.tokens.empty()) state.since = now();
    save(state);
    if (state.tokens.empty()) print("pf disabled\n");
}

void dryRun(const std::string& text) {
    auto translation = translated(text);
    auto result = nft({"-c", "-f", "-"}, pf::replaceBatch(translation));
    if (!result.succeeded()) throw Refusal("stdin: nftables refuses the rules: " + result.output);
}

void loadAnchor(const std::string& text) {
    auto translation = translated(text);
    lock();
    auto state = load();
    auto result = nft({"-f", "-"}, pf::replaceBatch(translation));
    if (!result.succeeded()) throw Refusal("nftables refuses the rules: " + result.output);
    auto live = liveTable();
    if (!live || !confirms(*live, translation)) throw Refusal("the loaded rules do not read back as written");
    state.rules = translation.rules;
    state.table = json::write(*live);
    save(state);
}

void flushAnchor() {
    lock();
    auto state = load();
    auto result = nft({"-f", "-"}, pf::deleteBatch());
    if (!result.succeeded()) throw Refusal("nftables refuses to delete the rules: " + result.output);
    if (liveTable()) throw Refusal("the rules are still in place");
    state.rules.clear();
    state.table.clear();
    save(state);
    std::fputs("rules cleared\n", stderr);
}

int run(const std::vector<std::string>& a) {
    auto is = [&](std::initializer_list<const char*> expected) {
        if (a.size() != expected.size()) return false;
        std::size_t i = 0;
        for (const char* e : expected) {
            if (std::strcmp(e, "*") != 0 && a[i] != e) return false;
            ++i;
        }
        return true;
    };
    if (is({"-sr"})) {
        showMain();
    } else if (is({"-a", "*", "-sr"})) {
        checkAnchor(a[1]);
        showAnchor();
    } else if (is({"-s", "info"})) {
        showInfo();
    } else if (is({"-n", "-a", "*", "-f", "-"})) {
        // The input first, whatever happens next: the writer must never meet a closed pipe.
        auto text = readInput();
        checkAnchor(a[2]);
        dryRun(text);
    } else if (is({"-E"})) {
        enable();
    } else if (is({"-a", "*", "-f", "-"})) {
        auto text = readInput();
        checkAnchor(a[1]);
        loadAnchor(text);
    } else if (is({"-X", "*"})) {
        release(a[1]);
    } else if (is({"-a", "*", "-F", "rules"})) {
        checkAnchor(a[1]);
        flushAnchor();
    } else {
        throw Refusal("unsupported arguments");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    try {
        int status = run(arguments);
        if (std::fflush(stdout) != 0) return 1;
        return status;
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "pfctl: %s\n", e.what());
        return 1;
    }
}

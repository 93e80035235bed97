#include "Protection/PacketFilter.h"

#include <cerrno>
#include <system_error>


#include <re2/re2.h>

#include "LinuxPlatform/Files/AtomicFile.h"
#include "Support/Failure.h"
#include "Support/Numbers.h"
#include "Support/Text.h"

namespace velmor {

namespace {

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The lines of a listing split at every line break, each trimmed of spaces and tabs, empty ones
// dropped.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    for (auto line : text::lines(text, text::LineBreaks::eachUnicodeBreak))
        if (auto kept = text::trimBlanks(line); !kept.empty()) result.emplace_back(kept);
    return result;
}

// pfctl's answers are outside text of any length: RE2 matches them in linear time, without the
// recursion per character that overflows the stack on a long answer.
std::optional<std::string> firstCapture(const std::string& text, const RE2& pattern) {
    std::string capture;
    if (!RE2::PartialMatch(text, pattern, &capture)) return std::nullopt;
    return capture;
}

}  // namespace

PacketFilter::PacketFilter(std::uint32_t group, std::filesystem::path token, Runner run)
    : run_(std::move(run)), token_(std::move(token)), group_(group) {}

std::optional<std::string> PacketFilter::reference() const {
    // Far longer than any token: a damaged file, not one worth reading to its end.
    auto text = readFileIfPresent(token_, 4096);
    if (!text) return std::nullopt;
    if (!numbers::parseInteger(*text)) throw Failure::filterStore;
    return text;
}

void PacketFilter::checkRoot(const std::string& listing) {
    std::vector<std::string> kept;
    for (auto& line : lines(listing)) {
        if (line == "No ALTQ support in kernel" || line == "ALTQ related functions disabled") continue;
        if (line == "scrub-anchor \"com.apple/*\" all fragment reassemble" ||
            line == "scrub-anchor \"com.apple.internet-sharing\" all fragment reassemble")
            continue;
        kept.push_back(std::move(line));
    }
    const std::vector<std::string> stock = {"anchor \"com.apple/*\" all"};
    const std::vector<std::string> sharing = {"anchor \"com.apple/*\" all", "anchor \"com.apple.internet-sharing\" all"};
    if (kept != stock && kept != sharing) throw Failure::filterLayout;
}

namespace {

// "Token : N", as -E answers it and -s References lists each reference.
const RE2& tokenLine() {
    static const RE2 pattern(R"(Token[ \t]*:[ \t]*([0-9]+))");
    return pattern;
}

}  // namespace

void PacketFilter::storeToken(const std::string& digits) const {
    writeFileAtomically(token_, digits, 0600);
}

void PacketFilter::releaseStale() {
    auto listing = run_({"-s", "References"}, std::nullopt);
    re2::StringPiece rest(listing);
    std::string digits;
    while (RE2::FindAndConsume(&rest, tokenLine(), &digits)) {
        try {
            run_({"-X", digits}, std::nullopt);
        } catch (Failure) {
            // Given back meanwhile.
        }
    }
}

PacketFilter::Readings PacketFilter::readings(const std::string& answer) {
    // Each section starts at a line of its own; the sections hold the single readings' answers
    // byte for byte, so the anchor's compares with the listing taken after a load.
    auto header = [&](std::string_view name, std::size_t from) {
        std::string line = std::string(name) + "\n";
        for (auto at = answer.find(line, from); at != std::string::npos; at = answer.find(line, at + 1))
            if (at == 0 || answer[at - 1] == '\n') return at;
        return std::string::npos;
    };
    auto main = header(mainSection, 0);
    auto rules = main == std::string::npos ? main : header(anchorSection, main);
    auto info = rules == std::string::npos ? rules : header(infoSection, rules);
    if (main != 0 || info == std::string::npos) throw Failure::filterRead;
    auto body = [&](std::size_t at, std::string_view name, std::size_t end) {
        auto begin = at + name.size() + 1;
        return answer.substr(begin, end - begin);
    };
    return {body(main, mainSection, rules), body(rules, anchorSection, info), body(info, infoSection, answer.size())};
}

void PacketFilter::install(const std::string& rules) {
    const std::string a(anchor);
    // The three readings in one run: an unchanged install, which every upkeep that follows a
    // change makes, then starts one program.
    auto read = readings(run_({"-a", a, "-s", "all"}, std::nullopt));
    checkRoot(read.main);
    const auto& current = read.anchor;
    const auto& info = read.info;
    bool enabled = contains(info, "Status: Enabled");

    std::optional<std::string> t;
    if (enabled) {
        t = reference();
        if (t) {
            if (applied_ == rules && verified_ && *verified_ == current) return;
        } else {
            static const RE2 entries(R"(current entries[ \t\n\v\f\r]+([0-9]+)\b)");
            auto count = firstCapture(info, entries);
            auto states = count ? numbers::parseInteger(*count) : std::nullopt;
            if (!states) throw Failure::filterRead;
            if (*states > 0) throw Failure::filterBusy;
            releaseStale();
        }
    } else if (contains(info, "Status: Disabled")) {
        t = reference();
    } else {
        throw Failure::filterRead;
    }

    run_({"-n", "-a", a, "-f", "-"}, rules);

    if (!t || !enabled) {
        auto out = run_({"-E"}, std::nullopt);
        auto digits = firstCapture(out, tokenLine());
        if (!digits || digits->empty() || !numbers::parseInteger(*digits)) throw Failure::filterEnable;
        try {
            storeToken(*digits);
        } catch (const std::exception&) {
            // Without the file nothing would ever give this reference back.
            try {
                run_({"-X", *digits}, std::nullopt);
            } catch (...) {
            }
            throw Failure::filterStore;
        }
    }

    run_({"-a", a, "-f", "-"}, rules);

    auto listing = run_({"-a", a, "-sr"}, std::nullopt);
    bool blocks = contains(listing, "block drop out quick") || contains(listing, "block out quick");
    if (!blocks || !contains(listing, std::string(tagPrefix) + std::to_string(group_))) throw Failure::filterVerify;
    auto status = run_({"-s", "info"}, std::nullopt);
    if (!contains(status, "Status: Enabled")) throw Failure::filterVerify;

    applied_ = rules;
    verified_ = listing;
}

void PacketFilter::remove() {
    const std::string a(anchor);
    // The rules go first: a token we cannot use must never keep the kill switch in place.
    run_({"-a", a, "-F", "rules"}, std::nullopt);
    auto listing = run_({"-a", a, "-sr"}, std::nullopt);
    if (contains(listing, tagPrefix)) throw Failure::filterRemove;

    std::optional<std::string> t;
    try {
        t = reference();
    } catch (Failure) {
        // A damaged file names no reference we could give back.
    } catch (const std::system_error&) {
    }
    if (t) {
        try {
            run_({"-X", *t}, std::nullopt);
        } catch (Failure) {
            // pfctl refused the token (a stale or foreign one): nothing to give back. A pfctl
            // that could not even start proves nothing, so that error keeps the file.
        }
    }
    try {
        releaseStale();
    } catch (Failure) {
        // The rules are gone already; a reference left holds nothing in place.
    }
    std::error_code error;
    auto status = std::filesystem::symlink_status(token_, error);
    if (status.type() != std::filesystem::file_type::not_found) {
        std::filesystem::remove(token_, error);
        if (error) throw std::system_error(error, "cannot delete " + token_.string());
    }

    applied_.reset();
    verified_.reset();
}

}  // namespace velmor

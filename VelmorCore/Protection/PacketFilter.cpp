#include "Protection/PacketFilter.h"

#include <cerrno>
#include <regex>
#include <system_error>


#include "LinuxPlatform/AtomicFile.h"
#include "Support/Failure.h"
#include "Support/Numbers.h"

namespace velmor {

namespace {

std::string tagPrefix() { return "VELMOR_"; }

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The lines of a listing split at every line break (also U+0085, U+2028 and U+2029), each
// trimmed of spaces and tabs, empty ones dropped.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::string current;
    auto finish = [&] {
        auto begin = current.find_first_not_of(" \t");
        if (begin != std::string::npos) {
            auto end = current.find_last_not_of(" \t");
            result.push_back(current.substr(begin, end - begin + 1));
        }
        current.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            finish();
        } else if (text.compare(i, 2, "\xC2\x85") == 0) {
            finish();
            i += 1;
        } else if (text.compare(i, 3, "\xE2\x80\xA8") == 0 || text.compare(i, 3, "\xE2\x80\xA9") == 0) {
            finish();
            i += 2;
        } else {
            current += c;
        }
    }
    finish();
    return result;
}

std::optional<std::string> firstCapture(const std::string& text, const std::regex& pattern) {
    std::smatch match;
    if (!std::regex_search(text, match, pattern)) return std::nullopt;
    return match[1].str();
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

void PacketFilter::storeToken(const std::string& digits) const {
    writeFileAtomically(token_, digits, 0600);
}

void PacketFilter::install(const std::string& rules) {
    const std::string a(anchor);
    checkRoot(run_({"-sr"}, std::nullopt));
    auto current = run_({"-a", a, "-sr"}, std::nullopt);
    auto info = run_({"-s", "info"}, std::nullopt);
    bool enabled = contains(info, "Status: Enabled");

    std::optional<std::string> t;
    if (enabled) {
        t = reference();
        if (t) {
            if (applied_ == rules && verified_ && *verified_ == current) return;
        } else {
            static const std::regex entries(R"(current entries\s+([0-9]+)\b)");
            auto count = firstCapture(info, entries);
            auto states = count ? numbers::parseInteger(*count) : std::nullopt;
            if (!states) throw Failure::filterRead;
            if (*states > 0) throw Failure::filterBusy;
        }
    } else if (contains(info, "Status: Disabled")) {
        t = reference();
    } else {
        throw Failure::filterRead;
    }

    run_({"-n", "-a", a, "-f", "-"}, rules);

    if (!t || !enabled) {
        auto out = run_({"-E"}, std::nullopt);
        static const std::regex tokenLine(R"(Token\s*:\s*([0-9]+))");
        auto digits = firstCapture(out, tokenLine);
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
    if (!blocks || !contains(listing, tagPrefix() + std::to_string(group_))) throw Failure::filterVerify;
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
    if (contains(listing, tagPrefix())) throw Failure::filterRemove;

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

/*
 * Cuts a link into head, path, query and fragment, checking the characters of each part on the
 * way, and refuses the whole link at the first bad one. split() works from the back: the fragment
 * comes off first, then the query, and what remains is read as scheme, authority and path. The
 * parts are stored undecoded; queryItems() and lastPathComponent() read them later, and the latter
 * alone decodes escapes.
 */
#include "Gateway/LinkComponents.h"

#include "Support/Text.h"

namespace velmor {

namespace {

using text::isHexDigit;
// Plain ASCII ranges, so the locale plays no part and bytes of 0x80 and above are not letters.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) {
    switch (c) {
        case '!': case '$': case '&': case '\'': case '(': case ')':
        case '*': case '+': case ',': case ';': case '=':
            return true;
        default:
            return false;
    }
}

// Every character is unreserved, a sub-delimiter, one of `extra`, or part of a "%XX" escape.
bool allowed(std::string_view text, std::string_view extra) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // Two more characters must follow the percent sign. In "%4" the index is 0 and the
            // size 2, so 0 + 2 >= 2 refuses it; "%41" has size 3 and goes on to the digit check.
            if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return false;
            // Together with the loop's own step this moves past the three characters of the
            // escape.
            i += 2;
            continue;
        }
        if (isUnreserved(c) || isSubDelim(c) || extra.find(c) != std::string_view::npos) continue;
        return false;
    }
    return true;
}

bool validScheme(std::string_view scheme) {
    if (scheme.empty() || !isAlpha(scheme.front())) return false;
    for (char c : scheme)
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
    return true;
}

// Splits off the user part at the first "@"; a second one ends up in the host or port and is
// refused there. An empty authority, an empty host and an empty port after a colon pass.
bool validAuthority(std::string_view authority) {
    std::string_view hostPort = authority;
    if (auto at = authority.find('@'); at != std::string_view::npos) {
        if (!allowed(authority.substr(0, at), ":")) return false;
        hostPort = authority.substr(at + 1);
    }
    std::string_view host = hostPort;
    std::string_view port;
    // An address in brackets holds colons itself, so the port is looked for after the "]" alone.
    // "[::1]:80" gives "::1" to check inside and "80" as the port.
    if (!hostPort.empty() && hostPort.front() == '[') {
        auto close = hostPort.find(']');
        if (close == std::string_view::npos) return false;
        for (char c : hostPort.substr(1, close - 1))
            if (!isHexDigit(c) && c != ':' && c != '.' && !isUnreserved(c) && !isSubDelim(c)) return false;
        auto rest = hostPort.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port = rest.substr(1);
        }
    } else {
        // The last colon separates the port. In "a:b:80" the host becomes "a:b", which is refused
        // because a colon isn't allowed in it.
        if (auto colon = hostPort.rfind(':'); colon != std::string_view::npos) {
            host = hostPort.substr(0, colon);
            port = hostPort.substr(colon + 1);
        }
        if (!allowed(host, "")) return false;
    }
    // Checks digits only, not the range of the number.
    for (char c : port)
        if (!isDigit(c)) return false;
    return true;
}

}  // namespace

std::optional<LinkComponents> LinkComponents::split(std::string_view link) {
    // The generic split of RFC 3986, appendix B, done by hand: scheme, "//" authority, path,
    // "?" query, "#" fragment.
    LinkComponents parts;
    // The fragment must go first, since it may contain "?" that would otherwise be taken for the
    // start of a query. A second "#" is refused because it is not an allowed character.
    std::size_t end = link.find('#');
    if (end != std::string_view::npos) {
        parts.fragment = std::string(link.substr(end + 1));
        if (!allowed(*parts.fragment, ":@/?")) return std::nullopt;
    }
    // Without a delimiter the position is npos, and substr(0, npos) is the whole text; the head
    // below relies on the same.
    std::string_view beforeFragment = link.substr(0, end);
    std::size_t questionMark = beforeFragment.find('?');
    if (questionMark != std::string_view::npos) {
        // "p?" gives a query that is present but empty, which differs from no query at all, so a
        // caller can put the "?" back.
        parts.query = std::string(beforeFragment.substr(questionMark + 1));
        if (!allowed(*parts.query, ":@/?")) return std::nullopt;
    }
    std::string_view head = beforeFragment.substr(0, questionMark);
    parts.head = std::string(head);

    std::string_view rest = head;
    std::size_t colon = rest.find(':');
    std::size_t slash = rest.find('/');
    // A colon ends a scheme only when it comes before the first slash; in "/a:b" it belongs to the
    // path. "host:80/x" is therefore read as scheme "host" and path "80/x".
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash) && colon > 0) {
        if (!validScheme(rest.substr(0, colon))) return std::nullopt;
        rest = rest.substr(colon + 1);
    } else if (colon == 0) {
        return std::nullopt;
    }
    if (rest.starts_with("//")) {
        rest = rest.substr(2);
        std::size_t pathStart = rest.find('/');
        if (!validAuthority(rest.substr(0, pathStart))) return std::nullopt;
        rest = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
    }
    if (!allowed(rest, ":@/")) return std::nullopt;
    parts.path = std::string(rest);
    return parts;
}

// Splits each piece at its first "=", so "a=b=c" has the value "b=c". Empty pieces are kept as
// items with an empty name and no value: "a=1&&b" gives three items, and a trailing "&" adds one
// at the end.
std::vector<QueryItem> LinkComponents::queryItems() const {
    std::vector<QueryItem> items;
    if (!query || query->empty()) return items;
    std::string_view text = *query;
    while (true) {
        std::size_t amp = text.find('&');
        std::string_view piece = text.substr(0, amp);
        QueryItem item;
        if (auto eq = piece.find('='); eq != std::string_view::npos) {
            item.rawName = std::string(piece.substr(0, eq));
            item.rawValue = std::string(piece.substr(eq + 1));
        } else {
            item.rawName = std::string(piece);
        }
        items.push_back(std::move(item));
        if (amp == std::string_view::npos) break;
        text = text.substr(amp + 1);
    }
    return items;
}

std::optional<std::string> LinkComponents::lastPathComponent() const {
    std::string_view p = path;
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    // The loop above stops at one character, so "/" and "//" both arrive here as "/", which has no
    // segment to cut out.
    if (p == "/") return std::string("/");
    auto slashAt = p.rfind('/');
    // The segment is cut out before it is decoded, so an escaped slash stays inside it and doesn't
    // split the path.
    return text::percentDecoded(slashAt == std::string_view::npos ? p : p.substr(slashAt + 1));
}

}  // namespace velmor

#pragma once

// A link split into its generic URL components, without resolving it against any base.
// Components keep their text exactly as written (percent escapes included), so a link can be
// put back together byte for byte apart from the parts a caller replaces.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor {

struct QueryItem {
    std::string rawName;                  // as written, escapes included
    std::optional<std::string> rawValue;  // absent when the item has no "="
};

struct LinkComponents {
    // Everything before the query and the fragment: scheme, authority and path, verbatim.
    std::string head;
    std::string path;  // the path alone, verbatim
    std::optional<std::string> query;     // without "?"; absent when the link has none
    std::optional<std::string> fragment;  // without "#"

    // Splits a link. Nothing when it is not a well-formed URI reference: a character outside the
    // URI set, a broken percent escape, a bad scheme or port.
    static std::optional<LinkComponents> split(std::string_view link);

    // The query split at "&" into items; none for an absent or empty query.
    std::vector<QueryItem> queryItems() const;

    // The last segment of the path, percent-decoded; nothing when it does not decode to UTF-8.
    std::optional<std::string> lastPathComponent() const;
};

}  // namespace velmor

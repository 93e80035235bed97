/*
 * Walks the text from dot to dot and stops at the first piece that isLabel refuses.
 */
#include "Network/DomainName.h"

#include <algorithm>
#include <cstddef>

namespace velmor {

namespace {

constexpr std::size_t maxLabelBytes = 63;

bool isLabel(std::string_view label) {
    if (label.empty() || label.size() > maxLabelBytes) return false;
    // Only the ends are barred from being hyphens, so "a-b" passes and "-a" fails.
    if (label.front() == '-' || label.back() == '-') return false;
    return std::all_of(label.begin(), label.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

}  // namespace

bool domainLabelsValid(std::string_view text) {
    std::size_t start = 0;
    while (true) {
        auto dot = text.find('.', start);
        // Empty pieces are checked too, so "", "a..b" and "a." are all refused.
        if (!isLabel(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
            return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

}  // namespace velmor

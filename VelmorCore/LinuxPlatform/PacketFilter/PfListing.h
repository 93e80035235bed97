#pragma once

// Reading back what nftables holds after a load: the JSON listing of the anchor's tables
// (`nft -j list table ...`) against the translation that was loaded.

#include <string_view>

#include "LinuxPlatform/PacketFilter/PfTranslator.h"
#include "Support/Json.h"

namespace velmor::pf {

// The items of one JSON listing ({"nftables": [...]}) without its version header. Throws
// json::DecodeError when the text is not of that form.
json::Value listedItems(std::string_view listing);

// Whether the items hold exactly the translated tables: the output chain with its hook, the
// uplinks' chain when `uplinks` (hooked to devices, which the JSON form does not show), and in each
// one rule a statement, with the same verdicts in the same order. Throws json::DecodeError when an item is not of nftables' form.
bool listingMatches(const json::Value& items, const Translation& translation, bool uplinks);

}  // namespace velmor::pf

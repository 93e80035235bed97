#include "KernelTables.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>

#include "LinuxPlatform/Netlink/Netlink.h"

namespace velmor::pfctl {

namespace {

// Every object kind names its table in attribute 1 (NFTA_TABLE_NAME, NFTA_CHAIN_TABLE, ...).
constexpr std::uint16_t tableAttribute = 1;
static_assert(NFTA_TABLE_NAME == tableAttribute && NFTA_CHAIN_TABLE == tableAttribute &&
              NFTA_RULE_TABLE == tableAttribute && NFTA_SET_TABLE == tableAttribute);

constexpr std::size_t headerSize = NLMSG_ALIGN(sizeof(nfgenmsg));

// The table an object's message names; empty when it names none.
std::string_view tableOf(const std::vector<std::uint8_t>& payload) {
    std::string_view name;
    netlink::forEachAttribute(payload.data() + headerSize, payload.size() - headerSize,
                              [&name](std::uint16_t type, const std::uint8_t* data, std::size_t size) {
                                  if (type != tableAttribute) return true;
                                  const char* text = reinterpret_cast<const char*>(data);
                                  const void* end = std::memchr(text, '\0', size);
                                  if (end) name = std::string_view(text, static_cast<const char*>(end) - text);
                                  return false;
                              });
    return name;
}

}  // namespace

std::string kernelForm(std::string_view table) {
    std::string form;
    for (auto kind : {NFT_MSG_GETTABLE, NFT_MSG_GETCHAIN, NFT_MSG_GETRULE, NFT_MSG_GETSET}) {
        nfgenmsg header{};
        header.nfgen_family = NFPROTO_UNSPEC;
        header.version = NFNETLINK_V0;
        std::vector<std::uint8_t> body(headerSize, 0);
        std::memcpy(body.data(), &header, sizeof header);
        // The kernel leaves out other tables' rules itself (for sets it would look the table up
        // in one family only).
        if (kind == NFT_MSG_GETRULE) {
            std::string name(table);
            netlink::addAttribute(body, NFTA_RULE_TABLE, name.c_str(), name.size() + 1);
        }
        auto type = static_cast<std::uint16_t>(NFNL_SUBSYS_NFTABLES << 8 | kind);
        for (const auto& message : netlink::rawDump(NETLINK_NETFILTER, type, body)) {
            if (message.payload.size() < headerSize) continue;
            nfgenmsg answer;
            std::memcpy(&answer, message.payload.data(), sizeof answer);
            if (answer.nfgen_family != NFPROTO_INET && answer.nfgen_family != NFPROTO_NETDEV) continue;
            if (tableOf(message.payload) != table) continue;
            // The netfilter header left out: it carries the ruleset's generation, which every
            // other program's commit changes.
            form.append(reinterpret_cast<const char*>(&message.type), sizeof message.type);
            form.push_back(static_cast<char>(answer.nfgen_family));
            form.append(reinterpret_cast<const char*>(message.payload.data()) + headerSize,
                        message.payload.size() - headerSize);
        }
    }
    return form;
}

}  // namespace velmor::pfctl

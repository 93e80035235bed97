#pragma once

// A key-value view of the system's network configuration, in the shape the network reader
// expects: one DNS entity per network service under "State:/Network/Service/<id>/DNS", each a
// dictionary with "ServerAddresses", "SearchDomains", "SupplementalMatchDomains" (lists of texts)
// and "DomainName" (text).
//
// On Linux the entities come from systemd-resolved's per-link configuration when the system
// resolver goes through it (one service per link, "Global" for the global settings), otherwise
// from resolv.conf as the one service "resolv.conf". A tunnel interface that carries routing-only
// domains is published as the service "OrvenaVPN-<interface>", the corporate VPN's service.
//
// Tests point `Platform::dynamicStoreFixture` at a JSON file: one object whose members are the
// store's keys and values (the text "null" stands for a store that gives nothing).

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Support/Json.h"

namespace velmor {

class DynamicStore {
public:
    using Entries = std::map<std::string, json::Value>;
    // Called with the keys that changed.
    using ChangeHandler = std::function<void(const std::vector<std::string>& changedKeys)>;

    // The name of a corporate VPN's network service begins with this.
    static constexpr std::string_view corporateServicePrefix = "OrvenaVPN-";

    static constexpr const char* dnsKeyPattern = "State:/Network/Service/[^/]+/DNS";
    static constexpr const char* ipv4KeyPattern = "State:/Network/Service/[^/]+/IPv4";
    static constexpr const char* ipv6KeyPattern = "State:/Network/Service/[^/]+/IPv6";

    virtual ~DynamicStore() = default;

    // Opens a session for the named client: the fixture when the platform table names one, else
    // the live system. Nothing when no session can be made.
    static std::unique_ptr<DynamicStore> open(const std::string& name);

    // Every entry whose whole key matches the regular expression (RE2 syntax). Nothing when the
    // state cannot be read or the pattern is no valid expression.
    virtual std::optional<Entries> copyMatching(const std::string& pattern) = 0;

    // Asks for `handler` to run when a key matching one of the patterns changes. False when this
    // store cannot notify; the caller then has to poll.
    virtual bool setNotificationKeys(const std::vector<std::string>& patterns, ChangeHandler handler) = 0;
};

// Entries served from a JSON document.
class FixtureDynamicStore : public DynamicStore {
public:
    // Nothing (as entries) when the document is "null".
    explicit FixtureDynamicStore(std::optional<Entries> entries);
    // Throws json::DecodeError when the text is neither null nor an object.
    static std::unique_ptr<FixtureDynamicStore> fromJson(const std::string& text);

    std::optional<Entries> copyMatching(const std::string& pattern) override;
    bool setNotificationKeys(const std::vector<std::string>& patterns, ChangeHandler handler) override;

    // Replaces one entry and notifies a handler watching it.
    void set(const std::string& key, json::Value value);

private:
    std::optional<Entries> entries_;
    std::vector<std::string> patterns_;
    ChangeHandler handler_;
};

// The live Linux configuration.
class SystemDynamicStore : public DynamicStore {
public:
    std::optional<Entries> copyMatching(const std::string& pattern) override;
    // Not yet supported: the live store cannot notify.
    bool setNotificationKeys(const std::vector<std::string>& patterns, ChangeHandler handler) override;
};

namespace dynamicstore {

// One DNS entity.
json::Value dnsEntity(const std::vector<std::string>& servers, const std::vector<std::string>& search,
                      const std::vector<std::string>& match, const std::string& domainName = "");

// The entries of a resolv.conf text: the one service "resolv.conf".
DynamicStore::Entries fromResolvConf(const std::string& text);

// The entries of systemd-resolved's Manager properties DNS (a(iiay)) and Domains (a(isb)), as
// `busctl --json=short get-property` prints them. `interfaceName` maps a link index to its name
// (empty when unknown). Nothing when either text does not have that shape.
std::optional<DynamicStore::Entries> fromResolved(const std::string& dnsJson, const std::string& domainsJson,
                                                  const std::function<std::string(int)>& interfaceName);

// Whether the system resolver goes through systemd-resolved: resolv.conf is (a link to) a file
// in resolved's runtime folder or names its stub listener.
bool usesResolved(const std::string& resolvConfPath, const std::string& resolvedDir);

}  // namespace dynamicstore

}  // namespace velmor

/*
 * Checks traffic rules and turns them into sing-box route rules together with the local rule sets
 * these need. policy() validates the rules, drops the skipped ones, builds the route rules in
 * order while collecting the names of the lists they use, and finally has load() verify those
 * lists in the package folder. Verification runs as a chain: the receipt or the built-in digest
 * vouches for the manifest, and the manifest for the size and digest of each list. A broken link
 * ends in Failure::rules.
 */
#include "Rules/TrafficRule.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <unordered_set>

#include "Network/Address.h"
#include "Rules/RuleBundle.h"
#include "Rules/RuleRelease.h"
#include "Support/Failure.h"
#include "Support/Unicode.h"

namespace velmor {
namespace {

// Used twice: as the stored "type" text and, for all but "set", as the field name of the route
// rule policy() writes. Renaming one changes both.
constexpr std::array<std::string_view, 5> kindNames = {"set", "domain", "domain_suffix", "domain_keyword", "ip_cidr"};
constexpr std::array<std::string_view, 4> actionNames = {"direct", "vpn", "block", "skip"};

constexpr std::size_t maxRules = 200;
// Counted in bytes, not characters, so letters outside ASCII use it up faster; 253 bytes pass and
// 254 do not.
constexpr std::size_t maxValueBytes = 253;
bool isKeyword(const std::string& value) {
    if (unicode::containsWhitespaceOrNewline(value)) return false;
    return value.find_first_of("/:?#@") == std::string::npos;
}

}  // namespace

std::string_view rawValue(TrafficRule::Kind kind) { return json::rawText(kindNames, kind); }
std::string_view rawValue(TrafficRule::Action action) { return json::rawText(actionNames, action); }

std::optional<TrafficRule::Kind> parseTrafficRuleKind(std::string_view text) {
    return json::caseOfRawText<TrafficRule::Kind>(kindNames, text);
}

std::optional<TrafficRule::Action> parseTrafficRuleAction(std::string_view text) {
    return json::caseOfRawText<TrafficRule::Action>(actionNames, text);
}

json::Ordered TrafficRule::toJson() const {
    json::Ordered out = json::Ordered::object();
    out["type"] = std::string(rawValue(type));
    out["value"] = value;
    out["action"] = std::string(rawValue(action));
    return out;
}

TrafficRule TrafficRule::fromJson(const json::Value& value) {
    json::Object object(value);
    auto type = parseTrafficRuleKind(object.string("type"));
    if (!type) throw json::DecodeError("unknown rule type");
    auto text = object.string("value");
    auto action = parseTrafficRuleAction(object.string("action"));
    if (!action) throw json::DecodeError("unknown rule action");
    return TrafficRule{*type, text, *action};
}

// Every list the package holds. "private" and "allow" are missing from lists() below because
// policy() adds them itself; a rule that names either is refused by validate().
const std::vector<std::string>& TrafficRule::packageLists() {
    static const std::vector<std::string> names = {"ads", "ru", "ru-ip", "external", "youtube",
                                                   "ai",  "google", "private", "allow"};
    return names;
}

const std::set<std::string>& TrafficRule::lists() {
    static const std::set<std::string> names = {"ads", "ru", "ru-ip", "external", "youtube", "ai", "google"};
    return names;
}

void TrafficRule::validate(const std::vector<TrafficRule>& rules) {
    if (rules.size() > maxRules) throw Failure::rules;
    std::unordered_set<std::string> seen;
    for (const auto& rule : rules) {
        const auto& value = rule.value;
        if (value.empty() || value.size() > maxValueBytes) throw Failure::rules;
        // Values are stored lowercased; anything else is refused rather than folded.
        if (unicode::lowercased(value) != value) throw Failure::rules;
        if (unicode::hasControlOrFormat(value)) throw Failure::rules;
        // One value of one kind may carry only one action.
        if (!seen.insert(std::string(rawValue(rule.type)) + ":" + value).second) throw Failure::rules;
        // Stays false unless the kind's own check passes, so a kind without a case is refused.
        bool valid = false;
        switch (rule.type) {
            case Kind::set: valid = lists().count(value) > 0; break;
            case Kind::domain:
            // An IP address is refused as a domain and belongs under ip_cidr.
            case Kind::domain_suffix: valid = !ipBytes(value) && domainLabelsValid(value); break;
            case Kind::domain_keyword: valid = isKeyword(value); break;
            case Kind::ip_cidr: valid = ipBytes(value).has_value(); break;
        }
        if (!valid) throw Failure::rules;
    }
}

namespace {

// Reads a whole regular file; none when it is missing, not a regular file or unreadable.
std::optional<std::string> readWhole(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string content;
    auto size = std::filesystem::file_size(path, error);
    if (!error) content.reserve(size);
    // The last read usually comes up short and reports failure, yet its bytes count. A file of
    // 70000 bytes arrives as 65536 and then 4464, and the next read yields nothing and ends the
    // loop. Only bad() afterwards tells a real read error from the end of the file.
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) content.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (in.bad()) return std::nullopt;
    return content;
}

std::string lastComponent(const std::filesystem::path& directory) {
    auto path = directory;
    // A path with a trailing slash has an empty file name: "rules/x/" first becomes "rules/x" and
    // then gives "x". Without this step the receipt's version would not match its folder.
    if (!path.has_filename() && path.has_parent_path()) path = path.parent_path();
    return path.filename().string();
}

// The manifest digest to hold the folder to: its receipt's when the receipt vouches for this very
// folder, otherwise the built-in one. A bad receipt is no error of its own.
std::string expectedManifestDigest(const std::filesystem::path& directory) {
    auto text = readWhole(directory / "verified.json");
    if (!text) return std::string(RuleBundle::builtInManifestDigest());
    try {
        auto receipt = RuleBundle::Receipt::decode(*text);
        auto release = RuleRelease::inspect(receipt.record);
        // Comparing with the folder's name stops a receipt copied from another release's folder
        // from vouching for this one. On a mismatch or an error the built-in digest applies, so
        // such a folder passes only with the built-in manifest.
        if (release.version == lastComponent(directory)) return receipt.manifest;
    } catch (...) {
    }
    return std::string(RuleBundle::builtInManifestDigest());
}

struct Manifest {
    struct Entry {
        std::int64_t bytes = 0;
        std::string sha256;
    };
    std::int64_t schema = 0;
    std::string mode;
    std::map<std::string, Entry> files;

    static Manifest decode(std::string_view text) {
        auto document = json::parse(text);
        json::Object object(document);
        Manifest manifest;
        manifest.schema = object.integer<std::int64_t>("schema");
        manifest.mode = object.string("mode");
        for (const auto& [path, value] : json::object(object.at("files")).items()) {
            json::Object entry(value);
            manifest.files[path] = Entry{entry.integer<std::int64_t>("bytes"), entry.string("sha256")};
        }
        return manifest;
    }
};

constexpr std::string_view setTagPrefix = "velmor-";

// Yields a one-element array, such as ["velmor-ads"]. The prefix must match the tag loadPackage()
// gives the set, or the route rule would refer to a set that is not defined.
json::Value setTag(std::string_view name) { return json::Value::array({std::string(setTagPrefix) + std::string(name)}); }

std::vector<json::Value> loadPackage(const std::vector<std::string>& names, const std::filesystem::path& directory) {
    auto manifestText = readWhole(directory / "manifest.json");
    if (!manifestText) throw Failure::rules;
    // Checked before decoding, so that only the exact expected text is ever parsed.
    if (RuleBundle::sha(*manifestText) != expectedManifestDigest(directory)) throw Failure::rules;

    Manifest manifest;
    try {
        manifest = Manifest::decode(*manifestText);
    } catch (const json::DecodeError&) {
        throw Failure::rules;
    }
    if (manifest.schema != 1 || manifest.mode != "standard") throw Failure::rules;

    // Sorting also removes duplicates, so each set is defined once and the order does not depend
    // on the caller.
    std::set<std::string> sorted(names.begin(), names.end());
    // A name becomes a path: only the package's own lists are looked up.
    const auto& known = TrafficRule::packageLists();
    for (const auto& name : sorted)
        if (std::find(known.begin(), known.end(), name) == known.end()) throw Failure::rules;
    std::vector<json::Value> entries;
    for (const auto& name : sorted) {
        auto relative = "sing-box/" + name + ".srs";
        auto entry = manifest.files.find(relative);
        if (entry == manifest.files.end()) throw Failure::rules;
        auto path = directory / relative;
        auto content = readWhole(path);
        if (!content) throw Failure::rules;
        // The size is compared first, which spares hashing a file that is already known to be
        // wrong.
        if (static_cast<std::int64_t>(content->size()) != entry->second.bytes) throw Failure::rules;
        if (RuleBundle::sha(*content) != entry->second.sha256) throw Failure::rules;
        json::Value set = json::Value::object();
        set["type"] = "local";
        set["tag"] = std::string(setTagPrefix) + name;
        set["format"] = "binary";
        // Made absolute so that the path holds whatever working directory its reader runs in.
        set["path"] = std::filesystem::absolute(path).lexically_normal().string();
        entries.push_back(std::move(set));
    }
    return entries;
}

}  // namespace

std::vector<json::Value> TrafficRule::load(const std::vector<std::string>& names, const std::filesystem::path& directory) {
    try {
        return loadPackage(names, directory);
    } catch (Failure) {
        throw;
    } catch (const std::exception&) {
        // A file-system or memory error is as much a failed check as a wrong digest.
        throw Failure::rules;
    }
}

// Loads all the lists and drops the result; only the exception matters.
void TrafficRule::checkPackage(const std::filesystem::path& directory) { load(packageLists(), directory); }

TrafficRule::Policy TrafficRule::policy(const std::vector<TrafficRule>& rules, const std::filesystem::path& directory) {
    validate(rules);
    std::vector<const TrafficRule*> kept;
    for (const auto& rule : rules)
        if (rule.action != Action::skip) kept.push_back(&rule);
    // With no rules left the policy is empty, without even the private-address rule, and the
    // folder is not touched.
    if (kept.empty()) return {};

    bool anySet = std::any_of(kept.begin(), kept.end(), [](const TrafficRule* r) { return r->type == Kind::set; });
    std::set<std::string> names;
    Policy policy;

    // Private addresses always go straight out; with lists in use the package's own list says which.
    json::Value first = json::Value::object();
    // A single set rule switches to the package's list; without one, the built-in condition avoids
    // needing any file. This rule goes first because sing-box takes the first match, so no later
    // rule can send private addresses elsewhere.
    if (anySet) {
        names.insert("private");
        first["rule_set"] = setTag("private");
    } else {
        first["ip_is_private"] = true;
    }
    first["outbound"] = "velmor-direct";
    policy.rules.push_back(std::move(first));

    for (const auto* rule : kept) {
        json::Value route = json::Value::object();
        if (rule->type != Kind::set) {
            route[std::string(rawValue(rule->type))] = json::Value::array({rule->value});
        } else if (rule->value == "ads") {
            // Blocking lists catch too much on their own; the allow list takes its names back out.
            names.insert("ads");
            names.insert("allow");
            // Together this reads "in ads and not in allow". A name on both lists does not match
            // here and goes on to the next rules.
            json::Value allow = {{"rule_set", setTag("allow")}, {"invert", true}};
            route["type"] = "logical";
            route["mode"] = "and";
            route["rules"] = json::Value::array({json::Value{{"rule_set", setTag("ads")}}, std::move(allow)});
        } else {
            names.insert(rule->value);
            route["rule_set"] = setTag(rule->value);
        }
        switch (rule->action) {
            case Action::block: route["action"] = "reject"; break;
            case Action::vpn: route["outbound"] = "personal"; break;
            case Action::direct: route["outbound"] = "velmor-direct"; break;
            // Not reached, since skipped rules were left out of kept.
            case Action::skip: break;
        }
        policy.rules.push_back(std::move(route));
    }

    // Runs last, once all names are known. For example, a domain rule followed by a blocking "ads"
    // rule gives three route rules (private, domain, ads) and the sets ads, allow and private.
    // Domain rules alone need no sets, so the folder is not read.
    if (!names.empty()) policy.sets = load(std::vector<std::string>(names.begin(), names.end()), directory);
    return policy;
}

}  // namespace velmor

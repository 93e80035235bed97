#include "Records/Request.h"

#include <algorithm>
#include <array>
#include <vector>

#include "Rules/RuleBundle.h"

namespace velmor {

namespace {

// A large message can only be a rule action; everything else in it is either ignored by the
// decoding or makes it fail whatever its content. This reader builds the document of such a
// message with only what can decide it: "action" and "revision" at the top, the case names in
// the action, "_0" and "_1" in the rule cases. Everything else is checked for syntax and
// dropped, and a value kept only for its kind (a case other than the rule ones, a payload or
// revision that is no scalar) keeps no content, so the document costs at most the size of the
// strings it keeps. Decoding it gives what decoding the whole document gives.
class RuleMessageOutline : public nlohmann::json_sax<json::Value> {
public:
    json::Value document;

    bool null() override { return scalar(nullptr); }
    bool boolean(bool value) override { return scalar(value); }
    bool number_integer(number_integer_t value) override { return scalar(value); }
    bool number_unsigned(number_unsigned_t value) override { return scalar(value); }
    bool number_float(number_float_t value, const string_t&) override { return scalar(value); }
    bool string(string_t& value) override { return scalar(std::move(value)); }
    bool binary(binary_t&) override { return false; }  // no JSON text holds one

    bool start_object(std::size_t) override { return open(json::Value::object()); }
    bool start_array(std::size_t) override { return open(json::Value::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& name) override {
        if (skipped_ == 0) key_ = std::move(name);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // What is kept of a value: nothing, a scalar whole but a container empty, or all of it with
    // its members filtered in turn.
    enum class Keep { nothing, kindOnly, content };

    // What is kept of the value that comes next, by the open containers (the document, the
    // action, a rule case) and the key it comes under.
    Keep next() const {
        if (open_.empty()) return Keep::content;
        if (!open_.back()->is_object()) return Keep::nothing;
        switch (open_.size()) {
            case 1:
                if (key_ == "action") return Keep::content;
                return key_ == "revision" ? Keep::kindOnly : Keep::nothing;
            case 2:
                if (key_ == "installRules" || key_ == "stageRules") return Keep::content;
                return isCaseName(key_) ? Keep::kindOnly : Keep::nothing;
            case 3:
                return key_ == "_0" || key_ == "_1" ? Keep::kindOnly : Keep::nothing;
            default:
                return Keep::nothing;
        }
    }

    static bool isCaseName(const std::string& name) {
        static constexpr std::array<std::string_view, 8> names = {"read", "installRules", "stageRules", "apply",
                                                                  "protect", "stop", "check", "stopAndDisarm"};
        return std::find(names.begin(), names.end(), name) != names.end();
    }

    json::Value* place(json::Value value) {
        if (open_.empty()) {
            document = std::move(value);
            return &document;
        }
        // A repeated key replaces the earlier value, as in the whole document.
        auto& slot = (*open_.back())[key_];
        slot = std::move(value);
        return &slot;
    }

    bool scalar(json::Value value) {
        if (skipped_ == 0 && next() != Keep::nothing) place(std::move(value));
        return true;
    }

    bool open(json::Value empty) {
        if (skipped_ > 0) {
            ++skipped_;
            return true;
        }
        auto keep = next();
        if (keep == Keep::nothing) {
            skipped_ = 1;
        } else {
            auto* container = place(std::move(empty));
            if (keep == Keep::content) open_.push_back(container);
            else skipped_ = 1;
        }
        return true;
    }

    bool close() {
        if (skipped_ > 0) --skipped_;
        else open_.pop_back();
        return true;
    }

    std::vector<json::Value*> open_;
    std::string key_;
    int skipped_ = 0;  // depth inside a container whose content is dropped
};

}  // namespace

json::Ordered Request::toJson() const {
    json::Ordered out = json::Ordered::object();
    out["action"] = action.toJson();
    out["revision"] = revision;
    return out;
}

Request Request::fromJson(const json::Value& value) {
    json::Object o(value);
    return Request{Action::fromJson(o.at("action")), o.integer<std::uint64_t>("revision")};
}

std::size_t Request::installArchiveSize() { return RuleBundle::builtInArchiveLength(); }

std::string Request::encode() const { return json::write(toJson()); }

std::optional<Request> Request::decode(std::string_view message) {
    if (message.size() > maxMessage) return std::nullopt;
    std::optional<Request> request;
    try {
        if (message.size() <= maxCommandMessage) {
            request = fromJson(json::parse(message));
        } else {
            // Only a rule action may be this long: its outline decides it without building the
            // rest, so no message costs much more memory than its own size.
            RuleMessageOutline outline;
            json::parseEvents(message, outline);
            request = fromJson(outline.document);
        }
    } catch (...) {
        // Every refusal is silent; the service answers it with an empty reply.
        return std::nullopt;
    }
    if (auto stage = std::get_if<Action::StageRules>(&request->action.value)) {
        if (stage->envelope.size() > maxEnvelope) return std::nullopt;
        if (stage->archive.size() > maxArchive) return std::nullopt;
        if (stage->archive.empty()) return std::nullopt;
    } else if (auto install = std::get_if<Action::InstallRules>(&request->action.value)) {
        if (install->archive.size() != installArchiveSize()) return std::nullopt;
    } else if (message.size() > maxCommandMessage) {
        return std::nullopt;
    }
    return request;
}

}  // namespace velmor

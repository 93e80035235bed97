#include "Records/Request.h"

namespace velmor {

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

std::string Request::encode() const { return json::write(toJson()); }

std::optional<Request> Request::decode(std::string_view message) {
    if (message.size() > maxMessage) return std::nullopt;
    std::optional<Request> request;
    try {
        request = fromJson(json::parse(message));
    } catch (...) {
        // Every refusal is silent; the service answers it with an empty reply.
        return std::nullopt;
    }
    if (auto stage = std::get_if<Action::StageRules>(&request->action.value)) {
        if (stage->envelope.size() > maxEnvelope) return std::nullopt;
        if (stage->archive.size() > maxArchive) return std::nullopt;
        if (stage->archive.empty()) return std::nullopt;
    } else if (auto install = std::get_if<Action::InstallRules>(&request->action.value)) {
        if (install->archive.size() != installArchiveSize) return std::nullopt;
    } else if (message.size() > maxCommandMessage) {
        return std::nullopt;
    }
    return request;
}

}  // namespace velmor

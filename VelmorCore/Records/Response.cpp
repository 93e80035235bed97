/*
 * Converts a reply between struct, JSON and text: encode goes through toJson, decode through the
 * parser and fromJson, and an exception on the way in becomes nullopt.
 */
#include "Records/Response.h"

namespace velmor {

json::Ordered Response::toJson() const {
    json::Ordered out = json::Ordered::object();
    out["state"] = state.toJson();
    // On success the key is left out, not written as null.
    if (error) out["error"] = message(*error);
    return out;
}

Response Response::fromJson(const json::Value& value) {
    json::Object o(value);
    return Response{Snapshot::fromJson(o.at("state")), o.optional("error", failureFromJson)};
}

std::string Response::encode() const { return json::write(toJson(), true); }

std::optional<Response> Response::decode(std::string_view reply) {
    try {
        return fromJson(json::parse(reply));
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace velmor

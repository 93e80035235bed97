#pragma once

// The application's transport to the service, as the client sees it.

#include <cstdint>
#include <functional>
#include <optional>

#include "Records/Request.h"
#include "Records/Response.h"

namespace velmor {

// One answer, with the serial of the connection it came over: a new serial means a new session
// with the service, which may have been restarted and begun its revisions anew.
struct LinkReply {
    Response response;
    std::uint64_t connection = 0;
};

class ServiceLink {
public:
    virtual ~ServiceLink() = default;

    // Sends one request. `done` runs exactly once, later, on the thread that made the link (the
    // main thread): with the reply, or with none for every problem of the transport (the service
    // unavailable, the peer refused, the time limit, an empty or undecodable reply).
    virtual void send(const Request& request, std::function<void(std::optional<LinkReply>)> done) = 0;
};

}  // namespace velmor

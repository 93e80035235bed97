#pragma once

// The short texts the panel shows for the service's state: plain functions of the snapshot and
// the few client fields that drive them, so that each reads the current values when asked.

#include <optional>
#include <string>
#include <vector>

#include "Records/Endpoint.h"
#include "Records/Snapshot.h"

namespace velmor::status {

// A title and the line under it.
struct Line {
    std::string title;
    std::string detail;
    friend bool operator==(const Line&, const Line&) = default;
};

// A tunnel is up: the mode is vpn or proxy.
bool active(const Snapshot& state);
// No reply has been taken yet (`replied` false) and the service has not been found unavailable.
bool checkingConnection(const Snapshot& state, bool replied);

// The kill switch in a few words.
std::string protectionTitle(const Snapshot& state);
// The connection strip: the command in flight (its title and target) wins; otherwise the state,
// with the name of the server the service reports it runs.
Line connection(const Snapshot& state, const std::optional<Line>& busy, bool replied, bool proxy,
                const std::vector<Endpoint>& servers);
// Where the machine's own Internet traffic goes.
std::string personal(const Snapshot& state);
// How the work network is reached.
std::string work(const Snapshot& state);
// Who answers name lookups.
std::string dns(const Snapshot& state);

// The connection's elapsed time: "01:02:05", or "1 ч 2 мин 5 с" in words. Fractions are cut off,
// and a negative or non-finite span counts as 0.
std::string elapsed(double seconds, bool words);

}  // namespace velmor::status

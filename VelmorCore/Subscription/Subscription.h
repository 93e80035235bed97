#pragma once

// A provider's subscription: download the server list over HTTPS and turn it into validated
// servers. Bodies may be base64 or plain lists of vless:// links, or a sing-box JSON document
// with "outbounds" (itself possibly base64).

#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "LinuxPlatform/Http/HttpClient.h"
#include "Records/Endpoint.h"

namespace velmor {

class Subscription {
public:
    Subscription() = delete;

    // Largest body accepted, in bytes (a body of exactly this size is fine).
    static constexpr std::size_t bodyLimit = 4'194'304;

    // Downloads `url` with the device identifier `hardware` and returns its servers in body order
    // without duplicates. Throws Failure::invalid (bad link, bad or oversized body, no server),
    // Failure::fetch (not a 200 answer, or a hop that is not https) or Failure::expired (quota);
    // failures of the transfer itself come out as HttpClient::Error, never with the link in them.
    static std::vector<Endpoint> load(const std::string& url, const std::string& hardware,
                                      const HttpClient& client = HttpClient(), std::stop_token stop = {});

    // The servers of one body. Throws Failure::invalid.
    static std::vector<Endpoint> parse(std::string_view body);

    // Whether the "subscription-userinfo" value shows the time or the traffic used up at `now`
    // (seconds since 1970).
    static bool quotaExhausted(std::string_view userinfo, double now);

private:
    // One vless:// link, read into a new record. Throws Failure::invalid.
    static void vless(std::string_view line, Endpoint& into);
};

}  // namespace velmor

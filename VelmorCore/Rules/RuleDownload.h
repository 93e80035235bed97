#pragma once

// Fetching signed rule releases from the rules server, which only the tunnel reaches: every
// request goes through the tunnel's local SOCKS port and trusts only the rules service's own
// certificate bundle. Each call stands alone and leaves nothing behind.

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "Rules/RuleRelease.h"

namespace velmor {

struct RuleDownload {
    // Every way a download can fail, each with the text the rules notice shows.
    class Error : public std::exception {
    public:
        enum class Kind {
            http,
            transport,
            timeout,
            certificate,
            tls,
            connection,
            proxy,
            interrupted,
            limit,
            metadata,
            signature,
            clock,
            archive,
            version,
            save,
            local,
        };

        explicit Error(Kind kind) : kind_(kind) {}
        static Error http(int status) { return Error(Kind::http, status); }
        static Error transport(std::int32_t exit) { return Error(Kind::transport, exit); }

        Kind kind() const { return kind_; }
        // The HTTP status of http, the curl exit status of transport; 0 otherwise.
        std::int64_t payload() const { return payload_; }
        std::string message() const;
        // The server refused us (401, 403): the rules are unavailable rather than failed.
        bool denied() const;
        const char* what() const noexcept override;

        bool operator==(const Error& other) const { return kind_ == other.kind_ && payload_ == other.payload_; }

    private:
        Error(Kind kind, std::int64_t payload) : kind_(kind), payload_(payload) {}
        Kind kind_;
        std::int64_t payload_ = 0;
        mutable std::string what_;
    };

    // Thrown when the caller's stop token asked the download to end.
    struct Cancelled : std::exception {
        const char* what() const noexcept override { return "rule download cancelled"; }
    };

    struct Descriptor {
        std::string bytes;  // exactly as served, to be handed on unchanged
        RuleRelease release;
    };

    static constexpr std::size_t descriptorLimit = 4096;

    // latest.json through the SOCKS port on 127.0.0.1, verified.
    static Descriptor descriptor(int port, std::stop_token stop = {});
    // The release's archive, its size and digest checked; progress gets each new whole percentage.
    static std::string archive(const RuleRelease& release, int port, const std::function<void(int)>& progress = {},
                               std::stop_token stop = {});
    // Verifies descriptor bytes: signature, clock or metadata on refusal.
    static RuleRelease release(std::string_view bytes);
    // The error of one curl outcome (the HTTP status it reported and its exit status); none when
    // the download succeeded.
    static std::optional<Error> responseError(int http, std::int32_t exit);

    // The rules server's host name and its certificate bundle, as the build was given them (empty
    // when it was not: then every download is refused).
    static std::string host();
    static std::string certificateBundle();
    // Whether this build can fetch and verify releases at all: it was given the rules service's
    // bundle and the release key. Without either, no release could ever be installed.
    static bool configured();

    // Replaces the host and the bundle for one scope (tests), restoring them after.
    class ServiceOverride {
    public:
        ServiceOverride(std::string host, std::string bundle);
        ~ServiceOverride();
        ServiceOverride(const ServiceOverride&) = delete;
        ServiceOverride& operator=(const ServiceOverride&) = delete;

    private:
        std::optional<std::pair<std::string, std::string>> saved_;
    };

private:
    static std::string fetch(const std::string& name, int port, std::int64_t limit,
                             const std::function<void(int)>& progress, std::stop_token stop);
};

}  // namespace velmor

#pragma once

// HTTPS GET through libcurl, one fresh handle per call: no cookies, no cache, no credentials and
// no connection kept between calls. Every hop, redirects included, must be https.

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor {

// libcurl's set-up for the process, once, for every user of it; throws when it fails.
void initialiseCurl();

class HttpClient {
public:
    using Header = std::pair<std::string, std::string>;

    // The head of the final response, after the last redirect.
    struct Response {
        long status = 0;      // 0 when the answer was not HTTP
        std::string url;      // final address, empty when unknown
        std::vector<Header> headers;  // in arrival order, values without surrounding blanks

        // Value of the named header (name compared case-insensitively); repeated headers are
        // joined with ", ". None when the header is missing.
        std::optional<std::string> header(std::string_view name) const;
    };

    // A failure of the transfer itself. The message is a fixed text: it never carries the
    // address, its query or anything the library reported about it.
    class Error : public std::exception {
    public:
        enum class Kind {
            connection,        // no route, refused, reset, name not resolved, cut short
            timeout,
            tls,               // handshake failed or the certificate was not trusted
            cancelled,         // the caller's stop token fired
            insecureRedirect,  // a hop that is not https, or no address at all, was refused before
                               // any byte went out; the library reports an answer that is not HTTP
                               // the same way
            tooManyRedirects,
            other,
        };
        explicit Error(Kind kind) : kind_(kind) {}
        Kind kind() const { return kind_; }
        const char* what() const noexcept override;

    private:
        Kind kind_;
    };

    // Called once with the head of the final response as soon as that head is complete, before
    // any body byte.
    using ResponseHandler = std::function<void(const Response&)>;
    // Called with each piece of the body as it arrives.
    using DataHandler = std::function<void(std::string_view)>;

    // Idle limit: connecting, and any stretch without incoming data, may last this long.
    std::chrono::seconds timeout{15};
    // Test seam: a PEM bundle that replaces the trusted roots. Empty: the system store.
    std::string caFile;
    // Upper bound on redirects followed, so that a loop cannot run forever.
    long maxRedirects = 30;

    // Whether the library itself can parse `url` as an https address.
    static bool acceptsUrl(const std::string& url);

    // Sends GET with exactly `headers` (in this order, after the library's Host and Accept).
    // Exceptions thrown by the handlers stop the transfer at once and come out of get()
    // unchanged; transfer failures come out as Error. Throws std::invalid_argument for a header
    // holding CR, LF or NUL.
    void get(const std::string& url, const std::vector<Header>& headers, const ResponseHandler& onResponse,
             const DataHandler& onData, std::stop_token stop = {}) const;
};

}  // namespace velmor

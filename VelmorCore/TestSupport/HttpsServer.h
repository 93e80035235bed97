#pragma once

// A small HTTP/1.1 server on 127.0.0.1 (ephemeral port) for download tests. With TLS it presents
// a certificate for 127.0.0.1 signed by a CA made for this server alone; clients trust it only
// through caFile(). Connections are served one at a time and closed after each answer.

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TestSupport/TempDir.h"

namespace velmor::testing {

struct HttpRequestSeen {
    std::string method;
    std::string target;
    // Header lines in the order they arrived.
    std::vector<std::pair<std::string, std::string>> headers;
};

struct HttpReply {
    HttpReply() = default;
    HttpReply(int status, std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {})
        : status(status), headers(std::move(headers)), body(std::move(body)) {}

    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Read the request, then never answer (until the server goes away).
    bool stall = false;
    // Announced length when it is not the body's own; with stallAfterBody the rest never comes.
    std::optional<std::size_t> contentLength;
    bool stallAfterBody = false;
    // Sent as it is instead of a status line, headers and body.
    std::optional<std::string> raw;
};

class HttpsServer {
public:
    using Handler = std::function<HttpReply(const HttpRequestSeen&)>;

    // With a host name the certificate names it too (beside 127.0.0.1).
    explicit HttpsServer(Handler handler, bool tls = true, std::string hostName = {});
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    int port() const { return port_; }
    // "https://127.0.0.1:<port><path>" ("http://" without TLS).
    std::string url(const std::string& path = "/") const;
    // PEM file of the CA that signed the server certificate; empty without TLS.
    const std::string& caFile() const { return caFile_; }

    std::vector<HttpRequestSeen> requests() const;
    // Connections accepted so far, whether or not a request arrived on them.
    int connections() const { return connections_.load(); }

private:
    void run();
    void serve(int fd);
    void waitForHangup(int fd);

    Handler handler_;
    bool tls_;
    TempDir dir_;
    std::string caFile_;
    void* context_ = nullptr;  // SSL_CTX
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<HttpRequestSeen> requests_;
    std::thread thread_;
};

}  // namespace velmor::testing

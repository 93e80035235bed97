#include "LinuxPlatform/Http/SocksProbe.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <curl/curl.h>

#include "LinuxPlatform/Http/HttpClient.h"

namespace velmor {

namespace {

std::size_t dropBody(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// One handle for the life of the process, used from the service's work queue alone, so that
// libcurl sets up once.
CURL* handle() {
    static CURL* kept = [] {
        initialiseCurl();
        CURL* h = curl_easy_init();
        if (!h) throw std::runtime_error("libcurl handle failed");
        return h;
    }();
    return kept;
}

}  // namespace

std::string probeThroughSocks(const std::string& url, std::uint16_t port, std::chrono::seconds limit) {
    CURL* h = handle();
    curl_easy_reset(h);
    const std::string proxy = "socks5h://127.0.0.1:" + std::to_string(port);
    const char* bundle = std::getenv("CURL_CA_BUNDLE");
    bool configured =
        curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str()) == CURLE_OK &&
        // No host is exempt from the proxy, whatever NO_PROXY says.
        curl_easy_setopt(h, CURLOPT_NOPROXY, "") == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(limit.count())) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, dropBody) == CURLE_OK &&
        (!bundle || !*bundle || curl_easy_setopt(h, CURLOPT_CAINFO, bundle) == CURLE_OK);
    long status = 0;
    double appconnect = 0;
    if (configured && curl_easy_perform(h) == CURLE_OK) {
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME, &appconnect);
    }
    char text[64];
    std::snprintf(text, sizeof text, "%03ld %.6f", status, appconnect);
    return text;
}

}  // namespace velmor

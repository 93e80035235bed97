/*
 * Performs one https GET with libcurl and hands the final answer to the caller's handlers: the
 * head once, then the body piece by piece. get() sets up a fresh handle and a Transfer on its own
 * stack, and the header, body and progress callbacks share that Transfer while curl_easy_perform
 * runs. No exception may pass through the C library, so a callback stores it and aborts by its
 * return value, and get() throws it again. The checks after the transfer keep an order: a
 * handler's exception, then cancellation, then the library's own result.
 */
#include "LinuxPlatform/Http/HttpClient.h"

#include <memory>
#include <stdexcept>

#include <curl/curl.h>

namespace velmor {

void initialiseCurl() {
    // A function's static is initialised once even when several threads arrive together; the
    // others wait. If the initialisation throws, it counts as not done and the next call tries
    // again.
    static const bool done = [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("libcurl initialisation failed");
        return true;
    }();
    (void)done;
}

namespace {

// Folds just A to Z, which is enough for header names and does not depend on the locale.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Also takes off the line end, which libcurl leaves on the header lines it passes on. The result
// is a view into the given text and lives no longer than that.
std::string_view trimmedBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// Frees the handle on every way out of get(), thrown errors included.
struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What the callbacks share with get() for one transfer.
struct Transfer {
    CURL* handle = nullptr;
    // Points at get()'s own arguments, which outlive the transfer because curl_easy_perform
    // returns first.
    const HttpClient::ResponseHandler* onResponse = nullptr;
    const HttpClient::DataHandler* onData = nullptr;
    std::stop_token stop;
    std::vector<HttpClient::Header> headers;
    // Status line and Location of the response whose head is arriving.
    long status = 0;
    bool hasLocation = false;
    bool delivered = false;
    // Tells a requested stop from other reasons for an aborted transfer.
    bool cancelled = false;
    // A handler's exception, carried across the library and thrown again after it returns.
    std::exception_ptr failure;

    // Calls the response handler at most once, though the header callback, each piece of body and
    // the end of get() all come here. The flag is set before the handler runs, so a handler that
    // throws is not called again.
    void deliverHead() {
        if (delivered) return;
        delivered = true;
        HttpClient::Response response;
        // The library's own reading of the status, else the one of the status line seen here.
        if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status) != CURLE_OK) response.status = status;
        // The string belongs to the handle: it is copied and must not be freed. After redirects it
        // is the last address, not the first.
        char* url = nullptr;
        if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) response.url = url;
        response.headers = std::move(headers);
        headers.clear();
        (*onResponse)(response);
    }
};

// Reads the three digits after the first space, and gives 0 when they are not there. In "HTTP/2
// 200" the space is at index 6, so at least 10 characters are needed and those at 7 to 9 are read.
// A 0 is neither interim nor a redirect, so such a head is taken as final.
long statusOf(std::string_view statusLine) {
    auto space = statusLine.find(' ');
    if (space == std::string_view::npos || statusLine.size() < space + 4) return 0;
    long status = 0;
    for (char c : statusLine.substr(space + 1, 3)) {
        if (c < '0' || c > '9') return 0;
        status = status * 10 + (c - '0');
    }
    return status;
}

// libcurl calls this once for each complete header line. Returning the full count goes on;
// returning 0 aborts the transfer.
size_t onHeaderLine(char* data, size_t size, size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    std::string_view line(data, size * count);
    if (transfer->delivered) return size * count;  // trailers
    if (line.starts_with("HTTP/")) {
        // Each response of the chain (redirects, interim answers) starts afresh.
        transfer->headers.clear();
        transfer->status = statusOf(line);
        transfer->hasLocation = false;
    } else if (line == "\r\n" || line == "\n") {
        // The head is complete. Unless it is an interim answer or a redirect the library is about
        // to follow, it is the final one: it is judged now, so that a body cut short cannot hide
        // the status or the quota.
        bool interim = transfer->status >= 100 && transfer->status < 200;
        // A 302 with a Location waits for the next response, while a 304 or a 302 without one is
        // itself the final answer and is delivered.
        bool followed = transfer->status >= 300 && transfer->status < 400 && transfer->hasLocation;
        if (!interim && !followed) {
            try {
                transfer->deliverHead();
            } catch (...) {
                transfer->failure = std::current_exception();
                return 0;
            }
        }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
        std::string_view name = line.substr(0, colon), value = trimmedBlanks(line.substr(colon + 1));
        if (equalsIgnoringCase(name, "Location") && !value.empty()) transfer->hasLocation = true;
        // Repeated names stay separate entries in the order they came; Response::header() joins
        // them.
        transfer->headers.emplace_back(std::string(name), std::string(value));
    }
    return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    try {
        // Makes sure that the handler sees the head before the first data, even if no end of the
        // head was noticed.
        transfer->deliverHead();
        (*transfer->onData)(std::string_view(data, size * count));
    } catch (...) {
        transfer->failure = std::current_exception();
        return 0;  // anything short of the full count aborts the transfer
    }
    return size * count;
}

// libcurl calls this during the transfer, about once a second even when nothing arrives, so a stop
// request also ends a silent connection. Any result but 0 aborts.
int onProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(context);
    if (transfer->stop.stop_requested()) {
        transfer->cancelled = true;
        return 1;
    }
    return 0;
}

HttpClient::Error::Kind kindOf(CURLcode code) {
    using Kind = HttpClient::Error::Kind;
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return Kind::timeout;
    // get() allows https alone, so a redirect to another scheme ends with this code.
    case CURLE_UNSUPPORTED_PROTOCOL:
        return Kind::insecureRedirect;
    case CURLE_TOO_MANY_REDIRECTS:
        return Kind::tooManyRedirects;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
        return Kind::tls;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_QUIC_CONNECT_ERROR:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_PROXY:
    case CURLE_BAD_CONTENT_ENCODING:
        return Kind::connection;
    default:
        return Kind::other;
    }
}

// A line break in a header would start another header line, and a NUL would cut the C string
// short. The length 3 keeps the NUL in the set searched for.
bool safeHeaderText(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

// Joins repeated headers in their order: values "a" and "b" give "a, b". A header that came
// without a value gives an empty string, a missing one gives none.
std::optional<std::string> HttpClient::Response::header(std::string_view name) const {
    std::optional<std::string> value;
    for (const auto& [key, text] : headers) {
        if (!equalsIgnoringCase(key, name)) continue;
        if (value) *value += ", " + text;
        else value = text;
    }
    return value;
}

const char* HttpClient::Error::what() const noexcept {
    switch (kind_) {
    case Kind::connection: return "the connection to the server failed";
    case Kind::timeout: return "the server did not answer in time";
    case Kind::tls: return "the secure connection to the server failed";
    case Kind::cancelled: return "the download was cancelled";
    case Kind::insecureRedirect: return "the server redirected to an address that is not https";
    case Kind::tooManyRedirects: return "the server redirected too many times";
    case Kind::other: break;
    }
    return "the download failed";
}

bool HttpClient::acceptsUrl(const std::string& url) {
    initialiseCurl();
    CURLU* parsed = curl_url();
    if (!parsed) return false;
    // Flags of 0 let libcurl guess nothing, so an address without a scheme is refused. This only
    // parses; no connection is made.
    bool ok = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    char* scheme = nullptr;
    ok = ok && curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && std::string_view(scheme) == "https";
    // Also runs after a failure, when scheme is still null, which curl_free accepts.
    curl_free(scheme);
    curl_url_cleanup(parsed);
    return ok;
}

// Blocks until the transfer has ended, with both handlers running on the calling thread. An HTTP
// error status such as 404 is no exception here: it reaches onResponse like any other, and its
// body goes to onData.
void HttpClient::get(const std::string& url, const std::vector<Header>& headers, const ResponseHandler& onResponse,
                     const DataHandler& onData, std::stop_token stop) const {
    for (const auto& [name, value] : headers)
        if (name.empty() || !safeHeaderText(name) || name.find(':') != std::string::npos || !safeHeaderText(value))
            throw std::invalid_argument("header text with a line break");
    // A stop requested beforehand ends the call before any connection is opened.
    if (stop.stop_requested()) throw Error(Error::Kind::cancelled);

    initialiseCurl();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) throw Error(Error::Kind::other);
    CURL* h = easy.get();

    // libcurl does not copy this list, so it must live until the transfer is over.
    std::unique_ptr<curl_slist, ListDeleter> list;
    for (const auto& [name, value] : headers) {
        // "Name:" with nothing after would remove the header; "Name;" sends it empty.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        // Returns the head of the list, which from the second header on is the pointer already
        // held. Ownership is therefore released before the reset below, which would otherwise free
        // the very list it is given. On failure the old list is still owned and gets freed.
        curl_slist* extended = curl_slist_append(list.get(), line.c_str());
        if (!extended) throw Error(Error::Kind::other);
        (void)list.release();
        list.reset(extended);
    }

    Transfer transfer;
    transfer.handle = h;
    transfer.onResponse = &onResponse;
    transfer.onData = &onData;
    transfer.stop = stop;

    // Bounds the connecting, and also any stretch in which less than one byte a second arrives.
    // The whole transfer has no bound, so a long download that keeps moving is not cut off.
    long seconds = static_cast<long>(timeout.count());
    // Each option must be accepted: the chain stops at the first refusal, and the request then
    // fails instead of running without, say, the https limit or the certificate checks.
    bool configured =
        curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, maxRedirects) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get()) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, seconds) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, seconds) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2)) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK &&
        // A proxy's answer to CONNECT is no response of the server.
        curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeaderLine) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer) == CURLE_OK &&
        // The seam's bundle stands alone: the built-in certificate directory is dropped with it.
        (caFile.empty() || (curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str()) == CURLE_OK &&
                            curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr)) == CURLE_OK));
    if (!configured) throw Error(Error::Kind::other);

    CURLcode result = curl_easy_perform(h);
    // Comes first, because the abort that carried the exception out would otherwise show as a mere
    // write error of the library.
    if (transfer.failure) std::rethrow_exception(transfer.failure);
    if (transfer.cancelled) throw Error(Error::Kind::cancelled);
    // A redirect to something that is no usable address goes nowhere either.
    bool redirecting = transfer.status >= 300 && transfer.status < 400 && transfer.hasLocation;
    // Without a redirect the malformed address was the caller's own, and kindOf makes it
    // Kind::other.
    if (result == CURLE_URL_MALFORMAT && redirecting) throw Error(Error::Kind::insecureRedirect);
    if (result != CURLE_OK) throw Error(kindOf(result));
    // In case the end of the final head went unnoticed.
    transfer.deliverHead();
}

}  // namespace velmor

/*
 * Runs a small HTTP/1.1 server on the loopback address for tests, with or without TLS. The
 * constructor makes a throwaway authority and a server certificate signed by it, writes the
 * authority out for clients to trust, binds a free port and starts one thread. That thread takes
 * connections one at a time: it reads a request head, records it, asks the handler for a reply and
 * sends, stalls or closes as the reply says. The recorded requests are shared with the test's
 * thread under a mutex, and the destructor stops the thread before releasing what it uses.
 */
#include "TestSupport/HttpsServer.h"

#include <chrono>
#include <cerrno>
#include <csignal>
#include <memory>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace velmor::testing {

namespace {

// These deleters let unique_ptr release OpenSSL objects even when check() throws halfway.
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// The context gives the extension code both certificates: "hash" is computed from the subject's
// key, "keyid" is taken from the issuer. X509_add_ext stores a copy, so the extension is freed
// here.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A null issuer makes the certificate name itself as issuer; the caller then passes its own key as
// issuerKey, which makes it self-signed.
Cert makeCertificate(EVP_PKEY* key, const char* commonName, long serial, X509* issuer, EVP_PKEY* issuerKey,
                     bool authority, const std::string& hostName = {}) {
    Cert cert(X509_new());
    check(cert != nullptr, "allocation");
    // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    // The key must be set before the extensions, because the subject key identifier is a hash of
    // it.
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                               0);
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (authority) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        auto names = "IP:127.0.0.1" + (hostName.empty() ? std::string() : ",DNS:" + hostName);
        addExtension(cert.get(), signer, NID_subject_alt_name, names.c_str());
        // Fails when the issuer has no subject key identifier, so the authority must be complete
        // before it signs others.
        addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    }
    // The signature covers everything set above, so it comes last. X509_sign returns the
    // signature's size, hence the test for more than zero.
    check(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "signing");
    return cert;
}

std::string pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own memory, so it is copied before the BIO is freed.
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return text;
}

// Reads or writes through TLS or the plain socket.
struct Channel {
    int fd;
    // Null for a plain connection; each operation picks its path by this.
    SSL* ssl;

    long read(char* buffer, int size) {
        if (ssl) return SSL_read(ssl, buffer, size);
        return ::recv(fd, buffer, static_cast<std::size_t>(size), 0);
    }
    // Loops because send may take only part of the data. Chunks of at most 65536 bytes fit the int
    // that SSL_write takes: 150000 bytes go as 65536, 65536 and 18928 if each is taken whole.
    bool writeAll(const std::string& data) {
        std::size_t done = 0;
        while (done < data.size()) {
            int chunk = static_cast<int>(std::min<std::size_t>(data.size() - done, 1 << 16));
            long n = ssl ? SSL_write(ssl, data.data() + done, chunk)
                         : ::send(fd, data.data() + done, static_cast<std::size_t>(chunk), MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
};

std::string reasonFor(int status) {
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    default: return "Status";
    }
}

}  // namespace

HttpsServer::HttpsServer(Handler handler, bool tls, std::string hostName)
    : handler_(std::move(handler)), tls_(tls) {
    // A client that hangs up mid-body must not kill the test with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);

    if (tls_) {
        Key caKey(EVP_EC_gen("P-256"));
        Key serverKey(EVP_EC_gen("P-256"));
        check(caKey && serverKey, "key generation");
        Cert ca = makeCertificate(caKey.get(), "Velmor Test CA", 1, nullptr, caKey.get(), true);
        Cert server = makeCertificate(serverKey.get(), "127.0.0.1", 2, ca.get(), caKey.get(), false, hostName);
        caFile_ = dir_.write("ca.pem", pem(ca.get()));

        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        check(ctx != nullptr, "context");
        context_ = ctx;
        // The certificate goes in first so that the private key can be checked against it. The
        // context keeps its own references, so the local owners may free theirs at the end of this
        // block.
        check(SSL_CTX_use_certificate(ctx, server.get()) == 1, "certificate");
        check(SSL_CTX_use_PrivateKey(ctx, serverKey.get()) == 1, "private key");
    }

    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(listener_ >= 0, "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel for a free port, which is read back below; parallel tests therefore
    // do not collide.
    address.sin_port = 0;
    check(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
    check(::listen(listener_, 16) == 0, "listen");
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, when the members it reads are set. The socket already listens, so a client
    // that connects before the first accept waits in the backlog.
    thread_ = std::thread([this] { run(); });
}

// The thread uses the listener and the TLS context, so it is joined before either is released. An
// idle loop sees the flag within about 20 ms; a blocked read or write may hold it until its
// five-second limit.
HttpsServer::~HttpsServer() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
    if (context_) SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

std::string HttpsServer::url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

// Returns a copy taken under the lock, so the caller can walk it while the server goes on
// recording.
std::vector<HttpRequestSeen> HttpsServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void HttpsServer::run() {
    while (!stopping_) {
        pollfd p{listener_, POLLIN, 0};
        // The short timeout brings the loop back to the stop flag when no client comes.
        if (::poll(&p, 1, 20) <= 0) continue;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Counted before the handshake, so clients that reject the certificate are included.
        ++connections_;
        // A silent client would otherwise block the only serving thread, and with it the
        // destructor.
        timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        serve(fd);
        ::close(fd);
    }
}

// Keeps the connection open without sending, until the client closes it, the socket fails or the
// server is stopping.
void HttpsServer::waitForHangup(int fd) {
    while (!stopping_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        char probe[256];
        // Whatever the client still sends (a TLS alert) is dropped; end of stream ends the wait.
        ssize_t n = ::recv(fd, probe, sizeof probe, MSG_DONTWAIT);
        if (n == 0) return;
        // These errors mean only that there is nothing to read now, so the wait goes on.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
    }
}

void HttpsServer::serve(int fd) {
    SSL* ssl = nullptr;
    if (tls_) {
        ssl = SSL_new(static_cast<SSL_CTX*>(context_));
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
            SSL_free(ssl);
            // OpenSSL's error queue belongs to the thread, so leftovers could be mistaken for a
            // failure of the next connection.
            ERR_clear_error();
            return;
        }
    }
    Channel channel{fd, ssl};

    std::string head;
    char buffer[4096];
    // The head may arrive in several pieces, so the whole text is searched again after each read.
    // It stops growing once it reaches 65536 bytes.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        long n = channel.read(buffer, sizeof buffer);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    auto end = head.find("\r\n\r\n");
    // A head that never completes is neither recorded nor answered; the connection just closes.
    if (end != std::string::npos) {
        HttpRequestSeen request;
        std::size_t at = 0;
        bool first = true;
        while (at < end) {
            auto next = head.find("\r\n", at);
            std::string line = head.substr(at, next - at);
            at = next + 2;
            if (first) {
                first = false;
                auto space = line.find(' ');
                request.method = line.substr(0, space);
                // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the two
                // characters from 4, "/a".
                auto second = line.find(' ', space + 1);
                request.target = line.substr(space + 1, second - space - 1);
            } else if (auto colon = line.find(':'); colon != std::string::npos) {
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                request.headers.emplace_back(line.substr(0, colon), value);
            }
        }
        {
            // Recorded before the reply, so a stalled request is visible too. The lock ends with
            // this block, which lets the handler call requests() without a deadlock.
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        HttpReply reply = handler_(request);
        if (reply.stall) {
            waitForHangup(fd);
        } else if (reply.raw) {
            channel.writeAll(*reply.raw);
        } else {
            std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonFor(reply.status) + "\r\n";
            for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
            // A 204 or 304 has no body. A contentLength set by the handler replaces the real size:
            // 100 with a body of 10 bytes makes the client see a cut-off transfer.
            if (reply.status != 204 && reply.status != 304)
                out += "Content-Length: " + std::to_string(reply.contentLength.value_or(reply.body.size())) + "\r\n";
            out += "Connection: close\r\n\r\n";
            if (channel.writeAll(out) && reply.status != 204 && reply.status != 304) channel.writeAll(reply.body);
            if (reply.stallAfterBody) waitForHangup(fd);
        }
    }
    if (ssl) {
        // Sends the TLS close notice while the socket is still open; run() closes the descriptor
        // afterwards.
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ERR_clear_error();
    }
}

}  // namespace velmor::testing

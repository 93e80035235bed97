/*
 * Fetches one file per call by running curl as a child process and turns each outcome into a body
 * or a typed Error. descriptor and archive choose the name and the size limit, fetch does the
 * transfer, and verification follows only once the whole body is in memory. Inside fetch the body
 * comes from curl's standard output and the HTTP status from its standard error; responseError
 * joins that status with the exit status. Host and bundle come from the build's settings unless an
 * override, kept in one static value, is in force.
 */
#include "Rules/RuleDownload.h"

#include <charconv>
#include <filesystem>
#include <system_error>
#include <vector>

#include "LinuxPlatform/Files/FolderSwap.h"
#include "LinuxPlatform/PlatformTable/Platform.h"
#include "Process/ChildPipe.h"
#include "Process/ChildProcess.h"
#include "Rules/RulesServer.h"
#include "RulesServiceSettings.h"
#include "Support/Crypto.h"
#include "Support/Failure.h"

namespace velmor {

namespace {

using Kind = RuleDownload::Error::Kind;
using namespace std::chrono_literals;

constexpr std::size_t chunkBytes = 65536;
// How long a read waits before it looks at the stop token again.
constexpr auto cancellationCheck = 100ms;

// Empty means the build's own settings apply. No lock covers the value, so it may change only
// while no other thread reads it.
std::optional<std::pair<std::string, std::string>>& serviceOverride() {
    static std::optional<std::pair<std::string, std::string>> value;
    return value;
}

bool digestWellFormed(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// A name under a top-level domain, of lowercase letters, digits, inner hyphens and dots: nothing
// that could change what the URL names.
bool hostWellFormed(std::string_view host) {
    if (host.empty() || host.size() > 253 || host.front() == '.' || host.back() == '.') return false;
    // Length of the label since the last dot. A 0 here exposes "a..b" and a hyphen at the start of
    // a label.
    std::size_t label = 0;
    char previous = '.';
    for (char c : host) {
        bool letter = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (c == '.') {
            if (previous == '-' || label == 0) return false;
            label = 0;
        } else if (c == '-') {
            if (label == 0) return false;
            ++label;
        } else if (letter) {
            ++label;
        } else {
            return false;
        }
        if (label > 63) return false;
        previous = c;
    }
    // The loop checks the end of a label only at a dot, so a hyphen at the very end is left to
    // this line. A name with no dot, such as "localhost", is refused here too.
    return previous != '-' && host.find('.') != std::string_view::npos;
}

// Stops curl when the call ends, before the work folder goes.
class Curl {
public:
    explicit Curl(const ChildLaunch& launch) : child_(launch) {}
    ~Curl() {
        // Every throw in fetch after the launch passes here, so a cancelled or oversized download
        // leaves no curl running.
        if (child_.running()) child_.stop();
    }
    ChildProcess& child() { return child_; }

private:
    ChildProcess child_;
};

// The whole text has to be a number: "200" gives 200, while "200 ", "2oo" and an empty text give
// 0, which leaves the verdict to curl's exit status.
int parseStatus(const std::string& text) {
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
    return value;
}

}  // namespace

std::string RuleDownload::Error::message() const {
    auto number = std::to_string(payload_);
    switch (kind_) {
        case Kind::http:
            if (payload_ == 401 || payload_ == 403) return "Доступ запрещён (" + number + ")";
            if (payload_ == 404) return "Служба не найдена (404)";
            if (payload_ == 429) return "Слишком много запросов (429)";
            if (payload_ >= 500) return "Сервис недоступен (" + number + ")";
            return "Ответ сервера HTTP " + number;
        case Kind::transport: return "Ошибка передачи (" + number + ")";
        case Kind::timeout: return "Сервер не ответил вовремя";
        case Kind::certificate: return "Ошибка сертификата TLS";
        case Kind::tls: return "Не удалось установить TLS";
        case Kind::connection: return "Нет соединения с сервером";
        case Kind::proxy: return "Нет связи через VPN";
        case Kind::interrupted: return "Загрузка прервалась";
        case Kind::limit: return "Превышен размер файла";
        case Kind::metadata: return "Неверное описание пакета";
        case Kind::signature: return "Подпись выпуска неверна";
        case Kind::clock: return "Проверьте дату и время компьютера";
        case Kind::archive: return "Архив повреждён";
        case Kind::version: return "Версия пакета не совпадает";
        case Kind::save: return "Не удалось сохранить пакет";
        case Kind::local: return "Ошибка подготовки запроса";
    }
    return {};
}

bool RuleDownload::Error::denied() const { return kind_ == Kind::http && (payload_ == 401 || payload_ == 403); }

// The text is kept in the object because the returned pointer must outlive the call. Building it
// can throw, which a noexcept function may not let out, hence the fixed text.
const char* RuleDownload::Error::what() const noexcept {
    try {
        if (what_.empty()) what_ = message();
        return what_.c_str();
    } catch (...) {
        return "rule download failed";
    }
}

// A status from 100 to 599 other than 200 wins over the exit status: 404 with 22 gives http(404).
// With 200, or a number outside that range, the exit status decides, so 200 with 28 is a timeout.
std::optional<RuleDownload::Error> RuleDownload::responseError(int http, std::int32_t exit) {
    if (http >= 100 && http <= 599 && http != 200) return Error::http(http);
    switch (exit) {
        case 0:
            if (http == 200) return std::nullopt;
            return Error(Kind::connection);
        case 5:
        case 97: return Error(Kind::proxy);
        case 6:
        case 7:
        case 52: return Error(Kind::connection);
        case 18:
        case 55:
        case 56: return Error(Kind::interrupted);
        case 28: return Error(Kind::timeout);
        case 35: return Error(Kind::tls);
        case 51:
        case 58:
        case 60:
        case 77:
        case 83:
        case 90:
        case 91: return Error(Kind::certificate);
        case 63: return Error(Kind::limit);
        default: return Error::transport(exit);
    }
}

std::string RuleDownload::host() {
    if (serviceOverride()) return serviceOverride()->first;
    return std::string(rulesHost);
}

std::string RuleDownload::certificateBundle() {
    if (serviceOverride()) return serviceOverride()->second;
    return std::string(settings::rulesCertificateBundle);
}

bool RuleDownload::configured() { return !certificateBundle().empty() && !RuleRelease::releaseKey().empty(); }

// saved_ takes the former value before the body replaces it, so nested overrides unwind in reverse
// order.
RuleDownload::ServiceOverride::ServiceOverride(std::string host, std::string bundle) : saved_(serviceOverride()) {
    serviceOverride() = std::pair{std::move(host), std::move(bundle)};
}

RuleDownload::ServiceOverride::~ServiceOverride() { serviceOverride() = saved_; }

RuleRelease RuleDownload::release(std::string_view bytes) {
    try {
        return RuleRelease::inspect(bytes);
    } catch (RuleRelease::Invalid invalid) {
        // An Invalid value other than signature is reported as a clock problem; whatever else
        // inspect throws becomes metadata.
        throw Error(invalid == RuleRelease::Invalid::signature ? Kind::signature : Kind::clock);
    } catch (...) {
        throw Error(Kind::metadata);
    }
}

RuleDownload::Descriptor RuleDownload::descriptor(int port, std::stop_token stop) {
    auto bytes = fetch("latest.json", port, descriptorLimit, {}, stop);
    auto verified = release(bytes);
    return Descriptor{std::move(bytes), std::move(verified)};
}

// size serves twice in fetch, as the limit and as the divisor of the percentage, so 0 must be
// refused here. A longer body ends as limit, a shorter or altered one as archive.
std::string RuleDownload::archive(const RuleRelease& release, int port, const std::function<void(int)>& progress,
                                  std::stop_token stop) {
    // The digest names the file on the server: nothing but its one form may reach the URL.
    if (!digestWellFormed(release.sha256) || release.size < 1 || release.size > RuleRelease::maxSize)
        throw Error(Kind::metadata);
    auto body = fetch(release.sha256 + ".zip", port, release.size, progress, stop);
    try {
        release.check(body);
    } catch (...) {
        throw Error(Kind::archive);
    }
    return body;
}

std::string RuleDownload::fetch(const std::string& name, int port, std::int64_t limit,
                                const std::function<void(int)>& progress, std::stop_token stop) {
    if (port < 1 || port > 65535) throw Error(Kind::proxy);
    // A build without the rules service's name or bundle cannot reach it.
    auto server = host();
    if (!hostWellFormed(server)) throw Error(Kind::connection);
    auto bundle = certificateBundle();
    if (bundle.empty()) throw Error(Kind::certificate);

    // Declared before curl, so it is destroyed after it: the child is stopped while its
    // certificate file still exists.
    WorkFolder work(std::filesystem::temp_directory_path() / crypto::randomUuid());
    auto pem = work.path() / "server.pem";
    writeNewFile(pem, bundle, 0600);

    ChildPipe output;
    ChildPipe errors;
    ChildLaunch launch;
    launch.executable = platform().curl;
    launch.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    launch.input = ChildStream::nullDevice();
    launch.output = ChildStream::descriptor(output.writeEnd());
    launch.error = ChildStream::descriptor(errors.writeEnd());
    // -q must come first to keep curl from reading a user's configuration. socks5h hands the host
    // name to the proxy unresolved, redirects are not followed without --location, and the
    // write-out format sends the status to standard error so that standard output holds the body
    // alone.
    launch.arguments = {"-q",
                        "--silent",
                        "--fail",
                        "--proto",
                        "=https",
                        "--connect-timeout",
                        "8",
                        "--max-time",
                        "60",
                        "--proxy",
                        "socks5h://127.0.0.1:" + std::to_string(port),
                        "--noproxy",
                        "",
                        "--max-filesize",
                        std::to_string(limit),
                        "--cacert",
                        pem.string(),
                        "--write-out",
                        "%{stderr}%{http_code}",
                        "https://" + server + "/v1/" + name};
    Curl curl(launch);
    // While this process holds a write end open, the read ends never report the end of the stream
    // and the loop below would not finish.
    output.closeWriteEnd();
    errors.closeWriteEnd();

    std::string body;
    int reported = -1;
    while (true) {
        // No value means nothing arrived in time, an empty chunk the end of output. The stop token
        // is looked at before either is acted on, so a stop wins even over a finished transfer.
        auto chunk = output.read(chunkBytes, cancellationCheck);
        if (stop.stop_requested()) throw Cancelled();
        if (!chunk) continue;
        if (chunk->empty()) break;
        // Checked before the chunk is added: a body of exactly limit bytes passes, one more is
        // refused.
        if (static_cast<std::int64_t>(body.size() + chunk->size()) > limit) throw Error(Kind::limit);
        body += *chunk;
        // limit is at least 1 and the body no longer than limit, so the result stays within 0 to
        // 100; 300 of 1000 bytes give 30.
        int percent = static_cast<int>(static_cast<std::int64_t>(body.size()) * 100 / limit);
        if (percent > reported) {
            reported = percent;
            if (progress) progress(percent);
        }
    }
    // The output can close while curl still runs; it gets two more seconds to exit.
    if (!curl.child().finished(2s)) throw Error(Kind::timeout);
    auto status = parseStatus(errors.readToEnd(64));
    auto ended = curl.child().termination();
    // Without a known termination -1 is passed, which becomes transport(-1) if the status is 200.
    if (auto error = responseError(status, ended ? ended->status : -1)) throw *error;
    return body;
}

}  // namespace velmor

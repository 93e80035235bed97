#include "Records/ServiceIdentity.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include <openssl/evp.h>

#include "LinuxPlatform/Platform.h"
#include "Support/Crypto.h"
#include "Support/Numbers.h"

namespace velmor {

namespace {

constexpr std::size_t hashBytes = 20;
constexpr std::string_view requirementPrefix = "cdhash H\"";

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

// Direct system calls: this C library's declarations of these lack C linkage for C++.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
bool isAlive(int pidfd) { return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0; }

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// The leading bytes of the SHA-256 of everything left to read from the descriptor.
std::optional<std::array<std::uint8_t, hashBytes>> hashContents(int fd) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    std::array<unsigned char, 65536> buffer;
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n)) != 1) return std::nullopt;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1 || length < hashBytes) return std::nullopt;
    std::array<std::uint8_t, hashBytes> result;
    std::copy(digest, digest + hashBytes, result.begin());
    return result;
}

// The hash a requirement admits, for exactly the texts signatureRequirement builds.
std::optional<std::array<std::uint8_t, hashBytes>> requiredHash(std::string_view requirement) {
    if (requirement.size() != requirementPrefix.size() + 2 * hashBytes + 1) return std::nullopt;
    if (requirement.substr(0, requirementPrefix.size()) != requirementPrefix || requirement.back() != '"')
        return std::nullopt;
    auto digits = requirement.substr(requirementPrefix.size(), 2 * hashBytes);
    std::array<std::uint8_t, hashBytes> result;
    for (std::size_t i = 0; i < hashBytes; ++i) {
        if (!isHexDigit(digits[2 * i]) || !isHexDigit(digits[2 * i + 1])) return std::nullopt;
        result[i] = static_cast<std::uint8_t>(hexValue(digits[2 * i]) * 16 + hexValue(digits[2 * i + 1]));
    }
    return result;
}

std::optional<std::string> readAll(int dirfd, const char* name) {
    Descriptor fd(::openat(dirfd, name, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// Field 22 of the process's stat line: when it started, in clock ticks since boot. The command
// name in field 2 may hold spaces and parentheses, so counting starts after the last ")".
std::optional<std::string> startTime(int procDir) {
    auto stat = readAll(procDir, "stat");
    if (!stat) return std::nullopt;
    auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::string_view rest(*stat);
    rest.remove_prefix(close + 1);
    constexpr int firstField = 3, wanted = 22;
    int field = firstField - 1;
    while (!rest.empty()) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        auto end = rest.find_first_of(" \n");
        auto token = rest.substr(0, end);
        if (token.empty()) break;
        if (++field == wanted) {
            if (!numbers::parseUnsigned(token)) return std::nullopt;
            return std::string(token);
        }
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    return std::nullopt;
}

bool check(int pidfd, pid_t pid, std::string_view requirement) {
    auto expected = requiredHash(requirement);
    if (!expected || pid <= 0) return false;
    auto procDirPath = platform().procRoot + "/" + std::to_string(pid);
    // Files read through this descriptor fail once the process is gone, even if its number is
    // given to another process meanwhile.
    Descriptor procDir(::open(procDirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!procDir.valid()) return false;
    auto started = startTime(procDir.get());
    if (!started) return false;

    Descriptor exe(::openat(procDir.get(), "exe", O_RDONLY | O_CLOEXEC));
    if (!exe.valid()) return false;
    struct stat info {};
    if (::fstat(exe.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    auto actual = hashContents(exe.get());
    if (!actual) return false;

    if (!isAlive(pidfd)) return false;
    if (startTime(procDir.get()) != started) return false;
    // An exec keeps the number and the start time; only the program shows it.
    struct stat now {};
    if (::fstatat(procDir.get(), "exe", &now, 0) != 0 || now.st_dev != info.st_dev || now.st_ino != info.st_ino)
        return false;
    return crypto::constantTimeEqual(*actual, *expected);
}

// The process number a process descriptor refers to, from its fdinfo; none when the process
// is gone or lies outside our process-number namespace.
std::optional<pid_t> pidOf(int pidfd) {
    auto path = platform().procRoot + "/self/fdinfo";
    Descriptor dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return std::nullopt;
    auto info = readAll(dir.get(), std::to_string(pidfd).c_str());
    if (!info) return std::nullopt;
    std::string_view rest(*info);
    while (!rest.empty()) {
        auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        if (line.starts_with("Pid:")) {
            line.remove_prefix(4);
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
            auto value = numbers::parseInteger(line);
            if (!value || *value <= 0) return std::nullopt;
            return static_cast<pid_t>(*value);
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> codeHash(const std::filesystem::path& path) {
    const auto& name = path.native();
    if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
    // Checks apply to the opened file itself, so nothing can be swapped in between.
    Descriptor fd(::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::nullopt;
    if (!S_ISREG(info.st_mode) || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::nullopt;
    if (info.st_uid != 0 && info.st_uid != ::geteuid()) return std::nullopt;
    auto hash = hashContents(fd.get());
    if (!hash) return std::nullopt;
    return crypto::hex(*hash);
}

std::optional<std::string> signatureRequirement(std::string_view hash) {
    if (hash.size() != 2 * hashBytes) return std::nullopt;
    for (char c : hash)
        if (!isHexDigit(c)) return std::nullopt;
    return std::string(requirementPrefix) + std::string(hash) + "\"";
}

bool peerSatisfies(pid_t pid, std::string_view requirement) {
    if (pid <= 0) return false;
    Descriptor pidfd(openPidfd(pid));
    if (!pidfd.valid()) return false;
    return check(pidfd.get(), pid, requirement);
}

bool pidfdSatisfies(int pidfd, std::string_view requirement) {
    auto pid = pidOf(pidfd);
    if (!pid) return false;
    return check(pidfd, *pid, requirement);
}

}  // namespace velmor

/*
 * Decides whether a running program is the expected one, by comparing a shortened SHA-256 of its
 * file with the hash written in a requirement text. codeHash() produces the hash for a file on
 * disk and signatureRequirement() wraps it in the text that requiredHash() later takes apart.
 * peerSatisfies() and pidfdSatisfies() read the whole program on each call that gets as far as
 * hashing, while ProgramHashes::satisfies() keeps hashes by file identity. A step that fails
 * yields none or false, so an error is never taken for a match.
 */
#include "Records/ServiceIdentity.h"

#include <algorithm>
#include <array>
#include <memory>

#include <openssl/evp.h>

#include "LinuxPlatform/Files/Files.h"
#include "LinuxPlatform/Peers/ProcessView.h"
#include "Support/Crypto.h"
#include "Support/Text.h"

namespace velmor {

namespace {

// SHA-256 gives 32 bytes, of which the first 20 are kept, written as 40 hexadecimal digits.
constexpr std::size_t hashBytes = 20;
constexpr std::string_view requirementPrefix = "cdhash H\"";

// The leading bytes of the SHA-256 of everything left to read from the descriptor; none beyond
// `limit` bytes.
std::optional<std::array<std::uint8_t, hashBytes>> hashContents(const FileDescriptor& file,
                                                                std::optional<std::uint64_t> limit = std::nullopt) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    std::uint64_t total = 0;
    bool read = readChunks(file, [&](std::string_view chunk) {
        total += chunk.size();
        // Counted as the bytes arrive, before the chunk is hashed: exactly `limit` bytes pass, one
        // more refuses the file.
        if (limit && total > *limit) return false;
        return EVP_DigestUpdate(context.get(), chunk.data(), chunk.size()) == 1;
    });
    if (!read) return std::nullopt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1 || length < hashBytes) return std::nullopt;
    std::array<std::uint8_t, hashBytes> result{};
    std::copy(digest, digest + hashBytes, result.begin());
    return result;
}

// The hash a requirement admits, for exactly the texts signatureRequirement builds.
std::optional<std::array<std::uint8_t, hashBytes>> requiredHash(std::string_view requirement) {
    // 9 characters of prefix, 40 digits and the closing quote make 50. The fixed length also
    // ensures that the copy below fills the 20-byte array exactly.
    if (requirement.size() != requirementPrefix.size() + 2 * hashBytes + 1) return std::nullopt;
    if (requirement.substr(0, requirementPrefix.size()) != requirementPrefix || requirement.back() != '"')
        return std::nullopt;
    auto bytes = text::hexBytes(requirement.substr(requirementPrefix.size(), 2 * hashBytes));
    if (!bytes) return std::nullopt;
    std::array<std::uint8_t, hashBytes> result{};
    std::copy(bytes->begin(), bytes->end(), result.begin());
    return result;
}

// Brackets the hashing between two sets of readings: start time and program file are taken before
// it and compared after it, so the hash counts only if the process still runs the same file. The
// order matters, as a comparison made before the hashing would miss a change during it.
bool check(const ProcessView& process, std::string_view requirement) {
    auto expected = requiredHash(requirement);
    if (!expected) return false;
    // Readings through the view fail once the process is gone, even if its number is given to
    // another process meanwhile.
    auto started = process.startTime();
    if (!started) return false;

    auto program = process.openProgram();
    if (!program) return false;
    auto info = fileStatus(program);
    if (!info || !info->regular) return false;
    auto actual = hashContents(program);
    if (!actual) return false;

    if (!process.alive()) return false;
    // A second reading that fails is empty, so it differs from the first and refuses too.
    if (process.startTime() != started) return false;
    // An exec keeps the number and the start time; only the program shows it.
    auto now = process.programStatus();
    if (!now || !now->sameFile(*info)) return false;
    return crypto::constantTimeEqual(*actual, *expected);
}

}  // namespace

std::optional<std::string> codeHash(const std::filesystem::path& path) {
    // Checks apply to the opened file itself, so nothing can be swapped in between.
    auto file = openForReading(path, Links::refuse);
    if (!file) return std::nullopt;
    auto info = fileStatus(file);
    if (!info || !info->regular || info->writableByGroupOrOthers()) return std::nullopt;
    // Only root or the user running this code may own the file; another owner could rewrite it
    // after it was hashed.
    if (info->owner != 0 && info->owner != effectiveUser()) return std::nullopt;
    auto hash = hashContents(file);
    if (!hash) return std::nullopt;
    return crypto::hex(*hash);
}

std::optional<std::string> signatureRequirement(std::string_view hash) {
    // Admitting digits only also keeps quotes out of the hash, so the text has the one form
    // requiredHash() reads back.
    if (hash.size() != 2 * hashBytes || !std::all_of(hash.begin(), hash.end(), text::isHexDigit)) return std::nullopt;
    return std::string(requirementPrefix) + std::string(hash) + "\"";
}

bool peerSatisfies(pid_t pid, std::string_view requirement) {
    auto process = ProcessView::open(pid);
    return process && check(*process, requirement);
}

// Differs from peerSatisfies() only in how the view of the process is obtained.
bool pidfdSatisfies(int pidfd, std::string_view requirement) {
    auto process = ProcessView::ofPidfd(pidfd);
    return process && check(*process, requirement);
}

}  // namespace velmor

namespace velmor {

bool ProgramHashes::satisfies(const PeerProcess& peer, const ProcessImage& image, std::string_view requirement) {
    auto expected = requiredHash(requirement);
    if (!expected) return false;
    // Ruling out oversized files here avoids opening them at all.
    if (image.size < 0 || image.size > maxProgramSize) return false;
    // The change time is part of the key, so a new owner or mode, like new contents, misses the
    // kept entry and goes through all the checks below again.
    Identity identity{image.device,         image.inode,          image.size,          image.modifiedSeconds,
                      image.modifiedNanoseconds, image.changedSeconds, image.changedNanoseconds};
    // What is kept is the hash, not the verdict, so one entry answers for different requirements.
    if (auto kept = kept_.find(identity); kept != kept_.end()) return crypto::constantTimeEqual(kept->second, *expected);

    auto program = peer.openProgram();
    if (!program) return false;
    auto info = fileStatus(program);
    if (!info || !info->regular || info->owner != 0 || info->writableByGroupOrOthers()) return false;
    // The caller's image and the opened program must be one file, or the hash would be stored
    // under another file's identity.
    if (info->device != image.device || info->inode != image.inode) return false;
    // The limit applies again while reading, since the file may have grown after its size was
    // taken.
    auto actual = hashContents(program, static_cast<std::uint64_t>(maxProgramSize));
    if (!actual) return false;
    // Kept only when the file did not change while it was read.
    auto after = peer.image();
    if (!after || *after != image) return false;
    // A full table is emptied as a whole; the cost is hashing those programs again when they are
    // next asked about.
    if (kept_.size() >= maxKept) kept_.clear();
    kept_.emplace(identity, *actual);
    return crypto::constantTimeEqual(*actual, *expected);
}

}  // namespace velmor

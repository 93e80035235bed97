#pragma once

// What the application and the privileged service share to find and admit each other: the
// service name, the one control method, and pinning by the hash of the program's code.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <array>
#include <map>
#include <tuple>

#include "LinuxPlatform/Peers/PeerProcess.h"

namespace velmor {

// The name under which the service is registered and reached.
inline constexpr std::string_view serviceName = "ru.tramix.VelmorConnect.Service";

// The control channel's one method: the bytes of a request in, the bytes of the response handed
// to `reply` exactly once; empty bytes are the refusal.
class VelmorControl {
public:
    virtual ~VelmorControl() = default;
    virtual void request(std::vector<std::uint8_t> request, std::function<void(std::vector<std::uint8_t>)> reply) = 0;
};

// The first 20 bytes of the SHA-256 of the executable, as 40 lowercase hexadecimal digits. None
// unless the path names (without a final symbolic link) a regular file that neither group nor
// others may write and that belongs to root or to the calling user.
[[nodiscard]] std::optional<std::string> codeHash(const std::filesystem::path& path);

// The requirement that admits exactly the code with this hash (40 hexadecimal digits, either
// case, kept as given); none for any other text.
[[nodiscard]] std::optional<std::string> signatureRequirement(std::string_view hash);

// Whether a connected peer runs exactly the code a requirement admits: the program the process
// runs is hashed and compared, and the answer is no when the process is gone or was replaced
// meanwhile, or when the requirement is not one that signatureRequirement builds.
// `pid` as the kernel reports it for the peer (peer credentials of the socket). A number can be
// reused once its process is gone, so a pidfd of the peer, where the kernel hands one out, is the
// surer form.
[[nodiscard]] bool peerSatisfies(pid_t pid, std::string_view requirement);
// The same for a peer held as a process file descriptor (which stays open).
[[nodiscard]] bool pidfdSatisfies(int pidfd, std::string_view requirement);

// The hashes of the programs that peers run, kept per file identity (device, inode, size and
// change times) so that no program is hashed twice. Only a regular file owned by root that group
// and others cannot write, of at most maxProgramSize bytes, is hashed: a user cannot make the
// checker read for long, nor make it keep more than the system's own programs.
class ProgramHashes {
public:
    static constexpr std::int64_t maxProgramSize = 32 << 20;
    static constexpr std::size_t maxKept = 512;

    // Whether the peer, whose image was taken as `image`, runs exactly the code the requirement
    // admits. The caller compares the image taken after this with `image`.
    [[nodiscard]] bool satisfies(const PeerProcess& peer, const ProcessImage& image, std::string_view requirement);
    std::size_t kept() const { return kept_.size(); }

private:
    using Identity = std::tuple<std::uint64_t, std::uint64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                                std::int64_t>;
    std::map<Identity, std::array<std::uint8_t, 20>> kept_;
};

}  // namespace velmor

#pragma once

// nftables in this process (libnftables): batches and listings without starting nft.

#include <string>

struct nft_ctx;

namespace velmor::pfctl {

class Nftables {
public:
    struct Result {
        bool succeeded = false;
        std::string output;
        std::string errors;
    };

    // Throws std::runtime_error when the library cannot set up.
    Nftables();
    ~Nftables();
    Nftables(const Nftables&) = delete;
    Nftables& operator=(const Nftables&) = delete;

    // Runs nft commands as `nft -f` would; `json` gives the output as `nft -j` does.
    Result run(const std::string& commands, bool json = false);

private:
    nft_ctx* context_;
};

}  // namespace velmor::pfctl

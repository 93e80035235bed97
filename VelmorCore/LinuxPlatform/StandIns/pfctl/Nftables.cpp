/*
 * Runs nftables command batches through one libnftables context that lives as long as the object.
 * The constructor points the context's output and errors at memory buffers, and run() copies both
 * into its Result, so the texts outlast the next batch.
 */
#include "Nftables.h"

#include <stdexcept>

#include <nftables/libnftables.h>

namespace velmor::pfctl {

Nftables::Nftables() : context_(nft_ctx_new(NFT_CTX_DEFAULT)) {
    if (!context_) throw std::runtime_error("cannot set up nftables");
    if (nft_ctx_buffer_output(context_) != 0 || nft_ctx_buffer_error(context_) != 0) {
        // A constructor that throws gets no destructor call, so the context is freed here.
        nft_ctx_free(context_);
        throw std::runtime_error("cannot set up nftables");
    }
}

Nftables::~Nftables() { nft_ctx_free(context_); }

Nftables::Result Nftables::run(const std::string& commands, bool json) {
    // Set on each call, or a JSON run would leave the next one in JSON.
    nft_ctx_output_set_flags(context_, json ? NFT_CTX_OUTPUT_JSON : 0);
    Result result;
    result.succeeded = nft_run_cmd_from_buffer(context_, commands.c_str()) == 0;
    // Each call hands back what it wrote into the buffers and starts them afresh.
    if (const char* out = nft_ctx_get_output_buffer(context_)) result.output = out;
    if (const char* errors = nft_ctx_get_error_buffer(context_)) result.errors = errors;
    return result;
}

}  // namespace velmor::pfctl

/*
 * Points the rules store of the platform table at the sandbox's own folder.
 */
#include "TestSupport/RuleStoreSandbox.h"

namespace velmor::testing {

namespace {

Platform withStore(const std::filesystem::path& store) {
    auto table = platform();
    table.rulesStore = store.string();
    return table;
}

}  // namespace

// temp is declared before overriding_, so root() already has its folder here.
RuleStoreSandbox::RuleStoreSandbox() : overriding_(withStore(root())) {}

}  // namespace velmor::testing

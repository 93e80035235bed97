/*
 * Decodes the raw document from load() and records the outcome in standing_, which save() later
 * checks to decide whether it may write and whether undecodable_ has to be kept aside first.
 */
#include "Model/PreferencesStore.h"

#include "Support/Failure.h"

namespace velmor {

Preferences PreferencesStore::read() { return readStored().value_or(Preferences{}); }

std::optional<Preferences> PreferencesStore::readStored() {
    std::optional<std::string> document;
    try {
        document = load();
    } catch (...) {
        // Once a read has succeeded, a later failure leaves standing_ alone, so saving stays
        // allowed.
        if (standing_ != Standing::read) standing_ = Standing::unreachable;
        throw;
    }
    if (!document) {
        standing_ = Standing::read;
        undecodable_.clear();
        return std::nullopt;
    }
    Preferences value;
    try {
        value = Preferences::decode(*document);
    } catch (...) {
        if (standing_ != Standing::read) {
            standing_ = Standing::undecodable;
            undecodable_ = std::move(*document);
        }
        // The decoder's own error says nothing the user can act on.
        throw Failure::keychain;
    }
    standing_ = Standing::read;
    undecodable_.clear();
    return value;
}

void PreferencesStore::save(const Preferences& preferences) {
    if (!maySave()) throw Failure::keychain;
    std::string document = preferences.encode();
    // Runs before store(): if it throws, the damaged document is still in place and standing_
    // still asks for it to be kept.
    if (standing_ == Standing::undecodable) keepAside(undecodable_);
    store(document);
    standing_ = Standing::read;
    undecodable_.clear();
}

}  // namespace velmor

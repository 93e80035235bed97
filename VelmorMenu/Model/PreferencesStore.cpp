/*
 * Guards the stored document: save passes only once a load has found either no item or a document
 * that decodes.
 */
#include "Model/PreferencesStore.h"

#include "Support/Failure.h"

namespace velmor {

// With nothing stored, every call makes a new device id, so the id lasts only once a result is
// saved.
Preferences PreferencesStore::read() { return readStored().value_or(Preferences{}); }

std::optional<Preferences> PreferencesStore::readStored() {
    auto document = load();
    if (!document) {
        readSucceeded_ = true;
        return std::nullopt;
    }
    Preferences value;
    try {
        value = Preferences::decode(*document);
    } catch (...) {
        // The decoder's own error says nothing the user can act on.
        throw Failure::keychain;
    }
    // Set after the decoding, so an undecodable document leaves saving refused.
    readSucceeded_ = true;
    return value;
}

void PreferencesStore::save(const Preferences& preferences) {
    if (!readSucceeded_) throw Failure::keychain;
    store(preferences.encode());
}

}  // namespace velmor

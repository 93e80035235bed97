#pragma once

// Where the preferences document is kept. read() and save() throw Failure::keychain.
//
// A store that could not be read refuses to save until a read has succeeded: a save then would
// put the defaults over whatever the user has stored. A missing item is a successful read.

#include <optional>
#include <string>

#include "Model/Preferences.h"

namespace velmor {

class PreferencesStore {
public:
    virtual ~PreferencesStore() = default;

    // The stored value, or the default value (a fresh device id) when nothing is stored. A
    // document that does not decode fails and is left as it is.
    Preferences read();
    // The same, telling a missing item (none) from a stored one.
    std::optional<Preferences> readStored();
    // Replaces the stored document, creating the item when there is none. Refused while no read
    // has succeeded.
    void save(const Preferences& preferences);

    bool readSucceeded() const { return readSucceeded_; }

protected:
    // The raw document; none when no item exists. Throw Failure::keychain on any other failure.
    virtual std::optional<std::string> load() = 0;
    virtual void store(const std::string& document) = 0;

private:
    bool readSucceeded_ = false;
};

}  // namespace velmor

#pragma once

// Where the preferences document is kept. read() and save() throw Failure::keychain.
//
// A store that could not be reached refuses to save until a read has succeeded: a save then would
// put the defaults over whatever the user has stored. A missing item is a successful read. A
// document that was read and does not decode stays until the next save, which keeps it aside
// first and then replaces it, so a damaged document never locks the user out.

#include <optional>
#include <string>

#include "Model/Preferences.h"

namespace velmor {

class PreferencesStore {
public:
    virtual ~PreferencesStore() = default;

    // What the reads so far found; once a read has succeeded it stays so.
    enum class Standing { unread, unreachable, undecodable, read };

    // The stored value, or the default value (a fresh device id) when nothing is stored. A
    // document that does not decode fails and is left as it is.
    Preferences read();
    // The same, telling a missing item (none) from a stored one.
    std::optional<Preferences> readStored();
    // Replaces the stored document, creating the item when there is none. Refused unless a read
    // has succeeded or found a document that does not decode; that one is kept aside first.
    void save(const Preferences& preferences);

    Standing standing() const { return standing_; }
    bool readSucceeded() const { return standing_ == Standing::read; }
    bool maySave() const { return standing_ == Standing::read || standing_ == Standing::undecodable; }

protected:
    // The raw document; none when no item exists. Throw Failure::keychain on any other failure.
    virtual std::optional<std::string> load() = 0;
    virtual void store(const std::string& document) = 0;
    // Keeps a document that does not decode where a person can still find it, apart from the
    // preferences; throw Failure::keychain when it cannot be kept.
    virtual void keepAside(const std::string& document) = 0;

private:
    Standing standing_ = Standing::unread;
    // The document that did not decode, for keepAside.
    std::string undecodable_;
};

}  // namespace velmor

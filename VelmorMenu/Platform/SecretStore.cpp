/*
 * Reads and writes the preferences document as a libsecret password, blocking until the secret
 * store answers. Loading and both writes use one schema, and the writes share put(), which is told
 * the account: store() replaces the current document, while keepAside() leaves it alone and writes
 * a second item. An error from the secret store becomes Failure::keychain, whereas a missing item
 * is an ordinary empty result.
 */
#include "Platform/SecretStore.h"

#include <libsecret/secret.h>

#include "Support/Failure.h"

namespace velmor {

namespace {

const SecretSchema* schema() {
    static const SecretSchema value = {
        "ru.tramix.VelmorConnect.Preferences",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &value;
}

}  // namespace

std::optional<std::string> SecretStore::load() {
    GError* error = nullptr;
    // Null comes back both for an error and for a missing item, so the error has to be looked at
    // first.
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service, "account", account,
                                                nullptr);
    if (error) {
        g_error_free(error);
        throw Failure::keychain;
    }
    if (!secret) return std::nullopt;
    // Copied before libsecret's buffer is released; an item with an empty secret gives an empty
    // string, not none.
    std::string document(secret);
    secret_password_free(secret);
    return document;
}

namespace {

void put(const char* itemAccount, const char* itemLabel, const std::string& document) {
    GError* error = nullptr;
    // Storing replaces the secret of the item with the same attributes, or adds one.
    gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, itemLabel, document.c_str(),
                                                 nullptr, &error, "service", SecretStore::service, "account",
                                                 itemAccount, nullptr);
    if (error) g_error_free(error);
    if (!stored) throw Failure::keychain;
}

}  // namespace

void SecretStore::store(const std::string& document) { put(account, label, document); }

void SecretStore::keepAside(const std::string& document) { put(asideAccount, asideLabel, document); }

}  // namespace velmor

/*
 * Drives SecretStore against a running secret service and looks at the stored items from outside
 * it. The fixture has its own libsecret calls to plant, read, count and remove items, so a test
 * can set up a document the store did not write and see exactly what a save left behind. The tests
 * share one keyring, so items are cleared around them and they cannot run side by side in the same
 * session.
 */
#include "Platform/SecretStore.h"

#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include "Support/Failure.h"

namespace velmor {
namespace {

// The tests run inside a private keyring session (TestSupport/desktop-session); each starts with
// no item stored.
class SecretStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run through desktop-session";
        ASSERT_TRUE(std::string(std::getenv("HOME")).starts_with("/tmp")) << "not a scratch home";
        clear();
    }
    void TearDown() override { clear(); }

    // Has to agree with the schema in SecretStore.cpp: without SECRET_SCHEMA_DONT_MATCH_NAME the
    // schema's name takes part in the match, so with another name the fixture and the store would
    // not find each other's items.
    static const SecretSchema* itemSchema() {
        static const SecretSchema value = {
            "ru.tramix.VelmorConnect.Preferences",
            SECRET_SCHEMA_NONE,
            {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
             {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
             {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
            0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
        };
        return &value;
    }

    // Puts a document into the item without the store, as another version might have.
    static void plant(const std::string& document) {
        GError* error = nullptr;
        ASSERT_TRUE(secret_password_store_sync(itemSchema(), SECRET_COLLECTION_DEFAULT, "planted", document.c_str(),
                                               nullptr, &error, "service", SecretStore::service, "account",
                                               SecretStore::account, nullptr));
    }

    static std::optional<std::string> stored(const char* account = SecretStore::account) {
        GError* error = nullptr;
        gchar* secret = secret_password_lookup_sync(itemSchema(), nullptr, &error, "service", SecretStore::service,
                                                    "account", account, nullptr);
        // A failed lookup also returns null; this keeps it from passing for a missing item.
        EXPECT_EQ(error, nullptr);
        if (!secret) return std::nullopt;
        std::string text(secret);
        secret_password_free(secret);
        return text;
    }

    // Items of the service, however many.
    static int items() {
        GError* error = nullptr;
        // The search names no account, so the item kept aside counts too: 2 once a damaged
        // document has been put aside. SECRET_SEARCH_ALL is needed because the search otherwise
        // stops at one match.
        GList* found = secret_password_search_sync(itemSchema(), SECRET_SEARCH_ALL, nullptr, &error, "service",
                                                   SecretStore::service, nullptr);
        int count = static_cast<int>(g_list_length(found));
        g_list_free_full(found, g_object_unref);
        return count;
    }

    static void clear() {
        GError* error = nullptr;
        // The call returns true while it removes something, so the loop ends when nothing matches
        // or an error occurs. Matching by service alone takes the aside item as well.
        while (secret_password_clear_sync(itemSchema(), nullptr, &error, "service", SecretStore::service, nullptr)) {
        }
    }
};

TEST_F(SecretStoreTest, NoItemReadsAsDefaultsAndWritesNothing) {
    SecretStore store;
    Preferences first = store.read();
    Preferences second = store.read();
    EXPECT_FALSE(first.subscription);
    EXPECT_TRUE(first.auto_);
    // With nothing stored, a hardware id is made up at each read and lasts only if it is saved.
    EXPECT_NE(first.hardware, second.hardware);
    EXPECT_EQ(items(), 0);
}

TEST_F(SecretStoreTest, SaveAddsOneItemThenReplacesItsDocument) {
    SecretStore store;
    Preferences p = store.read();
    p.subscription = "https://sub.example/p/abcdef0123456789";
    store.save(p);
    EXPECT_EQ(items(), 1);
    EXPECT_EQ(stored(), p.encode());

    p.proxy = true;
    p.trafficRules = std::vector<TrafficRule>{};
    store.save(p);
    EXPECT_EQ(items(), 1);
    // A new SecretStore has no memory of the save, so the value must come from the keyring.
    EXPECT_EQ(SecretStore().read(), p);
}

TEST_F(SecretStoreTest, ExtraKeysReadAndAreDroppedAtTheNextSave) {
    plant(R"({"proxy":false,"auto":true,"hardware":"00112233aabbccdd","legacy":1})");
    SecretStore store;
    Preferences p = store.read();
    EXPECT_EQ(p.hardware, "00112233aabbccdd");
    store.save(p);
    // Compared as exact text: the unknown key is gone, the order is fixed and an unset
    // subscription is left out.
    EXPECT_EQ(stored(), R"({"proxy":false,"auto":true,"hardware":"00112233aabbccdd"})");
}

TEST_F(SecretStoreTest, AnUnreadableDocumentStaysUntilTheNextSaveKeepsItAside) {
    // Valid JSON that still does not decode, because hardware is missing.
    const std::string damaged = R"({"proxy":false,"auto":true,"subscription":"https://sub.example/p/keep"})";
    plant(damaged);
    SecretStore store;
    try {
        store.read();
        FAIL() << "read a document without hardware";
    } catch (Failure failure) {
        EXPECT_EQ(failure, Failure::keychain);
    }
    // The failed read must leave the keyring as it was; the old document moves only when a save is
    // about to replace it.
    EXPECT_EQ(stored(), damaged);
    EXPECT_EQ(items(), 1);

    Preferences p;
    p.proxy = true;
    store.save(p);
    EXPECT_EQ(SecretStore().read(), p);
    EXPECT_EQ(stored(SecretStore::asideAccount), damaged);
    EXPECT_EQ(items(), 2);
}

TEST_F(SecretStoreTest, ADocumentReadableAgainIsSavedWithNothingKeptAside) {
    plant(R"({"proxy":false,"auto":true})");
    SecretStore store;
    EXPECT_THROW(store.read(), Failure);
    // Same attributes as the first plant, so this replaces the damaged item. The next read
    // succeeds, and the save then has nothing to put aside: one item, not two.
    plant(R"({"proxy":false,"auto":true,"hardware":"00112233aabbccdd"})");
    Preferences p = store.read();
    p.proxy = true;
    store.save(p);
    EXPECT_EQ(SecretStore().read(), p);
    EXPECT_EQ(items(), 1);
}

}  // namespace
}  // namespace velmor

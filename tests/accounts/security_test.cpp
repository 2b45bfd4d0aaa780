/*
 * Checks how secrets are hashed, validated and stored: the Argon2id hash of the editor password,
 * the value rules of a Cloudflare Access connection, and the two classes that keep that connection
 * and the API key in a protected store. The store used here lives in memory, which lets a test
 * read the raw entry, plant a damaged one or make reads and writes fail. Where failureOf is used
 * the whole text is compared, so a change of wording fails the test too.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include "app/accounts/api_credentials.h"
#include "app/accounts/editor_lock.h"
#include "app/accounts/saved_auth_connection.h"
#include "app/base/encoding.h"
#include "tests/peers/memory_protected_store.h"
#include "tests/support/failures.h"

namespace hvl {
namespace {

using test::failureOf;

// The encoded Argon2 string carries its base64 without padding, while the salt and hash are made
// with it: 16 bytes end in two equals signs and 32 bytes in one.
std::string unpadded(std::string b64) {
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return b64;
}

TEST(EditorLock, HashesWithTheFixedArgon2idParameters) {
  std::string salt = EditorLock::salt();
  // Sixteen bytes take six base64 groups of four characters, which makes 24.
  EXPECT_EQ(salt.size(), 24u);
  EXPECT_EQ(base64Decode(salt)->size(), 16u);
  EXPECT_NE(salt, EditorLock::salt());

  std::string hash = EditorLock::hash("pässword", salt);
  // Forty-four characters are eleven groups and hold a 32-byte digest.
  EXPECT_EQ(hash.size(), 44u);
  EXPECT_EQ(hash, EditorLock::hash("pässword", salt));
  EXPECT_NE(hash, EditorLock::hash("password", salt));

  // libsodium checks the same digest from an encoded string that names the
  // parameters itself: Argon2id v19, 19456 KiB, 2 passes, 1 lane.
  std::string encoded = "$argon2id$v=19$m=19456,t=2,p=1$" + unpadded(salt) + "$" + unpadded(hash);
  // sodium_init returns 0 the first time and 1 when the library is already set up, so both count
  // as success.
  ASSERT_EQ(sodium_init() >= 0, true);
  EXPECT_EQ(crypto_pwhash_str_verify(encoded.c_str(), "pässword", strlen("pässword")), 0);

  EXPECT_TRUE(EditorLock::verify("pässword", salt, hash));
  EXPECT_FALSE(EditorLock::verify("pässwort", salt, hash));
  // A stored hash of another length answers no.
  EXPECT_FALSE(EditorLock::verify("pässword", salt, base64Encode(std::string(31, 'x'))));
  // Text that is not base64 throws, unlike a digest of the wrong length, which only answers false.
  EXPECT_THROW(EditorLock::verify("pässword", "not base64!", hash), FormatError);
  EXPECT_THROW(EditorLock::verify("pässword", salt, "###"), FormatError);
  // The salt here is valid base64 but holds five bytes instead of sixteen.
  EXPECT_THROW(EditorLock::hash("x", base64Encode("short")), FormatError);
}

TEST(SavedAuthConnection, NormalisesAndValidatesItsValues) {
  // White space is cut from both ends of all three values, and the host is written in lower case.
  SavedAuthConnection c(" https://AUTH.hvl.test/ ", " id-1 ", "\tsecret-1\n");
  EXPECT_EQ(c.url(), "https://auth.hvl.test/");
  EXPECT_EQ(c.accessClientId(), "id-1");
  EXPECT_EQ(c.accessClientSecret(), "secret-1");
  EXPECT_EQ(jsonText(c.toJson()),
            R"({"url":"https://auth.hvl.test/","accessClientId":"id-1","accessClientSecret":"secret-1"})");

  // A blank ID is empty after trimming, so it is reported as missing and not as containing spaces.
  EXPECT_EQ(failureOf([] { SavedAuthConnection("https://auth.hvl.test/", " ", "s"); }),
            "FormatException: Cloudflare Access Client ID is required.");
  EXPECT_EQ(failureOf([] { SavedAuthConnection("https://auth.hvl.test/", "i", ""); }),
            "FormatException: Cloudflare Access Client Secret is required.");
  EXPECT_EQ(failureOf([] { SavedAuthConnection("https://auth.hvl.test/", "i d", "s"); }),
            "FormatException: Cloudflare Access Client ID must be a single value without spaces or line breaks.");
  EXPECT_EQ(failureOf([] { SavedAuthConnection("https://auth.hvl.test/", "i", "s\r\ns"); }),
            "FormatException: Cloudflare Access Client Secret must be a single value without spaces or line breaks.");
  EXPECT_EQ(failureOf([] { SavedAuthConnection("https://auth.hvl.test:444/", "i", "s"); }),
            "FormatException: Authentication URL does not match the selected HVL edition.");
}

TEST(SavedAuthConnection, SecretForEditKeepsTheSavedSecretOnlyForTheSameConnection) {
  std::optional<SavedAuthConnection> saved = SavedAuthConnection("https://auth.hvl.test/", "id-1", "secret-1");
  // A typed secret is trimmed and used as it is, with no saved connection needed.
  EXPECT_EQ(SavedAuthConnection::secretForEdit(" typed ", "other", "https://auth.hvl.test/", std::nullopt), "typed");
  EXPECT_EQ(failureOf([] { SavedAuthConnection::secretForEdit(" ", "id-1", "https://auth.hvl.test/", std::nullopt); }),
            "FormatException: Enter the Cloudflare Client Secret.");
  // The comparison uses normalised values: the ID loses its spaces, the host its capitals and the
  // URL its default port 443, so this is still the saved connection.
  EXPECT_EQ(SavedAuthConnection::secretForEdit("", " id-1 ", " https://AUTH.hvl.test:443/", saved), "secret-1");
  // The saved secret belongs to one server and one ID. Another ID must not inherit it.
  EXPECT_EQ(failureOf([&] { SavedAuthConnection::secretForEdit("", "id-2", "https://auth.hvl.test/", saved); }),
            "FormatException: Enter the Cloudflare Client Secret again when changing the authentication server or "
            "Client ID.");
  // The URL is checked against the edition before it is compared with the saved one, which is why
  // the message is not the one about entering the secret again.
  EXPECT_EQ(failureOf([&] { SavedAuthConnection::secretForEdit("", "id-1", "https://other.test/", saved); }),
            "FormatException: Authentication URL does not match the selected HVL edition.");
}

TEST(AuthConnectionVault, SavesLoadsAndRefusesDamagedEntries) {
  peers::MemoryProtectedStringStore store;
  AuthConnectionVault vault(store);
  // An empty store means no connection and is not a failure.
  EXPECT_FALSE(vault.load());
  vault.save(SavedAuthConnection("https://auth.hvl.test/", "id-1", "secret-1"));
  const std::string full = "hvl_v048_production_talvin_v046_phase4d1_cloudflare_connection_v1";
  EXPECT_EQ(store.entries().at(full),
            R"({"url":"https://auth.hvl.test/","accessClientId":"id-1","accessClientSecret":"secret-1"})");
  auto loaded = vault.load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->accessClientSecret(), "secret-1");

  const std::string unreadable =
      "Bad state: Saved connection settings could not be read. Keep this device configuration intact and check "
      "secure storage.";
  // A missing field, broken JSON, an array, a number as secret, a foreign host and a space in the
  // ID all end in the same message, so the caller never sees which rule failed.
  for (const char* damaged : {R"({"url":"https://auth.hvl.test/","accessClientId":"id-1"})", "not json", "[1,2]",
                              R"({"url":"https://auth.hvl.test/","accessClientId":"id-1","accessClientSecret":7})",
                              R"({"url":"https://sync.hvl.test/","accessClientId":"id-1","accessClientSecret":"s"})",
                              R"({"url":"https://auth.hvl.test/","accessClientId":"id 1","accessClientSecret":"s"})"}) {
    store.setEntry(full, damaged);
    EXPECT_EQ(failureOf([&] { vault.load(); }), unreadable) << damaged;
  }
  store.failReads = true;
  // The last damaged entry is still stored, yet the failure of the store itself comes through with
  // its own type.
  EXPECT_THROW(vault.load(), ProtectedStoreFailure);
  store.failWrites = true;
  EXPECT_THROW(vault.save(SavedAuthConnection("https://auth.hvl.test/", "a", "b")), ProtectedStoreFailure);
}

TEST(ApiCredentials, StoresTheTrimmedKeyAndRefusesSpaces) {
  peers::MemoryProtectedStringStore store;
  ApiCredentials credentials(store);
  EXPECT_FALSE(credentials.configured());
  EXPECT_FALSE(credentials.read());
  credentials.save("  sk-test-123 \n");
  EXPECT_EQ(store.entries().at("hvl_v048_production_halvenor_phase4d1_openai_api_key"), "sk-test-123");
  EXPECT_TRUE(credentials.configured());
  // The last text holds U+2003, a space outside ASCII, so a check for ASCII blanks alone would let
  // it pass.
  for (const char* bad : {"", "   ", "sk test", "sk-\ntest", "sk-\u2003test"})
    EXPECT_EQ(failureOf([&] { credentials.save(bad); }), "FormatException: Enter a complete API key without spaces.");
  // The refused saves have left the earlier key in place.
  EXPECT_EQ(credentials.read(), "sk-test-123");

  // Planted directly, because save would refuse it. A blank entry counts as not configured, though
  // read still returns it unchanged.
  store.setEntry("hvl_v048_production_halvenor_phase4d1_openai_api_key", "   ");
  EXPECT_FALSE(credentials.configured());
  EXPECT_EQ(credentials.read(), "   ");
  credentials.remove();
  EXPECT_FALSE(credentials.read());
  store.failReads = true;
  // A store that cannot be read must not look like a missing key.
  EXPECT_THROW(credentials.configured(), ProtectedStoreFailure);
}

}  // namespace
}  // namespace hvl

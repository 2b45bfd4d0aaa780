/*
 * Appends a NUL and some text to entries that a vault has just written, and checks that the vault
 * then reports them as unreadable. Both tests save through the vault, read the raw entry under the
 * vault's key and write it back with the tail, so the tail is the only difference from a good
 * entry.
 */
#include <gtest/gtest.h>

#include "app/accounts/offline_auth.h"
#include "app/accounts/saved_auth_connection.h"
#include "tests/peers/memory_protected_store.h"
#include "tests/support/failures.h"
#include "tests/support/test_clock.h"

namespace hvl::test {
namespace {

// A stored entry is read by the strict reader: a NUL and anything after it make
// the entry unreadable instead of being dropped silently.
const std::string kTail("\0garbage", 8);

TEST(StoredEntryText, SavedConnectionWithBytesAfterTheValueIsUnreadable) {
  peers::MemoryProtectedStringStore store;
  AuthConnectionVault vault(store);
  vault.save(SavedAuthConnection("https://auth.hvl.test/", "client.access", "secret"));
  // Shows that the entry loads before the tail is added.
  ASSERT_TRUE(vault.load().has_value());
  std::string stored = *store.read(std::string(AuthConnectionVault::key));
  store.write(std::string(AuthConnectionVault::key), stored + kTail);
  EXPECT_EQ(failureOf([&] { vault.load(); }),
            "Bad state: Saved connection settings could not be read. Keep this device configuration intact and check "
            "secure storage.");
}

TEST(StoredEntryText, OfflineRecordsWithBytesAfterTheValueAreUnreadable) {
  peers::MemoryProtectedStringStore store;
  TestClock clock(1767225600000000);
  OfflineAuthVault vault(store, clock);
  vault.enrollLogin("pw", "https://auth.hvl.test/", "alice");
  std::string stored = *store.read(std::string(OfflineAuthVault::key));
  store.write(std::string(OfflineAuthVault::key), stored + kTail);
  // Password, address and name are those enrolled above, so only the tail can cause the failure.
  EXPECT_EQ(failureOf([&] { vault.verifyLogin("pw", "https://auth.hvl.test/", "alice"); }),
            "Bad state: The protected offline-login store is unreadable. No accounts have been changed. "
            "Authenticate online to recover.");
}

}  // namespace
}  // namespace hvl::test

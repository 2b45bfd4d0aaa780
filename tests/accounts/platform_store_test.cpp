#include "app/accounts/platform_protected_string_store.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/accounts/api_credentials.h"
#include "app/accounts/offline_auth.h"
#include "app/accounts/saved_auth_connection.h"
#include "app/platform/token.h"

extern char** environ;

namespace hvl {
namespace {

bool secretServiceRuns() {
  const char* flag = std::getenv("HVL_SECRET_SERVICE");
  return flag && std::string(flag) == "1";
}

// secret-tool's view of one item, so the test sees the exact key names.
std::string lookedUp(const std::string& fullKey) {
  std::string command = "secret-tool lookup key '" + fullKey + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "<no secret-tool>";
  std::string out;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

TEST(PlatformProtectedStringStore, RoundTripsEveryEntryInTheSecretService) {
  if (!secretServiceRuns()) GTEST_SKIP() << "needs the Secret Service session of scripts/test";
  const auto& store = PlatformProtectedStringStore::shared();

  AuthConnectionVault connections(store);
  SavedAuthConnection saved("https://auth.hvl.test/", "id-" + newToken(), "secret-" + newToken());
  connections.save(saved);
  auto loaded = connections.load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->accessClientSecret(), saved.accessClientSecret());
  EXPECT_EQ(lookedUp("hvl_v048_production_talvin_v046_phase4d1_cloudflare_connection_v1"), jsonText(saved.toJson()));

  ApiCredentials api(store);
  std::string key = "sk-" + newToken();
  api.save(" " + key + " ");
  EXPECT_EQ(api.read(), key);
  EXPECT_EQ(lookedUp("hvl_v048_production_halvenor_phase4d1_openai_api_key"), key);
  api.save(key + "2");  // replaces, never a second item
  EXPECT_EQ(api.read(), key + "2");

  OfflineAuthVault vault(store, systemClock());
  vault.clearServer("https://auth.hvl.test/");
  vault.enrollLogin("offline-pw", "https://auth.hvl.test/", "Alice");
  EXPECT_EQ(OfflineAuthVault(store, systemClock()).verifyLogin("offline-pw", "https://auth.hvl.test/", "alice"),
            "Alice");
  std::string entry = lookedUp("hvl_v048_production_talvin_v046_4d6_offline_auth_v1");
  EXPECT_NE(entry.find("\"version\":1"), std::string::npos);
  EXPECT_EQ(entry.find("offline-pw"), std::string::npos);

  store.remove(std::string(AuthConnectionVault::key));
  EXPECT_FALSE(connections.load());
  api.remove();
  EXPECT_FALSE(api.read());
  store.remove(std::string(AuthConnectionVault::key));  // absent is no error
  vault.clearServer("https://auth.hvl.test/");
}

// Run in a child process whose session bus address leads nowhere, so that no
// connection made earlier in this process can answer for it.
TEST(PlatformProtectedStringStore, UnavailableServiceChild) {
  if (!std::getenv("HVL_STORE_CHILD")) GTEST_SKIP() << "runs only as the child of the test below";
  const auto& store = PlatformProtectedStringStore::shared();
  int failures = 0;
  try {
    store.read("probe");
  } catch (const ProtectedStoreFailure&) {
    ++failures;
  }
  try {
    store.write("probe", "value");
  } catch (const ProtectedStoreFailure&) {
    ++failures;
  }
  try {
    ApiCredentials(store).configured();
  } catch (const ProtectedStoreFailure&) {
    ++failures;
  }
  std::_Exit(failures == 3 ? 0 : 10 + failures);
}

TEST(PlatformProtectedStringStore, NoSecretServiceIsAFailureNotAnEmptyStore) {
  std::string self = "/proc/self/exe";
  std::vector<std::string> args = {self, "--gtest_filter=PlatformProtectedStringStore.UnavailableServiceChild"};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string var = *e;
    if (var.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0 || var.rfind("DISPLAY=", 0) == 0) continue;
    env.push_back(var);
  }
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/hvl-no-bus");
  env.push_back("HVL_STORE_CHILD=1");
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child saw " << WEXITSTATUS(status) - 10 << " of 3 failures";
}

}  // namespace
}  // namespace hvl

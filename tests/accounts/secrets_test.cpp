/*
 * Runs login, edit unlock, password change, Cloudflare connection, API key and offline login
 * calls, many of them set up to fail, and checks that no secret turns up in what they leave
 * behind. The debug sink gathers log lines while the calls run, and attempt gathers two texts from
 * each exception it catches. The closing loop searches both for the three constants and for the
 * session token taken after the good login.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "app/accounts/api_credentials.h"
#include "app/accounts/offline_auth.h"
#include "app/accounts/saved_auth_connection.h"
#include "app/platform/debug.h"
#include "tests/accounts/auth_fixture.h"
#include "tests/peers/memory_protected_store.h"

namespace hvl::test {
namespace {

class SecretsStayOut : public AuthFixture {
 protected:
  void configure(peers::AuthConfig& config) override {
    config.accessClientSecret = kSecret;
    // The edit password contains kPassword, so searching for kPassword finds a leaked edit
    // password as well.
    config.editPassword = "edit-" + std::string(kPassword);
  }
  static constexpr const char* kSecret = "cfsecret-zq81x";
  static constexpr const char* kPassword = "pw-zq82y";
  static constexpr const char* kApiKey = "sk-zq83w";
};

TEST_F(SecretsStayOut, OfLogsDiagnosticsAndFailureTexts) {
  std::mutex mutex;
  std::string captured;
  auto previous = platform::setDebugSink([&](std::string_view line) {
    std::lock_guard lock(mutex);
    captured.append(line).append("\n");
  });
  std::vector<std::string> texts;
  // A call that succeeds adds nothing, and one that throws adds two texts.
  auto attempt = [&](const std::function<void()>& call) {
    try {
      call();
    } catch (...) {
      texts.push_back(describeFailure(std::current_exception()));
      texts.push_back(failureMessage(std::current_exception()));
    }
  };

  auth->addAccount("carol", kPassword);
  account->configureCloudflareAccess(kAccessId, kSecret);
  // The wrong password is the real one plus a letter, so a message that echoed it would still
  // contain kPassword and be found.
  attempt([&] { account->login(kAddress, "carol", std::string(kPassword) + "x", "dev"); });
  account->login(kAddress, "carol", kPassword, "dev");
  std::string token = *account->token();
  attempt([&] { account->editUnlock(kPassword); });
  account->editUnlock("edit-" + std::string(kPassword));
  attempt([&] { account->changePassword(std::string(kPassword) + "x", kPassword); });

  peers::Fault silent = on("/auth/me");
  silent.silent = true;
  server->addFault(silent);
  AccountService::Timeouts quick;
  quick.request = 200000;
  AccountService impatient(quick);
  impatient.configureCloudflareAccess(kAccessId, kSecret);
  attempt([&] { impatient.login(kAddress, "carol", kPassword, "dev"); });
  attempt([&] { impatient.me(); });
  server->clearFaults();
  attempt([&] { account->verifyCloudflareConnection(kAddress, kAccessId, std::string(kSecret) + " x"); });
  attempt([&] { account->verifyCloudflareConnection(kAddress, kAccessId, std::string(kSecret) + "x"); });

  peers::MemoryProtectedStringStore store;
  AuthConnectionVault connections(store);
  connections.save(SavedAuthConnection(kAddress, kAccessId, kSecret));
  // The planted JSON has no closing brace, so load meets the secret inside text that it cannot
  // parse.
  store.setEntry("hvl_v048_production_talvin_v046_phase4d1_cloudflare_connection_v1",
                 "{\"accessClientSecret\":\"" + std::string(kSecret) + "\"");
  attempt([&] { connections.load(); });
  ApiCredentials api(store);
  attempt([&] { api.save(std::string(kApiKey) + " tail"); });
  OfflineAuthVault vault(store, clock);
  vault.enrollLogin(kPassword, kAddress, "carol");
  for (int i = 0; i < 6; ++i) attempt([&] { vault.verifyLogin(std::string(kPassword) + "x", kAddress, "carol"); });
  store.failWrites = true;
  attempt([&] { api.save(kApiKey); });

  // Put back before the assertions, because ASSERT_GE leaves the test on failure while the sink
  // refers to local variables.
  platform::setDebugSink(previous);
  // Sixteen attempts can give at most 32 texts. Twenty means that ten or more really failed,
  // without which the searches below would prove little.
  ASSERT_GE(texts.size(), 20u);
  for (const std::string& secret : {std::string(kSecret), std::string(kPassword), std::string(kApiKey), token}) {
    EXPECT_EQ(captured.find(secret), std::string::npos) << secret;
    for (const auto& t : texts) EXPECT_EQ(t.find(secret), std::string::npos) << t;
  }
}

}  // namespace
}  // namespace hvl::test

/*
 * Ties the update coordinator to the signed-in session and supplies its threading.
 * connectApplicationUpdates() works through configuration, session, saved connection and service
 * address, then builds a transport and from it the coordinator; a failure at any step gives
 * nullptr. The `authorized` function made on the way is used between the steps and also handed to
 * the transport and the coordinator.
 */
#include "app/update/ui/update_hooks.h"

#include <QCoreApplication>

#include "app/accounts/account_service.h"
#include "app/accounts/saved_auth_connection.h"
#include "app/core/production_guards.h"
#include "app/platform/folders.h"
#include "app/platform/fs.h"
#include "app/sync/revision_sync_readonly.h"
#include "app/ui/background.h"
#include "app/update/application_release_verifier.h"

namespace hvl {

UpdateExecutor uiUpdateExecutor() {
  return {[](std::function<void()> work, std::function<void(std::exception_ptr)> done) {
            ui::Background::start([work = std::move(work), done = std::move(done)] {
              // The worker catches whatever `work` throws and carries it to `done` on the UI
              // thread; a null pointer there means success.
              std::exception_ptr error;
              try {
                work();
              } catch (...) {
                error = std::current_exception();
              }
              ui::Background::post(QCoreApplication::instance(), [done, error] { done(error); });
            });
          },
          [](std::function<void()> call) { ui::Background::post(QCoreApplication::instance(), std::move(call)); }};
}

std::shared_ptr<ApplicationUpdateCoordinator> connectApplicationUpdates(const UpdateConnection& connection) {
  try {
    std::optional<ApplicationUpdateConfiguration> configuration = ApplicationUpdateConfiguration::parse();
    if (!configuration || !connection.account || !connection.store || !connection.shown()) return nullptr;
    const AccountService& account = *connection.account;
    std::optional<std::string> token = account.token();
    std::optional<std::string> server = account.serverUrl();
    if (!token || token->empty() || account.offline() || !server) return nullptr;
    // True only while the same sign-in to the same server lasts.
    auto shown = connection.shown;
    // Holds copies of the token and address but a reference to the account service, which must
    // therefore outlive every holder of this function. Comparing the values also catches a new
    // sign-in: once token A is replaced by token B it returns false, although a user is signed in.
    std::function<bool()> authorized = [shown, &account, kept = *token, address = *server] {
      if (!shown()) return false;
      auto now = account.token();
      return now && *now == kept && !account.offline() && account.serverUrl() == address;
    };

    std::optional<SavedAuthConnection> saved = AuthConnectionVault(*connection.store).load();
    // The saved client id and secret belong to the saved address, so it must be the server of this
    // session. The session may have ended while the vault was read, hence the further check.
    if (!saved || saved->url() != *server || !authorized()) return nullptr;
    const std::string endpoint = RevisionSyncReadOnly::endpointForAuth(saved->url());
    // rfind() from position 0 can match only at the start, so this tests for the https prefix.
    if (endpoint.rfind("https://", 0) != 0 || !HvlNasConfiguration::acceptsSyncOrigin(endpoint)) return nullptr;

    RevisionSyncReadOnly client(*token, saved->accessClientId(), saved->accessClientSecret(), endpoint);
    std::shared_ptr<ApplicationUpdateCoordinator> coordinator;
    try {
      HttpsTransport transport = client.applicationUpdateTransport(authorized);
      const std::filesystem::path cache = platform::applicationCacheFolder();
      // Asked again around the folder work, so that a session found to have ended gets no staging
      // folder or coordinator. The throw lands in the catch below, which closes the client.
      if (!authorized()) throw StateError("Online authorization expired.");
      const std::filesystem::path staging = cache / "application-updates";
      std::filesystem::create_directories(staging);
      if (!authorized()) throw StateError("Online authorization expired.");
      coordinator = ApplicationUpdateCoordinator::connected(
          configuration->installedVersion, configuration->verifier.channel(), staging, authorized, std::move(transport),
          configuration->verifier, uiUpdateExecutor());
    } catch (...) {
      client.close();
      return nullptr;
    }
    // The client served only to make the transport, which has been moved on by now; it is closed
    // on this path as on the failing one.
    client.close();
    return coordinator;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace hvl

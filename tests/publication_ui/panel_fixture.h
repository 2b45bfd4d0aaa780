#pragma once

// The NAS review panel on a persistent library, signed in at the NAS stand-in
// (authentication, sync read and write sides over real HTTPS) with the saved
// connection in a memory store: what the panel's tests and benchmark start from.

#include "tests/support/qt_helpers.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/accounts/account_service.h"
#include "app/accounts/saved_auth_connection.h"
#include "app/publication/ui/revision_sync_preview.h"
#include "app/ui/background.h"
#include "edition_constants.h"
#include "tests/peers/memory_protected_store.h"
#include "tests/support/library_fixture.h"
#include "tests/support/opened_library.h"
#include "tests/support/standin_fixture.h"

namespace hvl {

// Test access to the panel's state that no widget shows.
class RevisionSyncPreviewProbe {
 public:
  explicit RevisionSyncPreviewProbe(RevisionSyncPreview& panel) : _panel(panel) {}

  const std::optional<std::string>& stagedToken() const { return _panel._stagedToken; }
  const std::shared_ptr<RevisionSyncReadOnly>& reader() const { return _panel._reader; }
  const ReviewLifecycle& lifecycle() const { return _panel._reviewLifecycle; }
  // Changes the state as an action would, then redraws.
  void change(const std::function<void(RevisionSyncPreview&)>& change) {
    change(_panel);
    _panel.redraw();
  }
  void redraw() { _panel.redraw(); }
  static bool& previewing(RevisionSyncPreview& p) { return p._previewing; }
  static bool& verifying(RevisionSyncPreview& p) { return p._verifyingPhoto; }
  static bool& working(RevisionSyncPreview& p) { return p._working; }
  static bool& reviewing(RevisionSyncPreview& p) { return p._reviewing; }
  static std::optional<std::string>& stagedToken(RevisionSyncPreview& p) { return p._stagedToken; }
  static std::optional<SyncStatus>& status(RevisionSyncPreview& p) { return p._status; }
  static std::vector<SyncPhotoMeta>& photos(RevisionSyncPreview& p) { return p._photos; }

 private:
  RevisionSyncPreview& _panel;
};

}  // namespace hvl

namespace hvl::test {

class PanelSite {
 public:
  static constexpr const char* kAccessId = "access-client.hvl";
  static constexpr const char* kAccessSecret = "access-secret-0123456789";
  static constexpr const char* kUser = "grower";
  static constexpr const char* kPassword = "a long test password";

  static std::string authAddress() { return "https://" + std::string(edition::authHost) + "/"; }

  PanelSite() {
    peers::AuthConfig config;
    config.accessClientId = kAccessId;
    config.accessClientSecret = kAccessSecret;
    standin.addAuth(config).addAccount(kUser, kPassword);
    standin.addSyncWrite();
    standin.start();
    AccountService::Timeouts timeouts;
    timeouts.request = 10 * kMicrosPerSecond;
    account = std::make_unique<AccountService>(timeouts);
    saveConnection(authAddress());
    signIn();
  }
  ~PanelSite() {
    panel.reset();
    ui::Background::waitForIdle(20000);
    QApplication::processEvents();
  }

  void signIn() {
    account->configureCloudflareAccess(kAccessId, kAccessSecret);
    account->login(authAddress(), kUser, kPassword, AccountService::deviceText());
  }
  void saveConnection(const std::string& url) {
    AuthConnectionVault(store).save(SavedAuthConnection(url, kAccessId, kAccessSecret));
  }

  RevisionSyncPreview& makePanel() {
    panel = std::make_unique<RevisionSyncPreview>(
        *account, nas(),
        [this](std::function<void()> done) {
          ++refreshes;
          done();
        },
        [this] { return editUnlocked; },
        [this](std::function<void(bool)> done) {
          ++authorizations;
          done(grantEdit);
        });
    panel->setConnectionStore(&store);
    panel->resize(720, 1200);
    // Opened as a user opens the collapsed section.
    if (auto* header = panel->findChild<QAbstractButton*>(QStringLiteral("sectionHeader"))) header->click();
    return *panel;
  }

  NasLibrary& nas() { return *lib->nas; }
  PlantStorage& store_() { return lib->nas->storage(); }
  peers::SyncServiceState& server() { return *standin.state; }

  // Server-side changes, as other devices publish them.
  void serverPlant(const std::string& id, const std::string& latin, const std::string& common) {
    server().putPlant(peers::SyncServiceState::samplePlant(id, latin, common), "other-device");
  }
  // A photograph with recorded attribution, or (credited false) one without
  // any metadata, which the apply keeps for local attribution review.
  void serverPhoto(const std::string& id, const std::string& plantId, const std::string& category, int n,
                   bool credited = true) {
    peers::SyncServiceState::Photo photo;
    photo.id = id;
    photo.plantId = plantId;
    photo.category = category;
    if (credited)
      photo.metadata = Json{{"credit", "A. Grower"}, {"source", "own photograph"}, {"updated_at", 1700000000000000}};
    server().putPhoto(photo, tinyPng() + std::string(size_t(n), char('a' + n % 26)), "other-device");
  }

  // Widgets of the panel by object name.
  template <class T>
  T* child(const char* name) const {
    T* found = panel->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  QAbstractButton* buttonOf(const char* name) const { return child<QAbstractButton>(name); }
  // A shown label's text; none when it is hidden.
  std::optional<std::string> shownText(const char* name) const {
    QLabel* label = child<QLabel>(name);
    if (!label || !label->isVisibleTo(panel.get())) return std::nullopt;
    return label->text().toStdString();
  }
  bool shown(const char* name) const {
    QWidget* widget = child<QWidget>(name);
    return widget && widget->isVisibleTo(panel.get());
  }
  bool enabled(const char* name) const {
    QAbstractButton* button = buttonOf(name);
    return button && button->isEnabled() && button->isVisibleTo(panel.get());
  }
  // Clicks an enabled button and waits until the panel's work settled.
  void click(const char* name) {
    QAbstractButton* button = buttonOf(name);
    ASSERT_NE(button, nullptr);
    button->click();
    settle();
  }
  void settle() {
    ASSERT_TRUE(waitUntil([this] { return !panel->busy() && !reviewing(); }, 60000));
    QApplication::processEvents();
  }
  bool reviewing() const { return shown("nasReviewProgress"); }

  StandinFixture standin;
  peers::MemoryProtectedStringStore store;
  std::unique_ptr<AccountService> account;
  std::unique_ptr<OpenedLibrary> lib = std::make_unique<OpenedLibrary>();
  std::unique_ptr<RevisionSyncPreview> panel;
  int refreshes = 0;
  int authorizations = 0;
  bool editUnlocked = false;
  bool grantEdit = true;
};

}  // namespace hvl::test

// The NAS review panel's own UI work for one state change (redraw and the
// event loop turn that lays it out), on a persistent library of 10,000
// entries after a real preview of a server with 5,000 entries and 5,000
// photographs (10,000 change events held by the panel), offscreen.
// No outside tool does this work, so there is no reference: the figure is
// the absolute time on this machine (note its load average).
#include <benchmark/benchmark.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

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

// The bench's access to a state change that no button offers at any moment.
class RevisionSyncPreviewProbe {
 public:
  static void redraw(RevisionSyncPreview& panel) { panel.redraw(); }
  static void toggleWorking(RevisionSyncPreview& panel) {
    panel._working = !panel._working;
    panel.redraw();
  }
  static size_t changes(const RevisionSyncPreview& panel) { return panel._changes.size(); }
  static size_t photos(const RevisionSyncPreview& panel) { return panel._photos.size(); }
};

}  // namespace hvl

namespace {

using hvl::RevisionSyncPreviewProbe;

constexpr const char* kAccessId = "access-client.hvl";
constexpr const char* kAccessSecret = "access-secret-0123456789";

struct Site {
  hvl::test::StandinFixture standin;
  hvl::peers::MemoryProtectedStringStore store;
  hvl::AccountService account;
  std::unique_ptr<hvl::test::OpenedLibrary> lib = std::make_unique<hvl::test::OpenedLibrary>();
  std::unique_ptr<hvl::RevisionSyncPreview> panel;

  Site() {
    hvl::peers::AuthConfig config;
    config.accessClientId = kAccessId;
    config.accessClientSecret = kAccessSecret;
    standin.addAuth(config).addAccount("grower", "a long test password");
    standin.addSyncWrite();
    for (int i = 0; i < 5000; ++i) {
      const std::string id = "s-" + std::to_string(i);
      standin.state->putPlant(hvl::peers::SyncServiceState::samplePlant(id, "Quercus x" + std::to_string(i), "Oak"),
                              "other-device");
      hvl::peers::SyncServiceState::Photo photo;
      photo.id = "p-" + std::to_string(i);
      photo.plantId = id;
      photo.category = "leaf";
      photo.metadata = hvl::Json{{"credit", "A. Grower"}, {"source", "own photograph"}};
      // Every tenth photograph shares its bytes with the one before.
      standin.state->putPhoto(photo, hvl::test::tinyPng() + std::to_string(i - (i % 10 == 9 ? 1 : 0)), "other-device");
    }
    standin.start();

    hvl::test::EntryGenerator generator(11);
    std::vector<hvl::Plant> plants;
    hvl::PlantStorage& storage = lib->nas->storage();
    for (int i = 0; i < 10000; ++i) plants.push_back(generator.next(storage.deviceId()));
    hvl::test::insertBulk(storage, plants, {});

    const std::string auth = "https://" + std::string(hvl::edition::authHost) + "/";
    hvl::AuthConnectionVault(store).save(hvl::SavedAuthConnection(auth, kAccessId, kAccessSecret));
    account.configureCloudflareAccess(kAccessId, kAccessSecret);
    account.login(auth, "grower", "a long test password", hvl::AccountService::deviceText());

    panel = std::make_unique<hvl::RevisionSyncPreview>(
        account, *lib->nas, [](std::function<void()> done) { done(); }, [] { return false; },
        [](std::function<void(bool)> done) { done(false); });
    panel->setConnectionStore(&store);
    panel->resize(720, 1200);
    panel->findChild<QAbstractButton*>(QStringLiteral("sectionHeader"))->click();
    panel->show();
    panel->findChild<QAbstractButton*>(QStringLiteral("nasPreviewButton"))->click();
    while (!panel->findChild<QLabel*>(QStringLiteral("nasServerLineTitle"))->isVisibleTo(panel.get()) ||
           panel->busy()) {
      hvl::ui::Background::waitForIdle(100);
      QApplication::processEvents();
      if (auto* error = panel->findChild<QLabel*>(QStringLiteral("nasPreviewError"));
          error && error->isVisibleTo(panel.get()) && !panel->busy()) {
        fprintf(stderr, "preview failed: %s\n", error->text().toStdString().c_str());
        std::abort();
      }
    }
  }
};

std::unique_ptr<Site>& siteSlot() {
  static std::unique_ptr<Site> s;
  return s;
}
Site& site() {
  if (!siteSlot()) siteSlot() = std::make_unique<Site>();
  return *siteSlot();
}

void BM_PanelRedraw(benchmark::State& state) {
  Site& s = site();
  for (auto _ : state) {
    RevisionSyncPreviewProbe::redraw(*s.panel);
    QApplication::processEvents();
  }
  state.counters["changes"] = double(RevisionSyncPreviewProbe::changes(*s.panel));
  state.counters["photos"] = double(RevisionSyncPreviewProbe::photos(*s.panel));
}
BENCHMARK(BM_PanelRedraw)->Unit(benchmark::kMillisecond)->MinTime(1);

// Work starting or ending: the progress bar and the cancel button come or go.
void BM_PanelWorkingToggle(benchmark::State& state) {
  Site& s = site();
  for (auto _ : state) {
    RevisionSyncPreviewProbe::toggleWorking(*s.panel);
    QApplication::processEvents();
  }
}
BENCHMARK(BM_PanelWorkingToggle)->Unit(benchmark::kMillisecond)->MinTime(1);

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Removes the temporary workspace and stops the stand-in.
  if (siteSlot()) siteSlot()->panel.reset();
  hvl::ui::Background::waitForIdle(10000);
  siteSlot().reset();
  benchmark::Shutdown();
  return 0;
}

// The Library tab while an apply holds the library store suspended: a refresh
// that meets the suspension reports the store's refusal, one made during it
// keeps the list shown, and the window keeps answering throughout.
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <exception>
#include <optional>
#include <string>

#include "app/base/errors.h"
#include "tests/shell/home/home_fixture.h"

namespace hvl::test {
namespace {

class LibrarySuspendedRefreshTest : public HomeFixture {
 protected:
  // Refreshes through the shell, as the tab's hooks do, and waits for the end.
  std::optional<std::string> refreshNow(bool suspendRightAfter, bool* suspended = nullptr) {
    bool finished = false;
    std::exception_ptr failure;
    HomeProbe(*home).shell().refresh([&](std::exception_ptr error) {
      failure = error;
      finished = true;
    });
    if (suspendRightAfter) {
      try {
        library.storage().beginDisposableMaintenance();
        *suspended = true;
      } catch (const StateError&) {
        *suspended = false;  // the read had already begun: try again
      }
    }
    EXPECT_TRUE(waitUntil([&] { return finished; }));
    if (!failure) return std::nullopt;
    try {
      std::rethrow_exception(failure);
    } catch (const Failure& e) {
      return e.message();
    }
  }

  // The event loop answers a short timer promptly.
  bool answers() {
    bool fired = false;
    QElapsedTimer clock;
    clock.start();
    QTimer::singleShot(5, [&] { fired = true; });
    waitUntil([&] { return fired; }, 2000);
    return fired && clock.elapsed() < 1000;
  }
};

TEST_F(LibrarySuspendedRefreshTest, RefreshDuringSuspensionNeitherFreezesNorCrashes) {
  EntryGenerator generator(31);
  for (int i = 0; i < 3; ++i) {
    Plant plant = generator.next(library.storage().deviceId());
    library.storage().save(plant, "create");
  }
  signIn();
  Home& h = makeHome();
  h.show();
  ASSERT_TRUE(waitUntil([&] { return listsEntries(h, 3); }));

  // A refresh whose read meets the suspension gets the store's refusal.
  std::optional<std::string> met;
  bool suspended = false;
  for (int attempt = 0; attempt < 100 && !met; ++attempt) {
    met = refreshNow(true, &suspended);
    // The read may also end before the suspension begins: then try again.
    if (suspended && !met) library.storage().reopenDisposableMaintenance();
  }
  ASSERT_TRUE(suspended) << "the suspension never came between the check and the read";
  EXPECT_EQ(met, "Library access is currently unavailable.");
  EXPECT_TRUE(listsEntries(h, 3));

  // While it lasts, refreshes change nothing and the window answers.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(refreshNow(false), std::nullopt);
    EXPECT_TRUE(answers());
  }
  typeSearch(h, QStringLiteral("zzzz-no-such-entry"));
  typeSearch(h, QString());
  EXPECT_TRUE(listsEntries(h, 3));
  EXPECT_THROW(library.storage().allPlants(), StateError);

  // Once the store is reopened the next refresh reads again.
  library.storage().reopenDisposableMaintenance();
  Plant later = generator.next(library.storage().deviceId());
  library.storage().save(later, "create");
  EXPECT_EQ(refreshNow(false), std::nullopt);
  EXPECT_TRUE(listsEntries(h, 4));
}

}  // namespace
}  // namespace hvl::test

/*
 * Drives the API key card of a settings tab by clicking its buttons with scripted dialog answers,
 * then checks the protected store, the card's texts and the notices. started() comes first so that
 * the tab has read the key state. Where a dialog is expected, its answer is queued on a DialogSeam
 * before the dialog can open. settle() comes before the checks, because the work runs in the
 * background. Reading notices() empties the bar, so a second read gives only what came since the
 * first.
 */
#include <QFile>
#include <QLabel>

#include "app/accounts/api_credentials.h"
#include "tests/shell/settings/settings_fixture.h"

namespace hvl::test {
namespace {

class ApiKey : public SettingsFixture {
 protected:
  // The name under which the entry sits in the store's map: the suffix passed through scoped().
  // storedKey() and the test that overwrites the entry share it, so both mean the same entry.
  std::string keyEntry() { return ProtectedStringStore::scoped(ApiCredentials::keySuffix); }
  // Reads the map itself and not through ApiCredentials, so the value comes back exactly as
  // stored, with any spaces. nullopt means that there is no entry at all; a blank entry would come
  // back as its blanks.
  std::optional<std::string> storedKey() {
    auto entries = store.entries();
    auto it = entries.find(keyEntry());
    return it == entries.end() ? std::nullopt : std::optional(it->second);
  }
  QString cardTitle() { return child<QLabel>(tab, "apiKeyRowTitle")->text(); }
  // isHidden() asks only whether the button itself was hidden. isVisible() would also be false
  // while the card around it is collapsed.
  bool removeShown() { return !child(tab, "removeApiKeyButton")->isHidden(); }
  // The tab as the home screen starts it: the key state read once.
  SettingsTab& started() {
    SettingsTab& t = makeTab();
    t._loadKeyState();
    settle();
    return t;
  }
};

TEST_F(ApiKey, SavedKeyIsTrimmedInTheProtectedStoreAndNowhereInTheLibrary) {
  SettingsTab& t = started();
  EXPECT_EQ(cardTitle(), "No API key configured");
  EXPECT_FALSE(removeShown());
  ui::DialogSeam seam;
  ui::DialogSeam::answerNext(ui::DialogAnswer::text("  sk-test-4242  "));
  child(&t, "setApiKeyButton")->click();
  settle();
  EXPECT_EQ(home.authorizeCalls, 1);
  ASSERT_EQ(ui::DialogSeam::opened().size(), 1u);
  EXPECT_EQ(ui::DialogSeam::opened()[0].title, "Set saved OpenAI API key");
  EXPECT_EQ(notices(), std::vector<QString>{"API key saved on this device."});
  EXPECT_EQ(storedKey(), "sk-test-4242");
  EXPECT_EQ(cardTitle(), "API key saved on this device");
  EXPECT_TRUE(removeShown());

  // Not a byte of it in the library's database or its settings.
  library.storage().close();
  QFile database(QString::fromStdString(library.database().string()));
  ASSERT_TRUE(database.open(QIODevice::ReadOnly));
  EXPECT_FALSE(database.readAll().contains("sk-test-4242"));
}

TEST_F(ApiKey, AnswersThatStoreNothing) {
  // A case without an answer expects that no dialog opens; the gate has to stop the run before
  // that.
  struct Case {
    const char* name;
    bool grant;
    std::optional<ui::DialogAnswer> answer;
    std::vector<QString> notices;
  };
  const QString refused = "API key could not be saved: Enter a complete API key without spaces.";
  // The empty answer ends silently like a cancel, while three spaces get the refusal. So the two
  // must be told apart before the text is trimmed.
  const std::vector<Case> cases = {
      {"edit mode refused", false, std::nullopt, {}},
      {"cancelled", true, ui::DialogAnswer::cancel(), {}},
      {"empty", true, ui::DialogAnswer::text(""), {}},
      {"spaces only", true, ui::DialogAnswer::text("   "), {refused}},
      {"inner space", true, ui::DialogAnswer::text("sk-a b"), {refused}},
      {"inner line break", true, ui::DialogAnswer::text("sk-a\nb"), {refused}},
  };
  SettingsTab& t = started();
  // The cases share one tab. If a case left the action marked as running, the next click would
  // start nothing, which is why the flag is checked at the end of each.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    home.grantEdit = c.grant;
    ui::DialogSeam seam;
    if (c.answer) ui::DialogSeam::answerNext(*c.answer);
    child(&t, "setApiKeyButton")->click();
    settle();
    EXPECT_EQ(ui::DialogSeam::opened().size(), c.answer ? 1u : 0u);
    EXPECT_EQ(notices(), c.notices);
    EXPECT_EQ(storedKey(), std::nullopt);
    EXPECT_EQ(cardTitle(), "No API key configured");
    EXPECT_FALSE(t.keyActionRunning());
  }
}

TEST_F(ApiKey, RemovalAsksFirstThenLeavesNoKey) {
  // Saved before the tab exists, because started() reads the key state once and would otherwise
  // show no key.
  ApiCredentials(store).save("sk-old");
  SettingsTab& t = started();
  child<settings::SettingsCard>(&t, "apiKeyCard")->setExpanded(true);
  ASSERT_TRUE(removeShown());
  ui::DialogSeam seam;
  ui::DialogSeam::answerNext(ui::DialogAnswer::cancel());
  child(&t, "removeApiKeyButton")->click();
  settle();
  ASSERT_EQ(ui::DialogSeam::opened().size(), 1u);
  EXPECT_EQ(ui::DialogSeam::opened()[0].title, "Remove saved API key?");
  // Cancelling the question must leave the entry as it was; the second press below then needs an
  // answer of its own.
  EXPECT_EQ(storedKey(), "sk-old");

  ui::DialogSeam::answerNext(ui::DialogAnswer::accept());
  child(&t, "removeApiKeyButton")->click();
  settle();
  EXPECT_EQ(storedKey(), std::nullopt);
  EXPECT_EQ(cardTitle(), "No API key configured");
  EXPECT_FALSE(removeShown());
  // Covers both presses: neither the cancelled removal nor the successful one puts up a notice.
  EXPECT_TRUE(notices().empty());
}

TEST_F(ApiKey, FailedRemovalSaysSoAndShowsTheStoredStateAgain) {
  ApiCredentials(store).save("sk-old");
  SettingsTab& t = started();
  ASSERT_EQ(cardTitle(), "API key saved on this device");
  // Another program blanked the entry meanwhile; our removal then fails.
  store.setEntry(keyEntry(), "   ");
  store.failRemoves = true;
  ui::DialogSeam seam;
  ui::DialogSeam::answerNext(ui::DialogAnswer::accept());
  child(&t, "removeApiKeyButton")->click();
  settle();
  std::vector<QString> shown = notices();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown[0].startsWith("API key could not be removed: ")) << shown[0].toStdString();
  // The text must go on after the prefix, so that the reason for the failure is shown too.
  EXPECT_GT(shown[0].size(), QString("API key could not be removed: ").size());
  EXPECT_EQ(cardTitle(), "No API key configured");  // read again
  EXPECT_FALSE(t.keyActionRunning());
}

TEST_F(ApiKey, ADoublePressStartsOneRun) {
  SettingsTab& t = started();
  // Keeps the gate's callback in pendingAuthorize, so the first run stays open while the other
  // presses arrive.
  home.deferAuthorize = true;
  child(&t, "setApiKeyButton")->click();
  // Called directly, because click() does nothing on a button that is disabled.
  t._saveApiKey();  // a second press while the first waits for Edit Mode
  // Removal is held back by the same running action as saving, so the two cannot overlap.
  t._deleteApiKey();
  EXPECT_EQ(home.authorizeCalls, 1);
  EXPECT_FALSE(child(&t, "setApiKeyButton")->isEnabled());

  ui::DialogSeam seam;
  ui::DialogSeam::answerNext(ui::DialogAnswer::text("sk-once"));
  ASSERT_EQ(home.pendingAuthorize.size(), 1u);
  // Plays the gate granting Edit Mode; only now does the first run go on to its dialog, which
  // takes the answer queued above.
  home.pendingAuthorize[0](true);
  settle();
  EXPECT_EQ(ui::DialogSeam::opened().size(), 1u);
  EXPECT_EQ(storedKey(), "sk-once");
  EXPECT_TRUE(child(&t, "setApiKeyButton")->isEnabled());
  EXPECT_EQ(store.writeCount(), 1);
}

TEST_F(ApiKey, UnreadableStoreKeepsTheFlagAndSaysSo) {
  ApiCredentials(store).save("sk-old");
  SettingsTab& t = started();
  // Reads fail only after a good load, so the tab already knows that a key is there.
  store.failReads = true;
  t._loadKeyState();
  settle();
  std::vector<QString> shown = notices();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown[0].startsWith("Credential storage unavailable: ")) << shown[0].toStdString();
  // A failed read is not taken for a missing key: the last known state stays.
  EXPECT_TRUE(t.apiKeyConfigured());
}

TEST_F(ApiKey, ResultsAfterTheScreenWasRemovedAreDropped) {
  SettingsTab& t = started();
  // The gate still grants here, since grantEdit is true by default. Only the answer of the shown
  // hook can stop the run.
  home.shown = false;
  ui::DialogSeam seam;
  child(&t, "setApiKeyButton")->click();
  settle();
  EXPECT_TRUE(ui::DialogSeam::opened().empty());  // stopped after the gate
  EXPECT_TRUE(notices().empty());
}

}  // namespace
}  // namespace hvl::test

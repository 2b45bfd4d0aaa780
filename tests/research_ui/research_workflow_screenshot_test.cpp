#include <QAbstractButton>
#include <QScrollArea>
#include <QScrollBar>

#include "app/research/photo_research.h"
#include "app/ui/theme.h"
#include "tests/research_ui/research_workflow_fixture.h"

namespace hvl::test {
namespace {

class ResearchWorkflowScreenshot : public ResearchWorkflowFixture {
 protected:
  void SetUp() override {
    dir = std::getenv("HVL_SCREENSHOT_DIR");
    if (!dir) GTEST_SKIP() << "HVL_SCREENSHOT_DIR is not set";
    ResearchWorkflowFixture::SetUp();
    ui::applyTheme(ui::ThemeMode::light, "Green");
  }
  void save(QWidget& widget, const char* name) const {
    QApplication::processEvents();
    // A failed assertion returns from this helper only; the test carries on with its next step.
    ASSERT_TRUE(widget.grab().save(QString::fromUtf8(dir) + "/" + name));
  }
  const char* dir = nullptr;
};

// Run on demand under a display: HVL_SCREENSHOT_DIR=<dir> QT_QPA_PLATFORM=xcb
// xvfb-run -a test_research_ui --gtest_also_run_disabled_tests --gtest_filter='ResearchWorkflowScreenshot.*'
TEST_F(ResearchWorkflowScreenshot, DISABLED_SavesTheRunningReadyAndReviewScreens) {
  photos.sources->enableDemo();
  Json fields = Json::object();
  for (int row : Catalog::textRows())
    fields[std::to_string(row)] = "Fictitious demonstration text " + std::to_string(row);
  Json out = Json::object();
  out["verified"] = true;
  out["accepted_name"] = "Acer rubrum L.";
  out["name_status"] = "accepted";
  out["fields"] = fields;
  out["traits"] = Json{{"Light", {"Full sun"}}};
  responses->script(peers::ScriptedAnswer::structured(
      out, {"https://" + PhotoSourceHosts::edition().toolbox + "/plants/acer-rubrum/"}));
  // Holds the photo stage long enough to be seen.
  peers::Fault slow;
  // This is the page the scripted answer cites as its source. Holding its first request for 1.5
  // seconds keeps the job at 80 percent while the running picture is taken; with `times` at 1,
  // later requests are not held.
  slow.path = "/plants/acer-rubrum/";
  slow.delayMicros = 1500000;
  slow.times = 1;
  photos.server->addFault(slow);
  saveKey(responses->apiKey());

  Home& h = showHome();
  h.resize(1100, 780);
  ui::DialogSeam seam;
  openAdmin(h);
  // Answers are used in the order they are queued: the plant name, then the consent to paid
  // research. Administrator Mode and the saved key spare the password and key prompts.
  ui::DialogSeam::answerNext(ui::DialogAnswer::text("Acer rubrum"));
  ui::DialogSeam::answerNext(ui::DialogAnswer::accept());
  h.findChild<QAbstractButton*>("libraryAddButton")->click();
  research();
  ASSERT_TRUE(waitUntil([&] { return flags().researchPercent == 80; }, 20000));
  waitUntil([] { return false; }, 300);
  save(h, "rjob-running.png");

  ASSERT_TRUE(waitUntil([&] { return flags().researchDraftReady; }, 30000));
  waitUntil([] { return false; }, 300);
  save(h, "rjob-ready.png");

  drainNotices(&h);
  review();
  PlantEditor* editor = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (editor = qobject_cast<PlantEditor*>(h.currentPage())) != nullptr; }));
  waitUntil([] { return false; }, 800);
  auto* scroll = editor->findChild<QScrollArea*>("editorScroll");
  auto* pending = editor->findChild<QWidget*>("editorPending");
  ASSERT_TRUE(scroll && pending);
  scroll->ensureWidgetVisible(pending, 0, 0);
  // `mapTo` measures within the scrolled content, so the result does not depend on the current
  // scroll position. A section at y 900 sets the bar to 860, which leaves 40 pixels above it, and
  // the bar limits the value to its own range.
  scroll->verticalScrollBar()->setValue(pending->mapTo(scroll->widget(), QPoint(0, 0)).y() - 40);
  waitUntil([] { return false; }, 300);
  save(h, "rjob-editor-pending.png");
  editor->findChild<QAbstractButton*>("editorBack")->click();
  // The editor has to be closed before the fixture takes the home screen down.
  waitUntil([&] { return h.currentPage() == nullptr; });
}

}  // namespace
}  // namespace hvl::test

// The process ends while a research request is held by the stand-in: the
// request is cut off at once, nothing is written but the start's record, and
// the next sign-in says the research was interrupted and clears what an
// interrupted job left in the annex.
#include <QAbstractButton>
#include <QApplication>

#include <chrono>

#include "app/core/ui/detail_widgets.h"
#include "app/net/http_client.h"
#include "tests/research_ui/research_workflow_fixture.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;
using ui::DialogAnswer;
using ui::DialogSeam;

class ResearchExit : public ResearchWorkflowFixture {
 protected:
  void TearDown() override {
    net::HttpClient::resetExitForTesting();
    ResearchWorkflowFixture::TearDown();
  }
  bool apiCalled() const {
    for (const peers::SeenRequest& request : server->requests())
      if (request.path == peers::ResponsesService::kPath) return true;
    return false;
  }
};

TEST_F(ResearchExit, AnExitDuringAHeldRequestEndsTheJobAtOnceAndTheNextSignInSaysItWasInterrupted) {
  peers::Fault held;
  held.method = "POST";
  held.path = peers::ResponsesService::kPath;
  held.silent = true;
  server->addFault(held);
  Home& h = showHome();
  DialogSeam seam;
  DialogSeam::answerNext(DialogAnswer::text("edit-password"));
  DialogSeam::answerNext(DialogAnswer::text("Acer rubrum"));
  DialogSeam::answerNext(DialogAnswer::accept());
  DialogSeam::answerNext(DialogAnswer::text(QString::fromStdString(responses->apiKey())));
  h.findChild<QAbstractButton*>("libraryAddButton")->click();
  QApplication::processEvents();
  auto* card = h.findChild<TapCard*>("researchCard");
  ASSERT_NE(card, nullptr);
  card->click();
  ASSERT_TRUE(waitUntil([&] { return flags().researchRunning && apiCalled(); }, 20000));
  // What an earlier job cut off by a crash left behind it.
  const fs::path orphan = annex() / "ai-images-1700000000000000";
  writeFile(orphan / "whole.png", photographBytes(30));

  const auto closedAt = std::chrono::steady_clock::now();
  net::HttpClient::abortAllForExit();
  ASSERT_TRUE(ui::Background::waitForIdle(2000)) << "a worker outlived the exit";
  EXPECT_LT(std::chrono::steady_clock::now() - closedAt, std::chrono::seconds(2));
  EXPECT_FALSE(present(ResearchJobs::draftFile(annex())));
  EXPECT_EQ(ResearchJobs::readFailure(annex()), std::string(ResearchJobs::interruptedText));

  // The next start's sign-in.
  net::HttpClient::resetExitForTesting();
  home.reset();
  QApplication::processEvents();
  showHome();
  ASSERT_TRUE(waitUntil([&] { return flags().researchFailure.has_value(); }));
  EXPECT_EQ(*flags().researchFailure, "AI research was interrupted; nothing was saved.");
  EXPECT_FALSE(flags().researchRunning);
  EXPECT_TRUE(waitUntil([&] { return !present(orphan); })) << "the interrupted job's photo folder stayed";
  EXPECT_TRUE(responses->problems().empty());
}

}  // namespace
}  // namespace hvl::test

// A photograph mutation publication (a deletion, then a replacement of three
// chunks) cut off while it queues and sends. The library is never written by
// it, so the next start opens as before; the next publication with the same
// approval finds the rows again, sends what is still pending (a remembered
// upload continued from the server's offset) and the apply after it
// reconciles both.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/base/sha256.h"
#include "app/base/text.h"
#include "app/platform/fs.h"
#include "tests/publication/mutation_publication_fixture.h"
#include "tests/support/crash_table.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;

const std::string kDone =
    "2 photograph mutation(s) acknowledged by TEST NAS. Persistent receipts retained. Library reconciliation is still "
    "required.";

struct Scene {
  std::unique_ptr<MutationSite> site;
  MutationSite::Approval approval;
  int64_t cursor = 0;
};
Scene& scene() {
  static Scene s;
  return s;
}

// Three chunks of at most a quarter mebibyte.
std::string replacement() { return MutationSite::image(5, 600000); }

void prepareScene(const fs::path&) {
  Scene& s = scene();
  s.site.reset();
  s.site = std::make_unique<MutationSite>();
  s.site->deleteLocally("p-flower");
  s.site->replaceLocally("p-leaf", replacement());
  s.approval = s.site->approveCurrent();
  s.cursor = s.site->nas().cursor;
  s.site->standin.server->clearRequests();
}

void runPublication(const fs::path&) { scene().site->publish(scene().approval); }

// Mutation and upload requests the server saw, with their upload offsets.
std::vector<std::string> writes(MutationSite& site) {
  std::vector<std::string> out;
  for (const auto& r : site.standin.server->requests())
    if (text::startsWith(r.path, "/sync/v1/photo-")) {
      std::string line = r.method + " " + r.path;
      if (auto offset = r.headers.find("X-Upload-Offset"); offset != r.headers.end()) line += " @" + offset->second;
      out.push_back(line);
    }
  return out;
}

std::string uploadOf(MutationSite& site) {
  for (const Json& row : site.rows())
    if (row["photo_id"] == "p-leaf" && row["upload_id"].is_string())
      return "/sync/v1/photo-uploads/" + row["upload_id"].get<std::string>();
  return "(none)";
}

// The next start, the resumed publication and the apply after it; `sent`
// checks the upload requests of the resumed publication.
void resume(const std::vector<std::string>& leftover, const std::function<void(MutationSite&)>& sent) {
  Scene& s = scene();
  MutationSite& site = *s.site;
  site.restart();
  EXPECT_EQ(site.nas().cursor, s.cursor);
  EXPECT_FALSE(site.nas().blocked);
  std::vector<std::string> states;
  for (const Json& row : site.rows())
    states.push_back(row["photo_id"].get<std::string>() + ":" + row["state"].get<std::string>());
  EXPECT_EQ(states, leftover);

  site.standin.server->clearRequests();
  EXPECT_EQ(site.publish(s.approval), kDone);
  sent(site);
  ASSERT_TRUE(site.server().photo("p-leaf"));
  EXPECT_EQ(site.server().photo("p-leaf")->sha256, sha256Hex(replacement()));
  EXPECT_EQ(site.server().photo("p-leaf")->revision, 2);
  EXPECT_FALSE(site.server().photo("p-flower"));

  site.prepare();
  const std::string report = site.apply();
  EXPECT_TRUE(text::endsWith(report, "\n2 photograph mutation receipt(s) reconciled.")) << report;
  EXPECT_TRUE(site.review().empty());
}

CrashCase cutAt(const std::string& point, int occurrence, std::function<void(const fs::path&)> check) {
  // The site holds the workspace lock; later rows of this process need it.
  auto checked = [check = std::move(check)](const fs::path& home) {
    check(home);
    scene().site.reset();
  };
  return CrashCase{point, occurrence, prepareScene, runPublication, std::move(checked)};
}

HVL_CRASH_CASE(MutationPublicationCutAfterItsFirstRow) {
  return cutAt("mutation.queue.enqueued", 1, [](const fs::path&) {
    resume({"p-flower:pending"}, [](MutationSite& site) {
      // The replacement was never queued: a fresh upload of the whole copy.
      const auto sent = writes(site);
      ASSERT_EQ(sent.size(), 6u);
      EXPECT_EQ(sent[0], "POST /sync/v1/photo-mutations");
      EXPECT_EQ(sent[1], "POST /sync/v1/photo-uploads");
    });
  });
}

HVL_CRASH_CASE(MutationPublicationCutAfterTheReplacementCopy) {
  return cutAt("mutation.copy.written", 1, [](const fs::path&) {
    const fs::path folder = scene().site->folder();
    size_t copies = 0;
    for (const std::string& name : platform::listNames(folder))
      if (name != "mutation_queue.sqlite") {
        ++copies;
        EXPECT_EQ(platform::readFile(folder / name), replacement());
      }
    EXPECT_EQ(copies, 1u);
    resume({"p-flower:pending"}, [](MutationSite&) {});
    // The leftover copy stays beside the one the resumed run queued.
    EXPECT_EQ(platform::listNames(folder).size(), 3u);
  });
}

HVL_CRASH_CASE(MutationPublicationCutAfterBothRowsWereQueued) {
  return cutAt("mutation.queue.enqueued", 2, [](const fs::path&) {
    EXPECT_TRUE(writes(*scene().site).empty());
    resume({"p-flower:pending", "p-leaf:pending"}, [](MutationSite& site) { EXPECT_EQ(writes(site).size(), 6u); });
  });
}

HVL_CRASH_CASE(MutationPublicationCutAfterTheUploadIdWasRemembered) {
  return cutAt("mutation.upload.remembered", 1, [](const fs::path&) {
    const std::string upload = uploadOf(*scene().site);
    resume({"p-flower:acknowledged", "p-leaf:pending"}, [upload](MutationSite& site) {
      EXPECT_EQ(writes(site),
                (std::vector<std::string>{"GET " + upload, "PATCH " + upload + " @0", "PATCH " + upload + " @262144",
                                          "PATCH " + upload + " @524288", "POST " + upload + "/commit"}));
    });
  });
}

// The deletion was acknowledged, so the server moved on: the publication
// continues only because every approved photograph already has its row.
HVL_CRASH_CASE(MutationPublicationCutBetweenChunks) {
  return cutAt("mutation.chunk.sent", 1, [](const fs::path&) {
    const std::string upload = uploadOf(*scene().site);
    EXPECT_GT(scene().site->server().latestSeq(), scene().cursor);
    resume({"p-flower:acknowledged", "p-leaf:pending"}, [upload](MutationSite& site) {
      EXPECT_EQ(writes(site), (std::vector<std::string>{"GET " + upload, "PATCH " + upload + " @262144",
                                                        "PATCH " + upload + " @524288", "POST " + upload + "/commit"}));
    });
  });
}

}  // namespace
}  // namespace hvl::test

/*
 * Checks the signed list of runtime files, the path rules behind it and the step from one verified
 * runtime to the next. Tests of the list change one thing of goodInventory(), sign the result and
 * compare the first failure. UpdateBoundary supplies the path rules, tried on their own as well,
 * and VerifiedRuntimeTransition takes two inventories that the verifier has already accepted.
 * Names follow Windows rules even though the runner's name here is that of this platform.
 */
#include <gtest/gtest.h>

#include "app/base/json.h"
#include "app/base/sha256.h"
#include "app/update/runtime_inventory.h"
#include "tests/peers/update_service.h"
#include "tests/support/failures.h"

namespace hvl {
namespace {

using peers::UpdateService;
using test::failureOf;

// Parsed while the program starts, before any test runs, and shared as the version that an
// inventory has to name.
const ApplicationVersion kInstalled = ApplicationVersion::parse("0.4.8+46");

// Parsed afresh on each call, so a test may change its copy freely. The cases below rely on the
// order of its rows: the runner is row 0 and row 2 is a required file.
Json goodInventory() { return parseJson(UpdateService::inventoryText("0.4.8+46", UpdateService::requiredRuntime())); }

// Signs the bytes after the change, so the signature holds in each case and the failure comes from
// a rule about the content.
std::string verifyFailure(const Json& inventory) {
  const std::string bytes = jsonText(inventory);
  RuntimeInventoryVerifier verifier(UpdateChannel::production, UpdateService::publicKey());
  return failureOf([&] { verifier.verify(bytes, kInstalled, UpdateService::sign(bytes)); });
}

// The defaults make a row that is good in size and digest, which leaves the path as the thing
// under test. The digest is in lower case because an inventory, unlike a release manifest, refuses
// capitals.
Json row(const std::string& path, Json size = 10, Json digest = std::string(64, 'a')) {
  return {{"path", path}, {"size_bytes", size}, {"sha256", digest}};
}

// Each refusal varies one argument while the inventory stays good. The last verify call has a
// valid signature but expects 0.4.8+45, so a genuine inventory of another version is still
// refused.
TEST(RuntimeInventory, AcceptsTheSignedRuntimeOfTheExpectedVersion) {
  EXPECT_EQ(verifyFailure(goodInventory()), "(passed)");
  const std::string bytes = jsonText(goodInventory());
  RuntimeInventoryVerifier verifier(UpdateChannel::production, UpdateService::publicKey());
  EXPECT_EQ(failureOf([&] { verifier.verify(bytes, kInstalled, UpdateService::signWithForeignKey(bytes)); }),
            "Bad state: Runtime inventory signature rejected.");
  EXPECT_EQ(failureOf([&] { verifier.verify(bytes, kInstalled, std::string(63, 's')); }),
            "Bad state: Invalid signed inventory size.");
  EXPECT_EQ(
      failureOf([&] { verifier.verify(bytes, ApplicationVersion::parse("0.4.8+45"), UpdateService::sign(bytes)); }),
      "Bad state: Runtime inventory identity differs.");
  EXPECT_EQ(failureOf([] { RuntimeInventoryVerifier(UpdateChannel::production, std::string(32, '\0')); }),
            "Bad state: Invalid inventory publisher key.");
}

// Each case changes one thing of a good inventory; the first failed rule speaks.
TEST(RuntimeInventory, RefusesWithTheFirstFailedRule) {
  // Some rows show where a rule ends. Data/App.so counts as a duplicate because paths are compared
  // without regard to case. A size of 0 is allowed for an ordinary file but not for a required
  // one, and a negative size never. A second runner name beside the first gives "Multiple", the
  // wrong one alone gives "differs".
  struct Case {
    const char* label;
    std::function<void(Json&)> change;
    const char* failure;
  } cases[] = {
      {"seventh key", [](Json& i) { i["extra"] = 1; }, "Bad state: Runtime inventory identity differs."},
      {"no platform", [](Json& i) { i.erase("platform"); }, "Bad state: Runtime inventory identity differs."},
      {"schema 1.0", [](Json& i) { i["schema"] = 1.0; }, "Bad state: Runtime inventory identity differs."},
      {"no rows", [](Json& i) { i["files"] = Json::array(); }, "Bad state: Invalid runtime inventory rows."},
      {"10001 rows",
       [](Json& i) {
         // Adds 9996 rows to the five already there, which makes 10001, one more than the limit
         // the label names.
         for (int n = 0; n < 10001 - 5; ++n) i["files"].push_back(row("data/engine_assets/f" + std::to_string(n)));
       },
       "Bad state: Invalid runtime inventory rows."},
      {"fourth key", [](Json& i) { i["files"][0]["mode"] = 1; }, "Bad state: Invalid runtime inventory entry."},
      {"text size", [](Json& i) { i["files"][0]["size_bytes"] = "10"; }, "Bad state: Invalid runtime inventory entry."},
      {"negative size", [](Json& i) { i["files"][0]["size_bytes"] = -1; }, "Bad state: Invalid runtime file size."},
      {"upper digest", [](Json& i) { i["files"][0]["sha256"] = std::string(64, 'A'); },
       "Bad state: Invalid runtime file digest."},
      {"case duplicate", [](Json& i) { i["files"].push_back(row("Data/App.so")); },
       "Bad state: Duplicate runtime path."},
      {"backslash", [](Json& i) { i["files"].push_back(row("data\\engine_assets\\x.bin")); },
       "Bad state: Runtime inventory paths differ."},
      {"over 4 GiB",
       [](Json& i) {
         // Together the two rows come to 4294967296 - 31 bytes, just under 4 GiB. The rows already
         // in the inventory carry the total over the limit, so the sum must run over the whole
         // list.
         i["files"].push_back(row("data/engine_assets/a.bin", 2147483648LL));
         i["files"].push_back(row("data/engine_assets/b.bin", 2147483648LL - 32 + 1));
       },
       "Bad state: Runtime inventory exceeds size limit."},
      {"empty required", [](Json& i) { i["files"][2]["size_bytes"] = 0; }, "Bad state: Required runtime file missing."},
      {"empty other", [](Json& i) { i["files"].push_back(row("data/engine_assets/empty.bin", 0)); }, "(passed)"},
      {"photos", [](Json& i) { i["files"].push_back(row("photos/a.jpg")); },
       "Bad state: Replacement path is not an approved runtime file."},
      {"library", [](Json& i) { i["files"].push_back(row("library/x")); },
       "Bad state: Replacement path is not an approved runtime file."},
      {"database", [](Json& i) { i["files"].push_back(row("cache.db")); },
       "Bad state: Replacement path is not an approved runtime file."},
      {"unknown", [](Json& i) { i["files"].push_back(row("readme.txt")); },
       "Bad state: Replacement path is not an approved runtime file."},
      {"updater", [](Json& i) { i["files"].push_back(row("hvlupdater.exe")); },
       "Bad state: Replacement path is not an approved runtime file."},
      {"file and folder",
       [](Json& i) {
         // The same name cannot be a file and the folder of another file, although each path is
         // acceptable by itself.
         i["files"].push_back(row("data/engine_assets/fonts"));
         i["files"].push_back(row("data/engine_assets/fonts/a.otf"));
       },
       "Bad state: Windows replacement file-directory conflict."},
      {"two identities", [](Json& i) { i["files"].push_back(row("hortavel")); },
       "Bad state: Multiple application executable identities."},
      {"other identity", [](Json& i) { i["files"][0]["path"] = "hortavel"; },
       "Bad state: Application executable identity differs."},
      // This platform's runner is the one file `halvenor`; the Windows name is no runtime file here.
      {"runner by its Windows name", [](Json& i) { i["files"][0]["path"] = "halvenor.exe"; },
       "Bad state: Replacement path is not an approved runtime file."},
      {"Windows name beside the runner", [](Json& i) { i["files"].push_back(row("halvenor.exe")); },
       "Bad state: Replacement path is not an approved runtime file."},
  };
  for (const Case& c : cases) {
    // A fresh inventory per case, so changes do not add up.
    Json inventory = goodInventory();
    c.change(inventory);
    EXPECT_EQ(verifyFailure(inventory), c.failure) << c.label;
  }
}

TEST(UpdateBoundary, ReadsPathsByTheWindowsRules) {
  // A device name is refused with any ending, so nul.txt and com1.dll fail, while nullable merely
  // begins like one and passes. A trailing dot or space, an empty part and ".." are faults of a
  // component; a leading separator or a drive colon is a fault of the whole path and has its own
  // message. Backslashes and capitals are accepted here, whereas an inventory refuses the
  // backslash.
  struct Case {
    const char* path;
    const char* failure;
  } cases[] = {
      {"nul", "FormatException: Unsafe Windows update path component."},
      {"nul.txt", "FormatException: Unsafe Windows update path component."},
      {"com1.dll", "FormatException: Unsafe Windows update path component."},
      {"a.", "FormatException: Unsafe Windows update path component."},
      {"a ", "FormatException: Unsafe Windows update path component."},
      {"a//b", "FormatException: Unsafe Windows update path component."},
      {"data/../app.so", "FormatException: Unsafe Windows update path component."},
      {"\\data\\app.so", "FormatException: Invalid Windows update path."},
      {"/data/app.so", "FormatException: Invalid Windows update path."},
      {"c:data", "FormatException: Invalid Windows update path."},
      {"nullable", "(passed)"},
      {"Data\\App.so", "(passed)"},
  };
  for (const Case& c : cases) EXPECT_EQ(failureOf([&] { UpdateBoundary::_components(c.path); }), c.failure) << c.path;
  EXPECT_EQ(UpdateBoundary::classify("Data\\App.so"), UpdatePathKind::runtime);
  EXPECT_EQ(UpdateBoundary::classify("halvenor"), UpdatePathKind::runtime);
  EXPECT_EQ(UpdateBoundary::classify("halvenor.exe"), UpdatePathKind::unknown);
  // A protected folder counts at any depth and in any case, not just at the front of the path.
  EXPECT_EQ(UpdateBoundary::classify("x/HalvenorData/y"), UpdatePathKind::protectedData);
  // The folder data/engine_assets normally holds runtime files, so this shows that the protection
  // of database files, including their -wal companions, takes precedence over the folder.
  EXPECT_EQ(UpdateBoundary::classify("data/engine_assets/plants.sqlite-wal"), UpdatePathKind::protectedData);
  EXPECT_EQ(UpdateBoundary::classify("updater/hvl-productionupdatehandoff.exe"), UpdatePathKind::runtime);
  EXPECT_EQ(UpdateBoundary::classify("data/other/x"), UpdatePathKind::unknown);
}

// Both inventories must first pass the verifier, so the refusals here concern the pair and not
// either one alone. An incoming version equal to the previous one is not eligible; it has to be
// newer.
TEST(VerifiedRuntimeTransition, NeedsANewerIncomingRuntimeOfTheSamePublisher) {
  RuntimeInventoryVerifier verifier(UpdateChannel::production, UpdateService::publicKey());
  // Uses one version for both the text and the expectation, so the identity check holds for
  // whichever version is asked for.
  auto verified = [&](const char* version) {
    const std::string bytes = UpdateService::inventoryText(version, UpdateService::requiredRuntime());
    return verifier.verify(bytes, ApplicationVersion::parse(version), UpdateService::sign(bytes));
  };
  auto previous = verified("0.4.8+46");
  EXPECT_EQ(failureOf([&] { VerifiedRuntimeTransition::create(verified("0.4.8+46"), previous); }),
            "Bad state: Ineligible runtime transition.");
  auto incoming = verified("0.4.9+47");
  // The result is a plain value that can still be changed after verification. One flipped bit
  // makes the two publishers differ while 0.4.9+47 remains newer, so the comparison of keys is
  // what refuses.
  incoming.publicKey[0] ^= 1;
  EXPECT_EQ(failureOf([&] { VerifiedRuntimeTransition::create(incoming, previous); }),
            "Bad state: Publisher trust differs.");
  EXPECT_EQ(failureOf([&] { VerifiedRuntimeTransition::create(verified("0.4.9+47"), previous); }), "(passed)");
}

}  // namespace
}  // namespace hvl

/*
 * Tests how an outbox is tied to a generation swap and closed after it, and how the library on
 * disk is read back as a snapshot. The order under test is bind, activate, finalize: binding
 * stores one row that describes the intended swap, activation replaces the library, and
 * finalization checks the disk against the row before it moves the outbox to the new cursor. The
 * refusal tests break one thing at a time and compare the outbox rows before and after, so a
 * refusal that wrote something is caught. The last tests edit a closed library, or copies of one,
 * and check what readActualSnapshot accepts.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/base/encoding.h"
#include "app/base/errors.h"
#include "app/base/json.h"
#include "app/base/sha256.h"
#include "app/publication/archived_publication.h"
#include "app/publication/batch_builder.h"
#include "app/publication/folder_guard.h"
#include "app/publication/outbox_finalization.h"
#include "app/publication/outbox_schema.h"
#include "app/sync/generation_activation.h"
#include "app/sync/generation_swap.h"
#include "tests/publication/finalization_fixture.h"
#include "tests/publication/publication_fixture.h"
#include "tests/support/failures.h"
#include "tests/support/library_fixture.h"

namespace hvl {
namespace {

namespace fs = std::filesystem;
using Finalization = OutboxFinalization;
using test::failureOf;
using test::FinalizationScene;

// Keeps the order in which the object yields its members, so comparing with a vector checks the
// order as well as the names.
std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// Every entry below a folder with its size and digest.
std::string listing(const fs::path& root) {
  std::string text;
  // The map sorts by relative path, which makes two listings comparable whatever order the
  // directory iterator uses. Equal listings mean equal names, kinds and file contents; times and
  // permissions do not enter.
  std::map<std::string, std::string> lines;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // symlink_status does not follow links, so a link shows up as "other" and cannot pass for the
    // file it points to.
    const auto status = it->symlink_status();
    const std::string name = fs::relative(it->path(), root).string();
    if (fs::is_directory(status))
      lines[name] = "dir";
    else if (fs::is_regular_file(status))
      lines[name] = sha256Hex(test::readFile(it->path()));
    else
      lines[name] = "other";
  }
  for (const auto& [name, line] : lines) text += name + " " + line + "\n";
  return text;
}

// Compares the stored row with the inputs it was made from, one member at a time, and then
// calculates the digest independently. A member that is added, dropped or moved breaks the list of
// keys first.
TEST(OutboxFinalization, BindingRecordsTheActivationMemberByMember) {
  FinalizationScene scene;
  const test::FinalizationInputs& in = scene.in;
  const std::string digest = scene.bind();

  const std::string text = in.bindingText();
  const Json binding = parseJson(text);
  EXPECT_EQ(text, jsonText(binding));  // the plain text, in member order
  EXPECT_EQ(
      keysOf(binding),
      (std::vector<std::string>{"format", "production_authorized", "batch_sha256", "application_root", "candidate_root",
                                "source_sha256", "candidate_sha256", "logical_sha256", "receipt_sha256", "feed_sha256",
                                "feed_pages", "snapshot", "watermark", "binding_sha256"}));
  EXPECT_EQ(binding["format"], "tvn-x18b6-application-activation-v1");
  EXPECT_EQ(binding["production_authorized"], false);
  EXPECT_EQ(binding["batch_sha256"], in.batch);
  EXPECT_EQ(binding["application_root"], in.library().string());
  EXPECT_EQ(binding["candidate_root"], in.candidateDir.string());
  EXPECT_EQ(binding["source_sha256"], in.sourceSha256);
  EXPECT_EQ(binding["candidate_sha256"], in.candidateSha256);
  EXPECT_EQ(binding["logical_sha256"], FinalizationScene::fileBacked(in.snapshot));
  EXPECT_EQ(binding["receipt_sha256"], in.receipt);
  EXPECT_EQ(binding["feed_sha256"], in.feed());
  EXPECT_EQ(binding["feed_pages"], Json(in.pages));
  EXPECT_EQ(binding["snapshot"], in.snapshot);
  EXPECT_EQ(binding["watermark"], in.watermark);
  EXPECT_EQ(binding["binding_sha256"], digest);
  // A digest cannot cover itself, so binding_sha256 is taken out before the rest is hashed in its
  // canonical storage form. The result must equal both the stored member and the value that bind
  // returned.
  Json unsigned_ = binding;
  unsigned_.erase("binding_sha256");
  EXPECT_EQ(digest, sha256Hex(canonicalText(unsigned_, CanonicalForm::storage)));

  SQLite::Database db(in.store().string(), SQLite::OPEN_READONLY);
  // SQLite keeps the text of the CREATE statement, so this compares the schema itself. CHECK(id=1)
  // on the primary key limits the table to a single row.
  EXPECT_EQ(db.execAndGet("SELECT sql FROM sqlite_master WHERE name='x18b6_activation'").getString(),
            "CREATE TABLE x18b6_activation(id INTEGER PRIMARY KEY CHECK(id=1),binding TEXT NOT NULL)");
  EXPECT_EQ(db.execAndGet("SELECT id FROM x18b6_activation").getInt64(), 1);
  // The snapshot the outbox is to hold once its batch is applied.
  EXPECT_EQ(Finalization::pendingApplicationSnapshot(in.outbox()), in.snapshot);
}

// Only a file-backed batch is applied through a generation swap.
TEST(OutboxFinalization, TheTargetSnapshotIsOnlyGivenForAFileBackedBatch) {
  // Builds by hand an outbox whose photograph travels inside the pending row, the form this
  // operation has to turn down.
  test::PublicationFixture fx;
  const std::string fruit = test::PublicationFixture::patterned(500, 5);
  Json result = fx.baseline;
  result["photos"].push_back(test::PublicationFixture::newPhoto("aster-fruit", "aster", "fruit", fruit));
  Json values = Json::array();
  // Going through unsigned char keeps each value between 0 and 255; with a signed char the byte
  // 0xFF would become -1.
  for (unsigned char c : fruit) values.push_back(int(c));
  const std::string fingerprint = PublicationSnapshot::snapshotFingerprint(fx.baseline);
  const PublicationBatch batch =
      BatchBuilder::prepare(fingerprint, Json{{sha256Hex(fruit), values}}, fx.baseline, 2, result);
  const OutboxStore inline_ = fx.newOutbox("inline");
  {
    // Only the state and pending tables are created, so this outbox has none of the tables of a
    // file-backed one. The connection closes with the block, before the store is read again.
    SQLite::Database db((inline_.folder() / "client.sqlite").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(std::string(outbox_sql::kStateTable) + ";" + outbox_sql::kPendingTable);
    // The row repeats the 2, the baseline and the fingerprint that the batch was prepared with, so
    // state and batch agree.
    SQLite::Statement state(db, "INSERT INTO state VALUES(1,2,?,?)");
    state.bind(1, jsonText(fx.baseline));
    state.bind(2, fingerprint);
    state.exec();
    SQLite::Statement pending(db, "INSERT INTO pending VALUES(1,?,?,?,?)");
    pending.bind(1, batch.batchSha256());
    pending.bind(2, batch.payload());
    pending.bind(3, jsonText(result));
    // The same bytes that prepare received as an array of numbers are stored as base64 here, again
    // under their digest.
    pending.bind(4, jsonText(Json{{sha256Hex(fruit), base64Encode(fruit)}}));
    pending.exec();
  }
  // Shows that the rows made by hand read back as a proper pending batch. The refusal below is
  // then about the kind of batch and not about a malformed outbox.
  ASSERT_EQ(inline_.pendingBatch().batchSha256(), batch.batchSha256());
  EXPECT_EQ(failureOf([&] { Finalization::pendingApplicationSnapshot(inline_); }),
            "FormatException: File-backed publication required");
  // An outbox without a pending batch fails earlier and with its own message, so the two
  // situations can be told apart.
  EXPECT_EQ(failureOf([&] { Finalization::pendingApplicationSnapshot(fx.initializedOutbox("empty")); }),
            "FormatException: No unique pending publication");
}

// The arguments of one binding, in the order the operation takes them.
struct BindArgs {
  fs::path library;
  std::string feed;
  std::string candidateSha256;
  fs::path candidate;
  std::vector<Json> pages;
  Json snapshot;
  std::string sourceSha256;
  int64_t watermark;
};

// Each row starts from arguments that would bind and changes one of them. The outcome names the
// check that must stop it, and the outbox rows must stay as they were.
TEST(OutboxFinalization, BindingRefusesWhatItCannotProveAndWritesNothing) {
  FinalizationScene scene;
  const test::FinalizationInputs& in = scene.in;
  // Serves two rows: its marker is right but it has no folder named candidate, only one with
  // another name. One row asks for the missing folder, the other offers the wrongly named one.
  const fs::path other = in.workspace / "TVN_X14_other";
  fs::create_directories(other / "not-candidate");
  test::writeFile(other / "X14_CANDIDATE_ONLY.txt", "TVN_X14_APPLICATION_CANDIDATE_ONLY_V1");
  const fs::path linked = in.workspace / "TVN_X14_linked";
  fs::create_directory(linked);
  test::writeFile(linked / "X14_CANDIDATE_ONLY.txt", "TVN_X14_APPLICATION_CANDIDATE_ONLY_V1");
  // The link leads to the real candidate and its parent has the marker, so being a link is the
  // only thing wrong with it.
  fs::create_directory_symlink(in.candidateDir, linked / "candidate");
  // The reverse of the folder above: the candidate directory exists and the marker beside it does
  // not.
  const fs::path unmarked = in.workspace / "TVN_X14_unmarked";
  fs::create_directories(unmarked / "candidate");

  struct Case {
    std::string label;
    std::function<void(BindArgs&)> change;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"library is a candidate folder", [&](BindArgs& a) { a.library = in.candidateDir.parent_path(); },
       "FormatException: Production publication workspace differs"},
      {"candidate inside the library", [&](BindArgs& a) { a.candidate = in.library() / "photos"; },
       "FormatException: Production publication workspace differs"},
      {"candidate folder without its marker", [&](BindArgs& a) { a.candidate = unmarked / "candidate"; },
       "FormatException: Missing or linked file"},
      {"candidate missing", [&](BindArgs& a) { a.candidate = other / "candidate"; },
       "FormatException: Missing or linked directory"},
      {"candidate is a link", [&](BindArgs& a) { a.candidate = linked / "candidate"; },
       "FormatException: Missing or linked directory"},
      {"candidate not named candidate", [&](BindArgs& a) { a.candidate = other / "not-candidate"; },
       "FormatException: Invalid application activation inputs"},
      {"source fingerprint in capitals",
       [&](BindArgs& a) {
         // The same digest in value, written in capitals; it is refused as invalid input and not
         // converted to lower case.
         for (auto& c : a.sourceSha256) c = char(std::toupper(c));
       },
       "FormatException: Invalid application activation inputs"},
      {"candidate fingerprint missing", [&](BindArgs& a) { a.candidateSha256.clear(); },
       "FormatException: Invalid application activation inputs"},
      {"snapshot without the published rename",
       [&](BindArgs& a) {
         // Only the plant whose rename is in the batch gets another common name, so the snapshot
         // claims a state in which the publication had no effect.
         for (auto& plant : a.snapshot["plants"])
           if (plant["id"] == scene.plants[0].id) plant["plant"]["common"] = "The name before";
       },
       "FormatException: Published plant content differs: common"},
      {"feed other than the approved one", [&](BindArgs& a) { a.feed = std::string(64, 'f'); },
       "FormatException: Approved change-feed identity differs"},
      {"watermark past the feed", [&](BindArgs& a) { a.watermark += 1; },
       "FormatException: Change-feed page identity differs"},
  };
  const std::string before = scene.rows();
  for (const Case& row : cases) {
    SCOPED_TRACE(row.label);
    // Made anew for each row, so changes do not add up. The values must follow the member order of
    // BindArgs: several neighbours have the same type, and the compiler would not notice two
    // strings that changed places.
    BindArgs a{in.library(), in.feed(),   in.candidateSha256, in.candidateDir,
               in.pages,     in.snapshot, in.sourceSha256,    in.watermark};
    row.change(a);
    EXPECT_EQ(failureOf([&] {
                Finalization::bindApplicationActivation(in.outbox(), a.library, a.feed, a.candidateSha256, a.candidate,
                                                        a.pages, a.snapshot, a.sourceSha256, a.watermark);
              }),
              row.outcome);
    EXPECT_EQ(scene.rows(), before);
  }
}

// A second binding replaces the first only while its swap never began.
TEST(OutboxFinalization, RebindingReplacesOnlyABindingWhoseSwapNeverStarted) {
  // meanwhile runs between two calls of bind with the same scene. replaced tells whether the
  // second call may overwrite the row or has to leave it for recovery.
  struct Case {
    std::string label;
    std::function<void(FinalizationScene&)> meanwhile;
    bool replaced;
  };
  const std::vector<Case> cases = {
      {"row of an abandoned attempt",
       [](FinalizationScene& s) {
         // Only the candidate path is different, and the old digest is left in place. The source
         // still equals the library and no transaction root exists, so no swap can have begun from
         // this row.
         Json stale = parseJson(s.in.bindingText());
         stale["candidate_root"] = (s.in.workspace / "TVN_X14_earlier" / "candidate").string();
         s.in.setBindingText(jsonText(stale));
       },
       true},
      {"row of another source generation",
       [](FinalizationScene& s) {
         Json stale = parseJson(s.in.bindingText());
         // The row now names a source generation that is not the present library. That could be
         // the trace of a swap, so it is kept.
         stale["source_sha256"] = std::string(64, '5');
         s.in.setBindingText(jsonText(stale));
       },
       false},
      {"row that is no JSON", [](FinalizationScene& s) { s.in.setBindingText("{\"source_sha256\":"); }, false},
      {"library changed since",
       [](FinalizationScene& s) {
         // Saving a plant changes the library after it was bound. The row itself is intact, yet
         // its source fingerprint no longer describes what is on disk.
         Plant plant = s.plants[1];
         plant.common = "Changed after the binding";
         s.storage().save(plant, "update");
       },
       false},
      {"a transaction root appeared", [](FinalizationScene& s) { fs::create_directory(s.transactionRoot()); }, false},
      {"the swap ran", [](FinalizationScene& s) { s.activate(); }, false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.label);
    FinalizationScene scene;
    const std::string digest = scene.bind();
    const std::string fresh = scene.in.bindingText();
    // Runs after digest and text were noted and before the rows are captured, so the comparison
    // below covers only what the second bind does.
    row.meanwhile(scene);
    const std::string before = scene.rows();
    if (row.replaced) {
      // The same inputs give the same digest and the same text, so the binding contains nothing
      // that varies between calls, such as a time or a random value. The row is replaced and not
      // added to, which the count of 1 confirms.
      EXPECT_EQ(scene.bind(), digest);
      EXPECT_EQ(scene.in.bindingText(), fresh);
      EXPECT_EQ(scene.in.count("x18b6_activation"), 1);
    } else {
      EXPECT_EQ(failureOf([&] { scene.bind(); }), "FormatException: Existing application activation must be recovered");
      EXPECT_EQ(scene.rows(), before);
    }
  }
}

// Any change to the stored binding is found through its digest, before
// anything else is read.
TEST(OutboxFinalization, AStoredBindingIsTrustedOnlyThroughItsDigest) {
  FinalizationScene scene;
  const test::FinalizationInputs& in = scene.in;
  // The scene has a pending publication but no binding yet, so finalization fails on the missing
  // activation row and the digest given does not matter.
  EXPECT_EQ(failureOf([&] { Finalization::finalizeActivatedApplication(in.outbox(), std::string(64, '0')); }),
            "FormatException: No unique pending application activation");
  const std::string digest = scene.bind();
  const std::string stored = in.bindingText();
  const Json binding = parseJson(stored);

  // Changes a value but keeps its type, so the digest has to find the change and not a type check:
  // a string grows by "0", a boolean flips, a whole number rises by 1 and an array gains an empty
  // object.
  auto altered = [](const Json& value) -> Json {
    if (value.is_string()) return value.get<std::string>() + "0";
    if (value.is_boolean()) return !value.get<bool>();
    if (value.is_number_integer()) return value.get<int64_t>() + 1;
    if (value.is_array()) {
      Json copy = value;
      copy.push_back(Json::object());
      return copy;
    }
    Json copy = value;
    // What is left at this point is an object, and snapshot is the only member of the binding that
    // is one. It loses its first plant.
    copy["plants"].erase(0);
    return copy;
  };
  // Signs the changed binding again with a digest that fits it. Removing the member and adding it
  // back also puts it at the end, where the real binding has it.
  auto signedWith = [](Json value) {
    value.erase("binding_sha256");
    value["binding_sha256"] = sha256Hex(outbox_sql::_compactJson(value));
    return value;
  };
  std::vector<std::pair<std::string, std::string>> cases;  // label, stored text
  // Goes through the members of the real binding, binding_sha256 included, so a member added later
  // is covered without a change here.
  for (const auto& item : binding.items()) {
    Json copy = binding;
    copy[item.key()] = altered(item.value());
    cases.emplace_back(item.key() + " altered", jsonText(copy));
  }
  // These rows have a correct digest of their own, so their members must be checked by value. A
  // digest argument that differs from an intact row gives another message, "Publication activation
  // is not approved", which shows that these checks come before that comparison.
  for (const char* key : {"format", "production_authorized", "batch_sha256"}) {
    Json copy = binding;
    copy[key] = altered(copy[key]);
    cases.emplace_back(std::string(key) + " altered and signed again", jsonText(signedWith(copy)));
  }
  Json upper = binding;
  std::string digestUpper = digest;
  // Capitals have the same hexadecimal value, but the digest is compared as text and must be in
  // lower case.
  for (auto& c : digestUpper) c = char(std::toupper(c));
  upper["binding_sha256"] = digestUpper;
  cases.emplace_back("digest in capitals", jsonText(upper));

  const std::string before = scene.rows();
  for (const auto& [label, text] : cases) {
    SCOPED_TRACE(label);
    in.setBindingText(text);
    EXPECT_EQ(failureOf([&] { Finalization::finalizeActivatedApplication(in.outbox(), digest); }),
              "FormatException: Application activation binding differs");
  }
  // Text that parses but is no object is stopped by the JSON reader, before there are members to
  // compare.
  in.setBindingText("[]");
  EXPECT_EQ(failureOf([&] { Finalization::finalizeActivatedApplication(in.outbox(), digest); }),
            "FormatException: Invalid JSON object");
  // With the genuine text back in place the rows must equal those from before the loop, which
  // proves that none of the refused calls wrote elsewhere in the outbox.
  in.setBindingText(stored);
  EXPECT_EQ(scene.rows(), before);
  {
    SQLite::Database db(in.store().string(), SQLite::OPEN_READWRITE);
    // Removing the row leads to the same answer as never having bound: a digest known to the
    // caller does not replace the stored binding.
    db.exec("DELETE FROM x18b6_activation");
  }
  EXPECT_EQ(failureOf([&] { Finalization::finalizeActivatedApplication(in.outbox(), digest); }),
            "FormatException: No unique pending application activation");
}

// The successful path from end to end: what the outbox holds afterwards, what it no longer holds,
// and that library and transaction root were only read.
TEST(OutboxFinalization, FinalizationMovesTheOutboxInOneTransaction) {
  FinalizationScene scene;
  const test::FinalizationInputs& in = scene.in;
  const std::string digest = scene.bind();
  const Json binding = parseJson(in.bindingText());
  // Has to be read before finalization, which empties archived_publication. The acknowledgment
  // must later contain exactly these receipts.
  const Json receipts = ArchivedPublication::archivedReceipts(in.outbox());
  ASSERT_EQ(receipts.size(), 3u);
  scene.activate();
  // Taken after the swap, so the later comparison measures finalization alone and not the change
  // made by the activation.
  const std::string libraryBefore = listing(in.library());
  const std::string rootBefore = listing(in.transactionRoot());

  EXPECT_EQ(Finalization::finalizeActivatedApplication(in.outbox(), digest), in.watermark);

  const OutboxStore outbox = in.outbox();
  EXPECT_EQ(outbox.clientCursor(), in.watermark);
  // The fingerprint is the file-backed one of the bound snapshot, the same form the binding stores
  // as logical_sha256.
  EXPECT_EQ(outbox.clientFingerprint(), FinalizationScene::fileBacked(in.snapshot));
  EXPECT_FALSE(outbox.hasPending());
  {
    SQLite::Database db(in.store().string(), SQLite::OPEN_READONLY);
    // The stored snapshot is compared with one read from the live library, which ties the outbox
    // to the disk and not merely to the test's own input.
    EXPECT_EQ(parseJson(db.execAndGet("SELECT snapshot FROM state WHERE id=1").getString()),
              readActualSnapshot(in.library()));
    SQLite::Statement ack(db, "SELECT batch_sha256,receipt FROM acknowledgments");
    ASSERT_TRUE(ack.executeStep());
    EXPECT_EQ(ack.getColumn(0).getString(), in.batch);
    const Json receipt = parseJson(ack.getColumn(1).getString());
    // A second step that finds nothing proves that the batch was acknowledged exactly once.
    EXPECT_FALSE(ack.executeStep());
    EXPECT_EQ(keysOf(receipt), (std::vector<std::string>{"format", "production_authorized", "accepted_cursor",
                                                         "activation_binding", "operation_receipts"}));
    EXPECT_EQ(receipt["format"], "tvn-x18b6-finalization-v1");
    EXPECT_EQ(receipt["production_authorized"], false);
    EXPECT_EQ(receipt["accepted_cursor"], in.watermark);
    // The whole binding is kept in the receipt, because its own table is empty afterwards and this
    // is where the activation remains on record.
    EXPECT_EQ(receipt["activation_binding"], binding);
    EXPECT_EQ(receipt["operation_receipts"], receipts);
    EXPECT_EQ(db.execAndGet("SELECT media_root FROM x18_file_backed WHERE id=1").getString(), "");
  }
  // All that belonged to the pending batch is gone, so the outbox can take another batch.
  for (const char* table : {"archived_publication", "pending", "x18b6_activation", "x18_chunk_binding", "x18_chunks"})
    EXPECT_EQ(in.count(table), 0) << table;
  // The library and its transaction root are left to the caller.
  EXPECT_EQ(listing(in.library()), libraryBefore);
  EXPECT_EQ(listing(in.transactionRoot()), rootBefore);

  EXPECT_EQ(failureOf([&] { Finalization::pendingApplicationSnapshot(outbox); }),
            "FormatException: No unique pending publication");
  // Finalization cannot be repeated. The pending batch is looked for first, so the second call
  // reports that and not the missing binding.
  EXPECT_EQ(failureOf([&] { Finalization::finalizeActivatedApplication(outbox, digest); }),
            "FormatException: No unique pending publication");
}

// Each way the disk can fail to show the bound activation, with the outbox
// left exactly as it was.
TEST(OutboxFinalization, FinalizationRefusesWhatTheDiskDoesNotShow) {
  struct Case {
    std::string label;
    // Returns the digest and does not store it in the scene, so a row can hand finalization one
    // that differs from what was bound.
    std::function<std::string(FinalizationScene&)> arrange;  // gives the digest to finalize with
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"another digest",
       [](FinalizationScene& s) {
         std::string digest = s.bind();
         s.activate();
         // Changes one character to another valid hexadecimal digit: a leading 'a' becomes 'b',
         // anything else becomes 'a'. The digest stays well formed and is guaranteed to differ.
         digest[0] = digest[0] == 'a' ? 'b' : 'a';
         return digest;
       },
       "FormatException: Publication activation is not approved"},
      {"no activation", [](FinalizationScene& s) { return s.bind(); },
       "FormatException: Committed application generation not established"},
      {"a transaction root without a swap",
       [](FinalizationScene& s) {
         const std::string digest = s.bind();
         // A root with its marker file exists, but no swap was carried out in it. Its presence
         // alone must not count as a commit.
         fs::create_directory(s.transactionRoot());
         test::writeFile(s.transactionRoot() / "R19_DISPOSABLE_ONLY.txt", "TVN_R19_SYNTHETIC_ATOMIC_SWAP_ONLY_V1");
         return digest;
       },
       "FormatException: Committed application generation not established"},
      {"completed evidence of another manifest",
       [](FinalizationScene& s) {
         const std::string digest = s.bind();
         s.activate();
         const fs::path completed = s.transactionRoot() / "X17D_Completed.json";
         fs::remove(completed);
         // The evidence is well formed and has the right candidate and source; only the digest in
         // the middle, 64 times '7', belongs to another manifest.
         test::writeFile(completed, GenerationActivation::evidenceText(s.in.candidateSha256, std::string(64, '7'),
                                                                       s.in.sourceSha256));
         return digest;
       },
       "FormatException: Completed application activation differs"},
      {"completed evidence missing",
       [](FinalizationScene& s) {
         const std::string digest = s.bind();
         s.activate();
         // Puts the evidence back under its pending name: the library was swapped, but completion
         // is not on record, so the completed file is missing.
         fs::rename(s.transactionRoot() / "X17D_Completed.json", s.transactionRoot() / "X17D_Pending.json");
         return digest;
       },
       "FormatException: Missing or linked file"},
      {"a candidate that does not hold the bound snapshot",
       [](FinalizationScene& s) {
         {
           // Edits the candidate before it is bound. The connection closes with the block, before
           // the file is fingerprinted.
           SQLite::Database db((s.in.candidateDir / "plants.sqlite").string(), SQLite::OPEN_READWRITE);
           SQLite::Statement rename(db, "UPDATE plants SET common='Not what the server holds' WHERE id=?");
           rename.bind(1, s.plants[1].id);
           rename.exec();
         }
         // The order matters: the revision is set after the edit, and the fingerprint is taken
         // after both. Revision evidence and candidate fingerprint then agree with the edited
         // files, and only the comparison with the bound snapshot can find the difference.
         FinalizationScene::setRevisions(s.in.candidateDir, {{s.plants[1].id, 1}});
         s.in.candidateSha256 = GenerationActivation::generationFingerprint(s.in.candidateDir);
         const std::string digest = s.bind();
         s.activate();
         return digest;
       },
       "FormatException: Committed application records differ"},
      {"a candidate at another cursor",
       [](FinalizationScene& s) {
         // The candidate's cursor is one past the watermark, and activate is given the same number
         // so that the swap itself succeeds. The binding still holds the real watermark, and
         // finalization must notice the gap.
         FinalizationScene::setSyncState(s.in.candidateDir, s.in.watermark + 1, s.in.receipt);
         s.in.candidateSha256 = GenerationActivation::generationFingerprint(s.in.candidateDir);
         const std::string digest = s.bind();
         s.activate(s.in.watermark + 1);
         return digest;
       },
       "FormatException: Committed application cursor differs"},
      {"the batch already acknowledged",
       [](FinalizationScene& s) {
         const std::string digest = s.bind();
         s.activate();
         SQLite::Database db(s.in.store().string(), SQLite::OPEN_READWRITE);
         // An acknowledgment of the same batch is already there, so finalization gets as far as
         // writing before SQLite refuses the duplicate. The rows compared afterwards show that
         // whatever had been written was rolled back.
         SQLite::Statement ack(db, "INSERT INTO acknowledgments VALUES(?,'{}')");
         ack.bind(1, s.in.batch);
         ack.exec();
         return digest;
       },
       "Error: UNIQUE constraint failed: acknowledgments.batch_sha256"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.label);
    FinalizationScene scene;
    const std::string digest = row.arrange(scene);
    // Captured after arrange, so the changes a row makes on purpose are part of the expected
    // state.
    const std::string before = scene.rows();
    const std::string library = listing(scene.library());
    EXPECT_EQ(failureOf([&] { Finalization::finalizeActivatedApplication(scene.outbox(), digest); }), row.outcome);
    EXPECT_EQ(scene.rows(), before);
    EXPECT_EQ(listing(scene.library()), library);
  }
}

// A small library read as it stands: one live entry with a photograph, a
// published tombstone and an unpublished one, each with a photograph row.
class ActualSnapshotTest : public ::testing::Test {
 public:
  test::LibraryFixture lib;
  platform::TemporaryFolderScope scope{lib.workspace()};
  Plant live, published, unpublished;
  // A placeholder, as Photo is built from values here; SetUp replaces it with the record that
  // addPhoto returns.
  Photo leaf{"p", "p", "leaf", "p.png", 0};
  // The added text makes these bytes, and so their digest, differ from those of the two flower
  // photographs.
  std::string leafBytes = test::tinyPng() + "leaf";

  void SetUp() override {
    PlantStorage& store = lib.storage();
    // The sync tables have to exist before the server revisions can be recorded below.
    LibrarySyncRecord::initializeDisposableSyncMetadata(store);
    test::EntryGenerator generator(7);
    for (Plant* plant : {&live, &published, &unpublished}) {
      *plant = generator.next(store.deviceId());
      store.save(*plant, "create");
    }
    leaf = store.addPhoto(live, "leaf", leafBytes, "png", "E. Keeper", "own garden");
    store.addPhoto(published, "flower", test::tinyPng(), "png", "");
    store.addPhoto(unpublished, "flower", test::tinyPng() + "x", "png", "");
    // Erased only after their photographs were added, so both tombstones still have a photograph
    // row behind them.
    store.erase(published);
    store.erase(unpublished);
    // The unpublished plant is left out on purpose: having no revision is what marks it as never
    // published. The revisions are recorded after the erasures, so the evidence for the published
    // plant covers its deleted form.
    const LibrarySyncRecord::Revisions revisions{{live.id, 4}, {published.id, 2}};
    LibrarySyncRecord::recordDisposableServerRevisions(
        store, LibrarySyncRecord::revisionEvidenceFingerprint(9, revisions), 9, revisions);
    // Closed so that the tests can copy the folder and edit the database through connections of
    // their own.
    lib.storage().close();
  }
  fs::path database() const { return lib.library() / "plants.sqlite"; }
  void exec(const std::string& sql) const {
    SQLite::Database db(database().string(), SQLite::OPEN_READWRITE);
    db.exec(sql);
  }
  std::string readFailure() const {
    return failureOf([&] { readActualSnapshot(lib.library()); });
  }
};

TEST_F(ActualSnapshotTest, ReadsEachRowAsTheSnapshotHoldsIt) {
  const Json actual = readActualSnapshot(lib.library());
  ASSERT_EQ(actual["plants"].size(), 2u);
  // Indexed by id, so the test does not depend on the order in which the plants are read.
  std::map<std::string, Json> plants;
  for (const Json& record : actual["plants"]) plants[record["id"]] = record;
  ASSERT_EQ(plants.count(unpublished.id), 0u);  // never published: not part of any snapshot
  for (const auto& [plant, revision] : {std::pair{&live, 4}, std::pair{&published, 2}}) {
    SCOPED_TRACE(plant->id);
    const Json& record = plants.at(plant->id);
    EXPECT_EQ(keysOf(record), (std::vector<std::string>{"id", "revision", "deleted", "plant"}));
    EXPECT_EQ(record["revision"], revision);
    // Compares addresses: plant points at one of the two fixture members, so the expected value is
    // true for the published tombstone and false for the live entry.
    EXPECT_EQ(record["deleted"], plant == &published);
    EXPECT_EQ(canonicalText(record["plant"], CanonicalForm::storage),
              canonicalText(plant->toJson(), CanonicalForm::storage));
  }
  // Only the live entry's photograph: no snapshot holds one of a deleted entry.
  const Json expectedLeaf{
      {"id", leaf.id()},
      {"plant_id", live.id},
      {"category", "leaf"},
      {"sha256", sha256Hex(leafBytes)},
      {"bytes", int64_t(leafBytes.size())},
      {"metadata_available", true},
      {"attribution_review_required", false},
      {"metadata", {{"credit", "E. Keeper"}, {"source", "own garden"}, {"updated_at", leaf.updated_at()}}}};
  // The library has three photograph rows and the snapshot must contain one. Comparing the whole
  // array would reveal a surplus photograph as well as a wrong member.
  EXPECT_EQ(actual["photos"], Json::array({expectedLeaf}));
  // The snapshot is also accepted by the function that fingerprints snapshots, so the shape read
  // from disk is one the publication code can work with.
  EXPECT_TRUE(isDigest(PublicationSnapshot::fileBackedSnapshotFingerprint(actual)));
}

// Each fault of a generation on disk, read from a copy of the library.
TEST_F(ActualSnapshotTest, RefusesWhatTheGenerationCannotProve) {
  const std::string leafFile = leaf.file_name();
  const std::string reviewTable =
      "CREATE TABLE x21b15_local_photo_review(photo_id TEXT PRIMARY KEY, record_json TEXT NOT NULL, "
      "original_json TEXT NOT NULL, FOREIGN KEY(photo_id) REFERENCES photos(id) ON DELETE CASCADE)";
  // Opens a connection for one statement and closes it on return, so nothing is held open when the
  // copy is read.
  auto sql = [](const fs::path& folder, const std::string& statement) {
    SQLite::Database db((folder / "plants.sqlite").string(), SQLite::OPEN_READWRITE);
    db.exec(statement);
  };
  // Builds a change that renames the photograph in the database only; the file stays where it is.
  // The refusal must therefore come from the name itself. The name is copied into the returned
  // lambda, which runs long after this call.
  auto renamed = [&sql, id = leaf.id()](const std::string& name) {
    return [&sql, id, name](const fs::path& f) {
      sql(f, "UPDATE photos SET file_name='" + name + "' WHERE id='" + id + "'");
    };
  };
  struct Case {
    std::string label;
    std::function<void(const fs::path&)> change;
    std::string outcome;
  };
  // Each change is applied to a fresh copy of the library. The size row uses 50 × 1024 × 1024 + 1
  // = 52428801 bytes, one byte over 50 MiB; resize_file extends the file with zeros, so no such
  // content has to be written.
  const std::vector<Case> cases = {
      {"photograph of 0 bytes", [&](const fs::path& f) { fs::resize_file(f / "photos" / leafFile, 0); },
       "FormatException: Committed photograph size differs"},
      {"photograph over 50 MiB", [&](const fs::path& f) { fs::resize_file(f / "photos" / leafFile, 52428801); },
       "FormatException: Committed photograph size differs"},
      {"photograph missing", [&](const fs::path& f) { fs::remove(f / "photos" / leafFile); },
       "FormatException: Missing or linked file"},
      {"photograph is a link",
       [&](const fs::path& f) {
         // The bytes can still be reached through the link and would give the right digest, so it
         // is the link that is refused.
         fs::rename(f / "photos" / leafFile, f / "elsewhere.png");
         fs::create_symlink(f / "elsewhere.png", f / "photos" / leafFile);
       },
       "FormatException: Missing or linked file"},
      {"file name leaving photos/", renamed("../" + leafFile),
       "FormatException: Invalid committed photograph filename"},
      {"file name ending in a dot", renamed(leafFile + "."), "FormatException: Invalid committed photograph filename"},
      {"file name ..", renamed(".."), "FormatException: Invalid committed photograph filename"},
      {"file name with a space", renamed("a b.png"), "FormatException: Invalid committed photograph filename"},
      {"live entry without its revision row",
       [&](const fs::path& f) { sql(f, "DELETE FROM x13_server_revisions WHERE plant_id='" + live.id + "'"); },
       "FormatException: Committed plant revision evidence differs"},
      {"live entry changed after its revision",
       [&](const fs::path& f) { sql(f, "UPDATE plants SET common='Changed' WHERE id='" + live.id + "'"); },
       "FormatException: Committed plant revision evidence differs"},
      {"published tombstone changed after its revision",
       [&](const fs::path& f) { sql(f, "UPDATE plants SET latin='Changed' WHERE id='" + published.id + "'"); },
       "FormatException: Committed plant revision evidence differs"},
      {"database that is no SQLite file",
       [&](const fs::path& f) { test::writeFile(f / "plants.sqlite", std::string(4096, 'x')); },
       "FormatException: Actual application database integrity differs"},
      {"schema version 2", [&](const fs::path& f) { sql(f, "PRAGMA user_version=2"); },
       "FormatException: Actual application database integrity differs"},
      {"photograph row of no entry",
       [&](const fs::path& f) {
         // SQLite enforces foreign keys only on connections that ask for it, so the orphan row
         // goes in here and it is left to the reader to find it.
         sql(f,
             "INSERT INTO photos(id,plant_id,category,file_name,updated_at) "
             "VALUES('orphan','nobody','leaf','o.png',1)");
       },
       "FormatException: Actual application database integrity differs"},
      {"review record that is no JSON",
       [&](const fs::path& f) {
         // The fixture's library has no review table, so the rows that need one create it first.
         sql(f, reviewTable);
         sql(f, "INSERT INTO x21b15_local_photo_review VALUES('" + leaf.id() + "','{','{}')");
       },
       "FormatException: Invalid JSON object"},
      {"review record of another photograph",
       [&](const fs::path& f) {
         sql(f, reviewTable);
         // Has the id, plant and category of the real photograph but another digest and size, so
         // the record was made for other bytes and the photograph counts as changed since.
         Json record{{"id", leaf.id()},
                     {"plant_id", live.id},
                     {"category", "leaf"},
                     {"sha256", std::string(64, '1')},
                     {"bytes", 1},
                     {"attribution_review_required", true},
                     {"metadata", Json::object()}};
         // The JSON is placed directly in an SQL literal, which works as long as no value contains
         // a single quote.
         sql(f, "INSERT INTO x21b15_local_photo_review VALUES('" + leaf.id() + "','" + jsonText(record) + "','{}')");
       },
       "FormatException: Legacy photograph changed; attribution review required"},
      {"database missing", [&](const fs::path& f) { fs::remove(f / "plants.sqlite"); },
       "FormatException: Missing or linked file"},
      {"photos missing", [&](const fs::path& f) { fs::remove_all(f / "photos"); },
       "FormatException: Missing or linked directory"},
      // Rows of deleted entries are not read at all.
      {"a deleted entry's photograph file missing",
       [&](const fs::path& f) {
         // Removes the files of both deleted entries and keeps the live one. Compare the row with
         // the live photograph missing, which is refused: only photographs that enter the snapshot
         // need their file.
         for (const auto& entry : fs::directory_iterator(f / "photos"))
           if (entry.path().filename() != leafFile) fs::remove(entry.path());
       },
       "(passed)"},
  };
  int n = 0;
  for (const Case& row : cases) {
    SCOPED_TRACE(row.label);
    // The counter gives each row a folder of its own, so a copy does not meet remains of an
    // earlier one.
    const fs::path copy = lib.workspace() / ("copy-" + std::to_string(n++));
    fs::copy(lib.library(), copy, fs::copy_options::recursive);
    row.change(copy);
    EXPECT_EQ(failureOf([&] { readActualSnapshot(copy); }), row.outcome);
    fs::remove_all(copy);
  }
  const fs::path linked = lib.workspace() / "linked";
  // The generation behind the link is the unchanged library, so the folder being a link is the
  // only reason to refuse it.
  fs::create_directory_symlink(lib.library(), linked);
  EXPECT_EQ(failureOf([&] { readActualSnapshot(linked); }), "FormatException: Missing or linked directory");
}

// A photograph under attribution review keeps the record the stage put
// under review while it is unchanged.
TEST_F(ActualSnapshotTest, APhotographUnderReviewKeepsItsPreservedRecord) {
  // Differs from the record the snapshot would otherwise contain in two members:
  // metadata_available is false and attribution_review_required is true. Digest and size are those
  // of the real file, which is what makes the photograph count as unchanged.
  Json preserved{{"id", leaf.id()},
                 {"plant_id", live.id},
                 {"category", "leaf"},
                 {"sha256", sha256Hex(leafBytes)},
                 {"bytes", int64_t(leafBytes.size())},
                 {"metadata_available", false},
                 {"attribution_review_required", true},
                 {"metadata", {{"credit", "E. Keeper"}, {"source", "own garden"}, {"updated_at", leaf.updated_at()}}}};
  exec(
      "CREATE TABLE x21b15_local_photo_review(photo_id TEXT PRIMARY KEY, record_json TEXT NOT NULL, "
      "original_json TEXT NOT NULL, FOREIGN KEY(photo_id) REFERENCES photos(id) ON DELETE CASCADE)");
  SQLite::Database db(database().string(), SQLite::OPEN_READWRITE);
  SQLite::Statement insert(db, "INSERT INTO x21b15_local_photo_review VALUES(?,?,'{}')");
  // Bound as parameters, so the JSON needs no quoting. Without an open transaction the row is
  // committed as soon as exec returns, and the reader sees it although this connection stays open.
  insert.bind(1, leaf.id());
  insert.bind(2, jsonText(preserved));
  insert.exec();
  // The stored record must come back whole in place of one built from the photograph row. The same
  // table with a digest that does not fit is refused in the test above.
  EXPECT_EQ(readActualSnapshot(lib.library())["photos"], Json::array({preserved}));
}

}  // namespace
}  // namespace hvl

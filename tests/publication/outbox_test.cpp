/*
 * Exercises an outbox kept as one SQLite file in a marked folder: creating it, queuing a
 * publication batch with staged media, reading that batch back, and binding it to a library,
 * device and inspection. A test starts from a fresh fixture whose outbox is created but holds no
 * batch. Many then queue one, alter the database, the staged copies or the folder behind the
 * store's back, and expect an exact refusal message. Comparing folder listings around a refused
 * call shows that refusing wrote nothing. Where a run cache is in scope, its counters show whether
 * integrity checks, reads, rebuilds or connections were repeated or spared.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "app/base/encoding.h"
#include "app/base/json.h"
#include "app/base/sha256.h"
#include "app/platform/fs.h"
#include "app/publication/archived_publication.h"
#include "app/publication/batch_builder.h"
#include "app/publication/file_backed_outbox.h"
#include "app/publication/folder_guard.h"
#include "app/publication/outbox_schema.h"
#include "app/publication/outbox_store.h"
#include "app/publication/publication_identity.h"
#include "app/publication/publication_plan.h"
#include "tests/publication/publication_fixture.h"
#include "tests/support/failures.h"

namespace hvl {
namespace {

namespace fs = std::filesystem;
using test::failureOf;
using test::PublicationFixture;

// Length of a full media chunk, signed 64-bit so that offsets and sizes mix without conversions.
// The fixture's large photograph is two and a half of these: 2 * 1048576 + 524288 = 2621440 bytes.
constexpr int64_t MiB = 1048576;

// GoogleTest builds a new object of this class for every test, so rows or files changed by one
// test do not reach the next through these members.
class OutboxTest : public ::testing::Test {
 protected:
  fs::path store(const OutboxStore& outbox) const { return outbox.folder() / "client.sqlite"; }
  // A direct connection for looking at or tampering with the rows.
  void sql(const OutboxStore& outbox, const std::string& statement) const {
    // Opened without the create flag, so a missing store throws here instead of becoming an empty
    // database. The connection closes on return, before the outbox under test opens the file
    // again.
    SQLite::Database db(store(outbox).string(), SQLite::OPEN_READWRITE);
    db.exec(statement);
  }
  // Flattens each row to its columns joined by a bar, so a whole result set compares as a list of
  // strings. An empty last column leaves a trailing bar, as in "1|" for an unset media root.
  std::vector<std::string> rows(const OutboxStore& outbox, const std::string& query) const {
    SQLite::Database db(store(outbox).string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, query);
    std::vector<std::string> out;
    while (q.executeStep()) {
      std::string line;
      for (int i = 0; i < q.getColumnCount(); ++i) line += (i ? "|" : "") + q.getColumn(i).getString();
      out.push_back(line);
    }
    return out;
  }
  // Pending and bound, with its ledger.
  std::string pendingOutbox() {
    // The ledger path is kept in the member because later steps of a test tamper with the staged
    // copies under it or queue from it again.
    ledger = fx.stagedLedger();
    return fx.enqueue(outbox, ledger);
  }

  // Members are initialized in the order they are declared, so the fixture must stay above the
  // outbox, whose initializer calls it.
  PublicationFixture fx;
  OutboxStore outbox = fx.initializedOutbox();
  fs::path ledger;
};

TEST_F(OutboxTest, CreationWritesTheSchemaAndTheApprovedBaseline) {
  // SQLite keeps the text of each CREATE TABLE statement, so this compares full definitions rather
  // than names. Ordering by rowid also pins the order of creation, and an additional table would
  // fail the comparison.
  EXPECT_EQ(rows(outbox, "SELECT sql FROM sqlite_master WHERE type='table' ORDER BY rowid"),
            (std::vector<std::string>{outbox_sql::kStateTable, outbox_sql::kPendingTable,
                                      outbox_sql::kAcknowledgmentsTable, outbox_sql::kChunksTable,
                                      outbox_sql::kChunkBindingTable, outbox_sql::kFileBackedTable}));
  EXPECT_EQ(rows(outbox, "SELECT id,cursor,snapshot,fingerprint FROM state"),
            std::vector<std::string>{"1|7|" + jsonText(fx.baseline) + "|" + fx.baselineFingerprint()});
  // The media root exists as a row from the start but stays empty until a batch is queued.
  EXPECT_EQ(rows(outbox, "SELECT id,media_root FROM x18_file_backed"), std::vector<std::string>{"1|"});
  // Write-ahead logging is recorded in the database file itself and would show up even on this new
  // connection; "delete" means the store uses an ordinary rollback journal.
  EXPECT_EQ(rows(outbox, "PRAGMA journal_mode"), std::vector<std::string>{"delete"});
  EXPECT_EQ(outbox.clientCursor(), PublicationFixture::kCursor);
  EXPECT_EQ(outbox.clientFingerprint(), fx.baselineFingerprint());
  EXPECT_FALSE(outbox.hasPending());
  // An exact list of names, so a journal or temporary file left behind by creation would be
  // noticed.
  EXPECT_EQ(platform::listNames(outbox.folder()),
            (std::vector<std::string>{"X10B_DISPOSABLE_ONLY.txt", "client.sqlite"}));
}

TEST_F(OutboxTest, CreationRefusesAnythingAlreadyThereOrAnotherBaseline) {
  EXPECT_EQ(
      failureOf([&] { FileBackedOutbox::initializeFileBacked(outbox, fx.baselineFingerprint(), fx.baseline, 7); }),
      "FormatException: Existing client store must be preserved");
  // Even an empty journal with no database beside it counts as something already there, and
  // creation must not go ahead over it.
  auto journalOnly = fx.newOutbox("journal");
  test::writeFile(journalOnly.folder() / "client.sqlite-journal", "");
  EXPECT_EQ(
      failureOf([&] { FileBackedOutbox::initializeFileBacked(journalOnly, fx.baselineFingerprint(), fx.baseline, 7); }),
      "FormatException: Unexpected database sidecar");
  // Both remaining refusals use the same untouched folder: first a fingerprint that belongs to
  // another snapshot, then a negative cursor with the right fingerprint. Had the first attempt
  // left a database, the second would have met the existing-store message instead.
  auto fresh = fx.newOutbox("fresh");
  EXPECT_EQ(failureOf([&] { FileBackedOutbox::initializeFileBacked(fresh, fx.resultFingerprint(), fx.baseline, 7); }),
            "FormatException: Approved application baseline differs");
  EXPECT_EQ(
      failureOf([&] { FileBackedOutbox::initializeFileBacked(fresh, fx.baselineFingerprint(), fx.baseline, -1); }),
      "FormatException: Approved application baseline differs");
  EXPECT_TRUE(platform::isAbsent(fresh.folder() / "client.sqlite"));
}

TEST_F(OutboxTest, EnqueueRecordsOneChunkRowPerMebibyteAndTheMediaRoot) {
  const std::string batch = pendingOutbox();
  EXPECT_TRUE(outbox.hasPending());
  PublicationBatch pending = outbox.pendingBatch();
  EXPECT_EQ(pending.batchSha256(), batch);
  // The same approval queued in another outbox is the same batch.
  EXPECT_EQ(fx.enqueue(fx.initializedOutbox("again"), ledger), batch);
  // The rows are keyed by the digest of the whole file, not by a photograph's name, so this digest
  // selects the three chunks of the large photograph.
  const std::string large = sha256Hex(fx.large);
  EXPECT_EQ(
      rows(outbox, "SELECT offset,bytes,chunk_sha256 FROM x18_chunks WHERE digest='" + large + "' ORDER BY offset"),
      (std::vector<std::string>{"0|1048576|" + sha256Hex(fx.large.substr(0, MiB)),
                                "1048576|1048576|" + sha256Hex(fx.large.substr(MiB, MiB)),
                                "2097152|524288|" + sha256Hex(fx.large.substr(2 * MiB))}));
  // Three rows for the large photograph and one for the small one, which fits in a single chunk.
  EXPECT_EQ(rows(outbox, "SELECT COUNT(*) FROM x18_chunks"), std::vector<std::string>{"4"});
  // The media root is stored as an absolute, normalized path, so the rows do not depend on the
  // working directory of the process that queued them.
  EXPECT_EQ(rows(outbox, "SELECT media_root FROM x18_file_backed"),
            std::vector<std::string>{platform::absoluteNormal(ledger).string()});
  EXPECT_EQ(rows(outbox, "SELECT batch_sha256,target_snapshot FROM pending"),
            std::vector<std::string>{batch + "|" + jsonText(fx.result)});
  EXPECT_EQ(rows(outbox, "SELECT batch_sha256 FROM x18_chunk_binding"), std::vector<std::string>{batch});
}

// Two photographs with the same bytes share one staged copy and one set of
// chunk rows; the second recording replaces the rows of the first.
TEST_F(OutboxTest, PhotographsWithTheSameBytesShareTheirChunkRows) {
  // A further photograph has to appear in three places: its file, its entry in the result snapshot
  // and its entry in the media map. The ledger is staged only after that, so that it covers the
  // addition.
  test::writeFile(fx.photos() / "yarrow-leaf.jpg", fx.large);
  fx.result["photos"].push_back(PublicationFixture::newPhoto("yarrow-leaf", "yarrow", "leaf", fx.large));
  fx.media["yarrow-leaf"] = PublicationFixture::mediaEntry(fx.large, "yarrow-leaf.jpg");
  ledger = fx.stagedLedger();
  const std::string batch = fx.enqueue(outbox, ledger);
  // Without sharing, the large digest would count six rows, three per photograph. Ordering by
  // count puts the single-chunk photograph first whatever the digests are.
  EXPECT_EQ(rows(outbox, "SELECT digest,COUNT(*) FROM x18_chunks GROUP BY digest ORDER BY COUNT(*)"),
            (std::vector<std::string>{sha256Hex(fx.small) + "|1", sha256Hex(fx.large) + "|3"}));
  EXPECT_EQ(outbox.pendingBatch().batchSha256(), batch);
}

TEST_F(OutboxTest, ChunkReadsReturnEachRecordedChunkOfTheStagedCopy) {
  pendingOutbox();
  PublicationBatch batch = outbox.pendingBatch();
  // The plan is indexed by position, so the assertion below makes sure that the fifth item is
  // still the large photograph before its chunks are read.
  Json item = PublicationPlan::plan(batch)[4];
  ASSERT_EQ(item["id"], "yarrow-whole");
  std::string whole;
  // Offsets run 0, 1048576, 2097152. The last length is min(1048576, 2621440 - 2097152) = 524288,
  // which matches the recorded short chunk.
  for (int64_t offset = 0; offset < PublicationFixture::kLargeBytes; offset += MiB)
    whole += FileBackedOutbox::_readChunk(outbox, batch, item, offset,
                                          std::min<int64_t>(MiB, PublicationFixture::kLargeBytes - offset));
  EXPECT_EQ(whole, fx.large);

  // The first four bounds are wrong in themselves: no bytes, more than one chunk, an end at
  // 3145728 in a file of 2621440, and a negative start. The last two lie inside the file but match
  // no recorded row, since no chunk starts at 10 and the one at 0 is longer than 1000 bytes, so
  // they fail on integrity instead.
  const std::pair<std::pair<int64_t, int64_t>, const char*> refused[] = {
      {{0, 0}, "Invalid staged media chunk bounds"},         {{0, MiB + 1}, "Invalid staged media chunk bounds"},
      {{2 * MiB, MiB}, "Invalid staged media chunk bounds"}, {{-1, 10}, "Invalid staged media chunk bounds"},
      {{10, MiB}, "Staged media chunk integrity differs"},   {{0, 1000}, "Staged media chunk integrity differs"},
  };
  for (const auto& [bounds, message] : refused)
    EXPECT_EQ(failureOf([&] { FileBackedOutbox::_readChunk(outbox, batch, item, bounds.first, bounds.second); }),
              std::string("FormatException: ") + message)
        << bounds.first << "+" << bounds.second;

  // A staged copy altered after enqueue is caught on the chunk it touches.
  std::string altered = fx.large;
  // Flips one bit of byte 1048581, the sixth byte of the second chunk. The file keeps its length
  // and the first chunk stays intact, so reading at offset 0 still succeeds while reading at
  // 1048576 is refused.
  altered[MiB + 5] ^= 0x01;
  test::writeFile(ledger / "media" / sha256Hex(fx.large), altered);
  EXPECT_NO_THROW(FileBackedOutbox::_readChunk(outbox, batch, item, 0, MiB));
  EXPECT_EQ(failureOf([&] { FileBackedOutbox::_readChunk(outbox, batch, item, MiB, MiB); }),
            "FormatException: Staged media chunk integrity differs");
}

TEST_F(OutboxTest, ASecondEnqueueIsRefusedAndChangesNothing) {
  pendingOutbox();
  // Taken while the first batch is pending, so the comparison also proves that the refused second
  // attempt did not disturb that batch.
  const std::string before = PublicationFixture::listing(outbox.folder());
  EXPECT_EQ(failureOf([&] { fx.enqueue(outbox, ledger); }), "FormatException: Existing pending publication");
  EXPECT_EQ(PublicationFixture::listing(outbox.folder()), before);
}

// Each failed enqueue leaves the store Initialized, byte for byte.
TEST_F(OutboxTest, FailedEnqueueLeavesTheOutboxAsItWas) {
  ledger = fx.stagedLedger();
  const fs::path largeCopy = ledger / "media" / sha256Hex(fx.large);
  // The tampering covers different layers: a copy one byte short fails on size, a changed last
  // byte keeps the size and can only fail on the digest, and a symbolic link is refused although
  // the bytes behind it are right. The last two cases damage the ledger folder rather than a copy.
  const std::pair<std::function<void()>, const char*> cases[] = {
      {[&] { fs::resize_file(largeCopy, PublicationFixture::kLargeBytes - 1); },
       "FormatException: Approved staged publication media size differs"},
      {[&] {
         std::string other = fx.large;
         other.back() ^= 0x7f;
         test::writeFile(largeCopy, other);
       },
       "FormatException: Staged whole-file checksum differs"},
      {[&] { fs::remove(largeCopy); }, "FormatException: Missing or linked file"},
      {[&] {
         fs::rename(largeCopy, ledger / "elsewhere");
         fs::create_symlink(ledger / "elsewhere", largeCopy);
       },
       "FormatException: Missing or linked file"},
      {[&] { test::writeFile(ledger / "X18B_STREAMING_ONLY.txt", "TVN_X18B_OTHER"); },
       "FormatException: Production publication marker differs"},
      {[&] { fs::remove_all(ledger / "media"); }, "FormatException: Missing or linked directory"},
  };
  for (const auto& [tamper, message] : cases) {
    // Tampering damages the ledger, so it is staged anew for each case. The lambdas use a copy
    // path computed before the loop, which holds only while staging returns the same folder on
    // every call.
    fs::remove_all(ledger);
    ledger = fx.stagedLedger();
    tamper();
    // The outbox, unlike the ledger, is not rebuilt between cases. Each round therefore also
    // depends on the refusal before it having left no pending row and no chunk rows.
    const std::string before = PublicationFixture::listing(outbox.folder());
    EXPECT_EQ(failureOf([&] { fx.enqueue(outbox, ledger); }), message);
    EXPECT_EQ(PublicationFixture::listing(outbox.folder()), before) << message;
    EXPECT_FALSE(outbox.hasPending());
    EXPECT_EQ(rows(outbox, "SELECT COUNT(*) FROM x18_chunks"), std::vector<std::string>{"0"});
  }
  fs::remove_all(ledger);
  ledger = fx.stagedLedger();
  // Here the ledger is sound, but the fingerprint belongs to the baseline while the snapshot is
  // the result, so the approval does not cover what is being queued.
  EXPECT_EQ(failureOf([&] {
              FileBackedOutbox::enqueueFileBacked(outbox, fx.baselineFingerprint(), fx.result, fx.media, ledger);
            }),
            "FormatException: Approved local snapshot differs");
  // After seven refusals the same outbox still accepts a correct batch, which shows that nothing
  // they began still blocks it.
  EXPECT_NO_THROW(fx.enqueue(outbox, ledger));
}

TEST_F(OutboxTest, ReadingThePendingBatchRefusesEveryTamperedRow) {
  const std::string batch = pendingOutbox();
  const std::string large = sha256Hex(fx.large);
  const std::string payload = rows(outbox, "SELECT payload FROM pending")[0];
  // Rebuilds the payload with its top-level keys in reverse order by inserting each key at the
  // front of the list. The values are the same, yet the row must be refused, because the payload
  // is held to its exact text. This relies on Json keeping insertion order.
  Json reordered = Json::object();
  Json parsed = parseJson(payload);
  std::vector<std::string> keys;
  for (const auto& item : parsed.items()) keys.insert(keys.begin(), item.key());
  for (const auto& key : keys) reordered[key] = parsed[key];
  // Each statement breaks one link between the rows. Shortening the first chunk to 1048575 bytes
  // leaves a one-byte gap before the row at 1048576, while a false chunk digest keeps the
  // inventory complete and is caught by the binding. A cursor of 8 is valid by itself but no
  // longer fits a payload built at cursor 7.
  const std::pair<std::string, const char*> cases[] = {
      {"UPDATE pending SET payload='" + jsonText(reordered) + "'", "Pending file-backed payload differs"},
      {"UPDATE pending SET batch_sha256='" + std::string(64, 'b') + "'", "Pending file-backed payload differs"},
      {"UPDATE pending SET media_json='{}'", "Invalid file-backed photograph reference"},
      {"INSERT INTO x18_chunks VALUES('" + std::string(64, 'd') + "',0,10,'" + std::string(64, 'e') + "')",
       "Unexpected persisted chunk evidence"},
      {"UPDATE x18_chunks SET chunk_sha256='" + std::string(64, 'f') + "' WHERE offset=1048576",
       "Persisted publication chunk binding differs"},
      {"DELETE FROM x18_chunks WHERE offset=2097152", "Approved media chunk inventory is incomplete"},
      {"UPDATE x18_chunks SET bytes=1048575 WHERE offset=0 AND digest='" + large + "'",
       "Incomplete or invalid chunk inventory"},
      {"DELETE FROM x18_chunk_binding", "Persisted publication chunk binding differs"},
      {"DROP TABLE x18_chunk_binding", "Pending publication has no verified chunk binding"},
      {"UPDATE x18_file_backed SET media_root=''", "Missing staged media root"},
      {"UPDATE state SET fingerprint='" + std::string(64, 'a') + "'", "Persisted state fingerprint differs"},
      {"UPDATE state SET cursor=-1", "Persisted state fingerprint differs"},
      {"UPDATE state SET snapshot='[]'", "Invalid JSON object"},
      {"UPDATE state SET cursor=8", "Pending file-backed payload differs"},
      {"DELETE FROM pending", "No unique pending publication"},
  };
  const std::string original = test::readFile(store(outbox));
  for (const auto& [tamper, message] : cases) {
    // Restores the saved bytes of the database and proves that they read back correctly, so the
    // refusal that follows comes from this one statement and not from an earlier case.
    test::writeFile(store(outbox), original);
    ASSERT_EQ(outbox.pendingBatch().batchSha256(), batch);
    sql(outbox, tamper);
    // Taken after the tampering: what must stay unchanged is the altered store, because a refusing
    // read may neither repair nor clean up.
    const std::string before = PublicationFixture::listing(outbox.folder());
    EXPECT_EQ(failureOf([&] { outbox.pendingBatch(); }), std::string("FormatException: ") + message) << tamper;
    EXPECT_EQ(PublicationFixture::listing(outbox.folder()), before) << tamper;
  }
}

// Refusals that come from the batch and its plan, before anything is written.
TEST_F(OutboxTest, EnqueueRefusesABatchItCouldNeverSend) {
  ledger = fx.stagedLedger();
  struct Case {
    std::function<void(Json&)> change;
    const char* message;
  };
  // Each change keeps the snapshot well formed but makes it unfit to send: a credit of 601
  // characters, a category the archive upload does not support, and 4998 plants on top of those
  // the fixture already has.
  const Case cases[] = {
      {[](Json& result) { result["photos"][1]["metadata"]["credit"] = std::string(601, 'c'); },
       "Archived upload requires recorded citation"},
      {[](Json& result) { result["photos"][2]["category"] = "propagation"; },
       "Unsupported archived photograph category"},
      {[](Json& result) {
         for (int i = 0; i < 4998; ++i)
           result["plants"].push_back(PublicationFixture::plant("bulk-" + std::to_string(i), 1, false, "Bulk"));
       },
       "Publication target exceeds what a server snapshot can hold"},
  };
  const std::string before = PublicationFixture::listing(outbox.folder());
  for (const Case& c : cases) {
    // The change goes into a copy, so the cases do not add up, and the fingerprint is computed
    // from that changed copy. With the old fingerprint, the call would stop at the snapshot
    // approval and never reach the refusal under test.
    Json result = fx.result;
    c.change(result);
    EXPECT_EQ(failureOf([&] {
                FileBackedOutbox::enqueueFileBacked(outbox, PublicationSnapshot::fileBackedSnapshotFingerprint(result),
                                                    result, fx.media, ledger);
              }),
              std::string("FormatException: ") + c.message);
    EXPECT_EQ(PublicationFixture::listing(outbox.folder()), before) << c.message;
  }
}

// A store written in the older inline form: read back by rebuilding its batch
// from the bytes carried in the row.
TEST_F(OutboxTest, InlineStoreIsReadBackFromTheBytesInItsRow) {
  // The leaf photograph is already in the baseline and only the fruit is new, so the batch carries
  // bytes for the fruit alone.
  const std::string leaf = PublicationFixture::patterned(300, 4);
  const std::string fruit = PublicationFixture::patterned(500, 5);
  Json baseline{{"plants", Json::array({PublicationFixture::plant("aster", 1, false, "Aster")})},
                {"photos", Json::array({PublicationFixture::photo("aster-leaf", "aster", "leaf", leaf)})}};
  Json result = baseline;
  result["plants"][0] = PublicationFixture::plant("aster", 4, false, "Blue aster");
  result["photos"].push_back(PublicationFixture::newPhoto("aster-fruit", "aster", "fruit", fruit));
  Json values = Json::array();
  // The batch builder takes media as arrays of byte values. Going through unsigned char keeps
  // bytes above 127 positive; a signed char would turn 200 into -56.
  for (unsigned char c : fruit) values.push_back(int(c));
  const std::string fingerprint = PublicationSnapshot::snapshotFingerprint(baseline);
  PublicationBatch batch = BatchBuilder::prepare(fingerprint, Json{{sha256Hex(fruit), values}}, baseline, 2, result);

  OutboxStore inline_ = fx.newOutbox("inline");
  {
    // Builds the older store by hand with just the state and pending tables, so reading it back
    // cannot lean on chunk rows or a media root. The enclosing block closes the statements and the
    // connection before the outbox opens the file.
    SQLite::Database db(store(inline_).string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(std::string(outbox_sql::kStateTable) + ";" + outbox_sql::kPendingTable);
    // Cursor 2 and this fingerprint are the ones the batch was prepared with; the rebuild reads
    // them from this row, so they have to agree.
    SQLite::Statement state(db, "INSERT INTO state VALUES(1,2,?,?)");
    state.bind(1, jsonText(baseline));
    state.bind(2, fingerprint);
    state.exec();
    SQLite::Statement pending(db, "INSERT INTO pending VALUES(1,?,?,?,?)");
    pending.bind(1, batch.batchSha256());
    pending.bind(2, batch.payload());
    pending.bind(3, jsonText(result));
    // The media column repeats the media object of the payload, which is where the read takes the
    // bytes from when it rebuilds the batch.
    pending.bind(4, jsonText(parseJson(batch.payload())["media"]));
    pending.exec();
  }
  EXPECT_EQ(inline_.pendingBatch().batchSha256(), batch.batchSha256());
  EXPECT_EQ(inline_.clientFingerprint(), fingerprint);

  std::string other = fruit;
  other[0] ^= 1;
  // One flipped bit makes the bytes disagree with their key, and a key that is no digest fails
  // before that matters. In the last case both entries are valid on their own, but the extra leaf
  // makes the rebuilt batch differ from the stored payload.
  const std::pair<std::string, const char*> cases[] = {
      {jsonText(Json{{sha256Hex(fruit), base64Encode(other)}}), "Persisted media checksum differs"},
      {jsonText(Json{{"not-a-digest", base64Encode(fruit)}}), "Invalid persisted media record"},
      {jsonText(Json{{sha256Hex(fruit), base64Encode(fruit)}, {sha256Hex(leaf), base64Encode(leaf)}}),
       "Persisted publication payload differs"},
  };
  for (const auto& [media, message] : cases) {
    // Each update overwrites the media of the case before, so nothing needs restoring. This
    // connection is still open during the read, but its update has committed by then and holds no
    // lock.
    SQLite::Database db(store(inline_).string(), SQLite::OPEN_READWRITE);
    SQLite::Statement update(db, "UPDATE pending SET media_json=?");
    update.bind(1, media);
    update.exec();
    EXPECT_EQ(failureOf([&] { inline_.pendingBatch(); }), std::string("FormatException: ") + message);
  }
}

TEST_F(OutboxTest, HasPendingDoesNotVerifyTheRow) {
  pendingOutbox();
  // The row is still there but its content is worthless. A caller that needs a sound batch, and
  // not just the presence of one, has to go through pendingBatch.
  sql(outbox, "UPDATE pending SET payload='{}'");
  EXPECT_TRUE(outbox.hasPending());
  // Without the file-backed format the row reads as an inline one.
  EXPECT_EQ(failureOf([&] { outbox.pendingBatch(); }), "FormatException: Invalid persisted media record");
}

// A run checks the store in full only when it is not as the run last knew
// it sound. A damaged table the open itself never reads is caught once bytes
// were written around SQLite, even with the header (and so its change
// counter) and the modification time kept.
TEST_F(OutboxTest, ARunChecksTheStoreAgainWheneverItMovedUnderIt) {
  pendingOutbox();
  OutboxRunCache run;
  // While this scope lives, calls on the outbox use the run's cache. The first open finds nothing
  // known about the store and pays for one full check.
  OutboxRunCache::Scope scope(run);
  ASSERT_TRUE(outbox.hasPending());
  ASSERT_EQ(run.integrityChecks, 1);
  // The number is how many further checks the next open may cost. The run can account for its own
  // commit, so that is free; a commit from another connection is not, even though it only adds an
  // unrelated table.
  const struct {
    const char* change;
    std::function<void()> make;
    int64_t checks;
  } cases[] = {
      {"nothing", [] {}, 0},
      {"the run's own commit", [&] { ArchivedPublication::resumeFileBackedPublication(outbox); }, 0},
      {"another connection's commit", [&] { sql(outbox, "CREATE TABLE written_elsewhere(x)"); }, 1},
  };
  for (const auto& c : cases) {
    c.make();
    // Read after the change was made, so checks performed by the change itself are not counted
    // against the open that follows.
    const int64_t before = run.integrityChecks;
    EXPECT_TRUE(outbox.hasPending()) << c.change;
    EXPECT_EQ(run.integrityChecks - before, c.checks) << c.change;
  }

  // Page numbers start at 1, so page n begins at byte (n - 1) * page size: page 5 of 4096 bytes
  // starts at 16384. The chunk table cannot be rooted on page 1, which holds the file header, so
  // the header stays untouched.
  const int root = std::stoi(rows(outbox, "SELECT rootpage FROM sqlite_master WHERE name='x18_chunks'")[0]);
  const int pageSize = std::stoi(rows(outbox, "PRAGMA page_size")[0]);
  // Lets the run take note of the store as it is now, so that the damage below is the only
  // difference it can meet.
  ASSERT_TRUE(outbox.hasPending());
  // File times move in clock ticks.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Keeps the access and modification times from before the damage, to be put back afterwards.
  struct stat kept {};
  ASSERT_EQ(::stat(store(outbox).c_str(), &kept), 0);
  {
    std::fstream file(store(outbox), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(std::streamoff(root - 1) * pageSize);
    file.put('\x7f');  // no b-tree page type
  }
  // Size, header and modification time now match what the run saw. The inode's change time cannot
  // be set this way; it moves on with the write and with this very call, which is why the clock
  // must have ticked beforehand.
  const timespec times[2] = {kept.st_atim, kept.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, store(outbox).c_str(), times, 0), 0);
  EXPECT_EQ(failureOf([&] { outbox.hasPending(); }), "FormatException: Publication database integrity failure");
}

// The open file descriptors of this process that name the store.
int openDescriptorsOf(const fs::path& file) {
  int found = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) == fs::absolute(file)) ++found;
  }
  return found;
}

// While a dispatcher call keeps connections, an open takes the last one
// back only when the store is exactly as it was left; a store changed under
// it, even with SQLite's change counter and the modification time put back,
// is read through a new connection, not from the kept one's cached pages.
// Nothing stays open once the call ends.
TEST_F(OutboxTest, AKeptConnectionIsTakenBackOnlyWhileTheStoreIsAsItWasLeft) {
  pendingOutbox();
  const fs::path file = store(outbox);
  {
    OutboxRunCache run;
    OutboxRunCache::Scope scope(run);
    // Only while this object lives are connections kept for reuse. It is destroyed before the
    // scope and the run, and the count of zero after the block depends on that release.
    OutboxRunCache::KeepConnections keep(run);
    ASSERT_EQ(outbox.clientCursor(), PublicationFixture::kCursor);
    ASSERT_EQ(run.connectionsMade, 1);
    // Replacing the file by a copy leaves the bytes identical but puts a different file at the
    // path. A kept connection would go on reading the old one, so this has to cost a new
    // connection.
    const struct {
      const char* change;
      std::function<void()> make;
      int64_t connections;
    } cases[] = {
        {"nothing", [] {}, 0},
        {"the run's own commit", [&] { ArchivedPublication::resumeFileBackedPublication(outbox); }, 0},
        {"another connection's commit", [&] { sql(outbox, "CREATE TABLE written_elsewhere(x)"); }, 1},
        {"the same bytes in a new file",
         [&] {
           const fs::path copy = outbox.folder() / "copy";
           fs::copy_file(file, copy);
           fs::rename(copy, file);
         },
         1},
    };
    for (const auto& c : cases) {
      c.make();
      const int64_t before = run.connectionsMade;
      EXPECT_EQ(outbox.clientCursor(), PublicationFixture::kCursor) << c.change;
      EXPECT_EQ(run.connectionsMade - before, c.connections) << c.change;
    }

    // Its earlier writes do not count against a transaction that has
    // written nothing yet: the batch is taken by the store's state.
    ASSERT_EQ(outbox.pendingBatch().batchSha256(), outbox.pendingBatch().batchSha256());
    // The second round starts right after a commit of the run's own on the kept connection. The
    // batch must still be taken from the cache inside the new transaction, before that
    // transaction's own write.
    for (int round = 0; round < 2; ++round) {
      const int64_t reads = run.batchReads;
      auto db = outbox._open();
      OutboxStore::_transaction(*db, "test.write", [&] {
        OutboxStore::_pendingBatch(*db);
        db->exec("UPDATE archived_publication SET progress=progress");
      });
      EXPECT_EQ(run.batchReads - reads, 0) << round;
    }
    // One connection from the first read, one after the foreign commit and one after the file was
    // replaced. The two write rounds added none.
    EXPECT_EQ(run.connectionsMade, 3);

    // Another cursor written in place with the counter and the modification
    // time of the state the kept connection has cached.
    const std::string left = test::readFile(file);
    // These times belong to the state the kept connection last saw, so they have to be read before
    // the cursor is changed.
    struct stat kept {};
    ASSERT_EQ(::stat(file.c_str(), &kept), 0);
    sql(outbox, "UPDATE state SET cursor=cursor+5");
    std::string moved = test::readFile(file);
    // A different length would give the change away by itself, and the case would no longer test
    // what it is meant to.
    ASSERT_EQ(moved.size(), left.size());
    // In the SQLite header, bytes 24 to 27 hold the file change counter and bytes 92 to 95 the
    // counter value for which the version number is valid. SQLite compares the counter to decide
    // whether its cached pages still hold, so with the old values a kept connection would trust
    // its cache.
    for (size_t at : {size_t(24), size_t(92)}) moved.replace(at, 4, left.substr(at, 4));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    test::writeFile(file, moved);
    const timespec times[2] = {kept.st_atim, kept.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    // The cached pages still say 7 and the file says 12, so this value can only come from a fresh
    // read.
    EXPECT_EQ(outbox.clientCursor(), PublicationFixture::kCursor + 5);
    // One descriptor, not two: the connection that was passed over has been closed, not merely
    // left unused.
    EXPECT_EQ(openDescriptorsOf(file), 1);
  }
  EXPECT_EQ(openDescriptorsOf(file), 0);
}

// A run reads the batch's rows again whenever the store moved, except by its
// own commit that wrote none of them; a change to them is then refused.
TEST_F(OutboxTest, ARunRereadsTheBatchAfterAnyChangeToItsRows) {
  struct Case {
    const char* change;
    std::function<void()> make;
    int64_t reads;
  };
  // Hex of 32 bytes has the 64 characters of a digest, so the row keeps a valid shape and is
  // refused only because it does not match the batch.
  const std::string changed = "UPDATE pending SET batch_sha256=lower(hex(zeroblob(32)))";
  // The run knows which rows its own commit wrote and can skip the reread if the batch was not
  // among them. It cannot know that about another connection, so a foreign commit costs a read
  // even when it only creates a table.
  const Case cases[] = {
      {"nothing", [] {}, 0},
      {"the run's own commit elsewhere", [&] { ArchivedPublication::resumeFileBackedPublication(outbox); }, 0},
      {"another connection's commit elsewhere", [&] { sql(outbox, "CREATE TABLE written_elsewhere(x)"); }, 1},
      {"the run's own commit to the batch",
       [&] {
         auto db = outbox._open();
         OutboxStore::_transaction(*db, "test.write", [&] { db->exec(changed); });
       },
       1},
      {"another connection's commit to the batch", [&] { sql(outbox, changed); }, 1},
  };
  pendingOutbox();
  const std::string snapshot = test::readFile(store(outbox));
  for (const Case& c : cases) {
    // Each case gets the original store and a new run, so the counter starts at zero and the first
    // read always counts as one.
    test::writeFile(store(outbox), snapshot);
    OutboxRunCache run;
    OutboxRunCache::Scope scope(run);
    const std::string digest = outbox.pendingBatch().batchSha256();
    ASSERT_EQ(run.batchReads, 1) << c.change;
    c.make();
    const int64_t before = run.batchReads;
    const std::string again = failureOf([&] { outbox.pendingBatch(); });
    EXPECT_EQ(run.batchReads - before, c.reads) << c.change;
    // The expected outcome hangs on the wording of the case: labels ending in "to the batch" must
    // be refused, the others must pass. Keep that ending when adding or renaming a case.
    if (std::string_view(c.change).ends_with("to the batch"))
      EXPECT_EQ(again, "FormatException: Pending file-backed payload differs") << c.change;
    else
      EXPECT_EQ(again, "(passed)") << c.change;
  }
}

// The batch a run has just enqueued is taken back by its rows, not built a
// second time; once another connection changes them, the read rebuilds and
// refuses.
TEST_F(OutboxTest, ARunTakesBackTheBatchItWroteUntilItsRowsChange) {
  ledger = fx.stagedLedger();
  OutboxRunCache run;
  OutboxRunCache::Scope scope(run);
  // Queuing inside the run hands it the finished batch, so the read that follows needs no rebuild.
  const std::string digest = fx.enqueue(outbox, ledger);
  EXPECT_EQ(outbox.pendingBatch().batchSha256(), digest);
  EXPECT_EQ(run.batchRebuilds, 0);
  {
    // An inner scope with an empty cache takes over for this block. The same rows then have to be
    // rebuilt once, which proves that the stored batch is sound and not merely remembered;
    // afterwards the outer run is in force again.
    OutboxRunCache none;
    OutboxRunCache::Scope uncached(none);
    EXPECT_EQ(outbox.pendingBatch().batchSha256(), digest);
    EXPECT_EQ(none.batchRebuilds, 1);
  }
  sql(outbox, "UPDATE pending SET batch_sha256=lower(hex(zeroblob(32)))");
  EXPECT_EQ(failureOf([&] { outbox.pendingBatch(); }), "FormatException: Pending file-backed payload differs");
  // The changed row cost exactly one rebuild, and it was that rebuild which led to the refusal.
  EXPECT_EQ(run.batchRebuilds, 1);
}

// The baseline's fingerprint a run keeps still meets every read of the row:
// a changed fingerprint or a changed baseline is refused inside the run.
TEST_F(OutboxTest, ARunStillRefusesAStateRowChangedUnderIt) {
  // One change touches only the fingerprint and the other only the snapshot. The replaced snapshot
  // is still valid JSON with both lists, so nothing but the comparison with the stored fingerprint
  // can refuse it.
  const char* changes[] = {"UPDATE state SET fingerprint=lower(hex(zeroblob(32)))",
                           "UPDATE state SET snapshot='{\"photos\":[],\"plants\":[]}'"};
  const std::string snapshot = test::readFile(store(outbox));
  for (const char* change : changes) {
    test::writeFile(store(outbox), snapshot);
    OutboxRunCache run;
    OutboxRunCache::Scope scope(run);
    // Makes the run compute and keep the baseline's fingerprint, so the read after the change is
    // one that could wrongly rely on it.
    ASSERT_EQ(outbox.clientFingerprint(), fx.baselineFingerprint());
    sql(outbox, change);
    EXPECT_EQ(failureOf([&] { outbox.clientCursor(); }), "FormatException: Persisted state fingerprint differs")
        << change;
  }
}

TEST_F(OutboxTest, OpeningRefusesSidecarsMarkersAndFoldersItCannotTrust) {
  pendingOutbox();
  const fs::path folder = outbox.folder();
  const fs::path db = store(outbox);
  // A sidecar is refused whatever it is: an empty file, a folder, or a link whose target does not
  // exist, which a check that follows links would report as absent. The oversized marker begins
  // with the right 29 characters and is padded with blanks to 1025 bytes, so a correct beginning
  // is not enough. The linked database leads to the genuine file and is still refused.
  const std::pair<std::function<void()>, const char*> cases[] = {
      {[&] { test::writeFile(fs::path(db.string() + "-wal"), ""); }, "Unexpected database sidecar"},
      {[&] { test::writeFile(fs::path(db.string() + "-shm"), ""); }, "Unexpected database sidecar"},
      {[&] { fs::create_directory(db.string() + "-journal"); }, "Unexpected database sidecar"},
      {[&] { fs::create_symlink(folder / "elsewhere", db.string() + "-journal"); }, "Unexpected database sidecar"},
      {[&] {
         test::writeFile(folder / "X10B_DISPOSABLE_ONLY.txt",
                         std::string(1025, ' ').replace(0, 29, "TVN_X10B_DISPOSABLE_OUTBOX_V1"));
       },
       "Production publication marker differs"},
      {[&] { test::writeFile(folder / "X10B_DISPOSABLE_ONLY.txt", "TVN_X10B_DISPOSABLE_OUTBOX_V2"); },
       "Production publication marker differs"},
      {[&] { fs::remove(folder / "X10B_DISPOSABLE_ONLY.txt"); }, "Missing or linked file"},
      {[&] {
         fs::rename(db, folder / "real.sqlite");
         fs::create_symlink(folder / "real.sqlite", db);
       },
       "Missing or linked file"},
      {[&] { test::writeFile(db, std::string(4096, 'x')); }, "Publication database integrity failure"},
  };
  const std::string snapshot = test::readFile(db);
  const std::string marker = test::readFile(folder / "X10B_DISPOSABLE_ONLY.txt");
  for (const auto& [tamper, message] : cases) {
    // The database is removed before it is written again because an earlier case may have left a
    // link in its place, and writing would then go through the link and leave it standing.
    // Removing a sidecar that does not exist does nothing, and the same call also removes the
    // empty journal folder.
    for (const char* extra : {"-wal", "-shm", "-journal"}) fs::remove(db.string() + extra);
    fs::remove(folder / "real.sqlite");
    fs::remove(db);
    test::writeFile(db, snapshot);
    test::writeFile(folder / "X10B_DISPOSABLE_ONLY.txt", marker);
    ASSERT_TRUE(outbox.hasPending());
    tamper();
    const std::string before = PublicationFixture::listing(folder);
    EXPECT_EQ(failureOf([&] { outbox.hasPending(); }), std::string("FormatException: ") + message);
    EXPECT_EQ(PublicationFixture::listing(folder), before) << message;
  }
}

TEST_F(OutboxTest, MarkerWithATrailingLineBreakAndAnInertJournalAreAccepted) {
  pendingOutbox();
  // A line break after the marker text is tolerated, so a marker saved by a text editor still
  // counts.
  test::writeFile(outbox.folder() / "X10B_DISPOSABLE_ONLY.txt", "TVN_X10B_DISPOSABLE_OUTBOX_V1\r\n");
  // A rollback journal that can be replayed begins with a fixed signature. These 512 zero bytes
  // have none, so there is nothing to roll back, and opening the store clears the file away.
  test::writeFile(store(outbox).string() + "-journal", std::string(512, '\0'));
  EXPECT_TRUE(outbox.hasPending());
  EXPECT_TRUE(platform::isAbsent(store(outbox).string() + "-journal"));
}

// A journal that looks inert but belongs to a writer still at work is left
// alone: removing it would take that writer's rollback away.
TEST_F(OutboxTest, ALiveWritersJournalIsNeverCleared) {
  pendingOutbox();
  SQLite::Database writer(store(outbox).string(), SQLite::OPEN_READWRITE);
  // With full synchronization SQLite leaves the journal's signature blank until the journal is
  // flushed to disk. That gives a journal which looks inert although its transaction is still
  // open.
  writer.exec("PRAGMA synchronous=FULL");
  writer.exec("BEGIN IMMEDIATE");
  // Taking the write lock alone creates no journal; it appears with the first page changed. The
  // deletion stays uncommitted throughout.
  writer.exec("DELETE FROM x18_chunks");
  ASSERT_TRUE(test::present(store(outbox).string() + "-journal"));
  EXPECT_EQ(failureOf([&] { outbox.hasPending(); }), "FormatException: Unexpected database sidecar");
  EXPECT_TRUE(test::present(store(outbox).string() + "-journal"));
  // Undoes the deletion and removes the journal. The full read of the batch then proves that the
  // chunk rows came back and that the refused open did no damage.
  writer.exec("ROLLBACK");
  EXPECT_EQ(outbox.pendingBatch().batchSha256(), rows(outbox, "SELECT batch_sha256 FROM pending")[0]);
}

TEST_F(OutboxTest, FolderGuardAdmitsOnlyMarkedFoldersDirectlyInTheWorkspace) {
  // The folder has an acceptable name and a correct marker; only its place is wrong, one level
  // below the workspace instead of directly in it.
  const fs::path nested = fx.workspace() / "TVN_X10B_parent" / "TVN_X10B_X21B12_nested";
  fs::create_directories(nested);
  test::writeFile(nested / "X10B_DISPOSABLE_ONLY.txt", "TVN_X10B_DISPOSABLE_OUTBOX_V1");
  const fs::path real = fx.workspace() / "TVN_X10B_real";
  fs::create_directories(real);
  test::writeFile(real / "X10B_DISPOSABLE_ONLY.txt", "TVN_X10B_DISPOSABLE_OUTBOX_V1");
  // The link leads to a folder that is accepted under its own name further down, so the refusal is
  // about the link and not about what it points to.
  fs::create_directory_symlink(real, fx.workspace() / "TVN_X10B_linked");
  const fs::path badName =
      fx.markedFolder("TVN_X10B_bad.name", "X10B_DISPOSABLE_ONLY.txt", "TVN_X10B_DISPOSABLE_OUTBOX_V1");
  // Name, marker file and marker text all agree with the arguments passed to _root below. It is
  // refused because this combination is not one of the authorized kinds, so a caller cannot admit
  // a new kind just by describing it.
  const fs::path other = fx.markedFolder("TVN_X99_other", "X99_ONLY.txt", "TVN_X99");

  const std::pair<std::function<void()>, const char*> cases[] = {
      {[&] { OutboxStore(nested)._guard(); }, "Production publication workspace differs"},
      {[&] { OutboxStore(fx.workspace() / "TVN_X10B_linked")._guard(); }, "Missing or linked directory"},
      {[&] { OutboxStore(badName)._guard(); }, "Production publication workspace differs"},
      {[&] { outbox_sql::_root(other, "^TVN_X99_[A-Za-z0-9_-]+$", "X99_ONLY.txt", "TVN_X99"); },
       "Production outbox marker type is not authorized"},
  };
  for (const auto& [guard, message] : cases) EXPECT_EQ(failureOf(guard), std::string("FormatException: ") + message);

  // The counterpart to the refusals: ordinary outbox, media ledger, candidate and library folders
  // pass the same guard.
  EXPECT_NO_THROW(OutboxStore(real)._guard());
  EXPECT_NO_THROW(outbox_sql::_root(fx.newLedgerFolder("guard"), outbox_sql::kMediaLedgerFolder));
  EXPECT_NO_THROW(outbox_sql::_root(
      fx.markedFolder("TVN_X14_guard", "X14_CANDIDATE_ONLY.txt", "TVN_X14_APPLICATION_CANDIDATE_ONLY_V1"),
      outbox_sql::kCandidateFolder));
  EXPECT_NO_THROW(outbox_sql::_root(fx.library(), outbox_sql::kLibraryFolder));
}

TEST_F(OutboxTest, RecordsOneRowForAFullMebibyteAndTwoForOneByteMore) {
  const fs::path dir = fx.workspace() / "chunks";
  fs::create_directory(dir);
  // A bare database with only the chunk table shows that recording needs nothing else from the
  // store.
  SQLite::Database db((dir / "t.sqlite").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec(outbox_sql::kChunksTable);
  // The sizes sit on the boundary: 1048576 bytes give one full row with no empty row after it, and
  // 1048577 give a full row and a second one of a single byte.
  const std::pair<int64_t, std::vector<int64_t>> cases[] = {{MiB, {MiB}}, {MiB + 1, {MiB, 1}}, {1, {1}}};
  for (const auto& [size, lengths] : cases) {
    const std::string bytes = PublicationFixture::patterned(size, 9);
    test::writeFile(dir / "f", bytes);
    FileBackedOutbox::_recordChunkDigests(db, dir / "f", sha256Hex(bytes));
    SQLite::Statement q(db, "SELECT offset,bytes,chunk_sha256 FROM x18_chunks WHERE digest=? ORDER BY offset");
    q.bind(1, sha256Hex(bytes));
    std::vector<int64_t> found;
    while (q.executeStep()) {
      found.push_back(q.getColumn(1).getInt64());
      // Hashes the slice that the row itself describes, so a wrong offset fails here even when the
      // lengths look right.
      EXPECT_EQ(q.getColumn(2).getString(),
                sha256Hex(bytes.substr(size_t(q.getColumn(0).getInt64()), size_t(found.back()))))
          << size;
    }
    EXPECT_EQ(found, lengths) << size;
  }
  // A digest the bytes do not have is refused for a file of one chunk as for one of more.
  for (const int64_t size : {int64_t(1), MiB, MiB + 1}) {
    test::writeFile(dir / "f", PublicationFixture::patterned(size, 4));
    EXPECT_EQ(failureOf([&] { FileBackedOutbox::_recordChunkDigests(db, dir / "f", sha256Hex("other bytes")); }),
              "FormatException: Staged whole-file checksum differs")
        << size;
  }
  // The bounds are an empty file and one byte more than 50 MiB, as 50 * 1048576 + 1 = 52428801.
  const std::pair<int64_t, const char*> refused[] = {{0, "Invalid staged photograph size"},
                                                     {52428801, "Invalid staged photograph size"}};
  for (const auto& [size, message] : refused) {
    test::writeFile(dir / "f", "");
    // Sets the length without writing the content out. The digest passed in does not fit either,
    // yet the message is about size, so the size is judged first.
    fs::resize_file(dir / "f", uint64_t(size));
    EXPECT_EQ(failureOf([&] { FileBackedOutbox::_recordChunkDigests(db, dir / "f", std::string(64, 'a')); }),
              std::string("FormatException: ") + message);
  }
}

TEST_F(OutboxTest, BindingTiesTheBatchToOneLibraryDeviceAndInspection) {
  const std::string batch = pendingOutbox();
  const std::string inspection(64, 'c');
  // A pending batch alone is not enough: until it is bound, no library, device or inspection is
  // accepted for it.
  EXPECT_EQ(failureOf([&] { PublicationIdentity::requireBoundIdentity(outbox, fx.library(), fx.kDevice, inspection); }),
            "FormatException: Pending publication identity has not been approved");
  fx.bind(outbox, batch, inspection);
  EXPECT_EQ(PublicationIdentity::requireBoundIdentity(outbox, fx.library(), fx.kDevice, inspection), batch);
  EXPECT_EQ(PublicationIdentity::pendingBatchFingerprint(outbox), batch);
  EXPECT_EQ(rows(outbox, "SELECT batch_sha256,application_root,device_id,inspection_sha256 FROM x21b7_identity"),
            std::vector<std::string>{batch + "|" + fx.library().string() + "|" + fx.kDevice + "|" + inspection});

  const std::string before = PublicationFixture::listing(outbox.folder());
  // Binding again with the same values is allowed and leaves the folder unchanged, so a repeated
  // approval does no harm.
  EXPECT_NO_THROW(fx.bind(outbox, batch, inspection));
  EXPECT_EQ(PublicationFixture::listing(outbox.folder()), before);

  // Two kinds of refusal: malformed values, such as an empty device, one of 257 characters or an
  // inspection that is no digest, are reported as invalid, while well-formed values that do not
  // match the binding or the pending batch are reported as different.
  const std::pair<std::function<void()>, const char*> refused[] = {
      {[&] { fx.bind(outbox, batch, std::string(64, 'd')); }, "Pending batch inspection approval differs"},
      {[&] { PublicationIdentity::bindPending(outbox, fx.library(), batch, "other-device", inspection); },
       "Outbox belongs to another application"},
      {[&] { PublicationIdentity::bindPending(outbox, fx.library(), batch, std::string(257, 'd'), inspection); },
       "Invalid publication binding identity"},
      {[&] { PublicationIdentity::bindPending(outbox, fx.library(), batch, "", inspection); },
       "Invalid publication binding identity"},
      {[&] { PublicationIdentity::bindPending(outbox, fx.library(), batch, fx.kDevice, "CC"); },
       "Invalid publication binding identity"},
      {[&] { fx.bind(outbox, std::string(64, 'e'), inspection); }, "Approved pending batch differs"},
      {[&] { PublicationIdentity::requireBoundIdentity(outbox, fx.library(), fx.kDevice, std::string(64, 'd')); },
       "Pending publication identity differs"},
      {[&] { PublicationIdentity::requireBoundIdentity(outbox, fx.library(), "other-device", inspection); },
       "Pending publication identity differs"},
      {[&] { PublicationIdentity::requireBoundIdentity(outbox, fx.library(), "", inspection); },
       "Invalid pending identity approval"},
  };
  for (const auto& [step, message] : refused) {
    EXPECT_EQ(failureOf(step), std::string("FormatException: ") + message);
    // Because no refused step may write, the whole list can run against the same binding and the
    // same listing.
    EXPECT_EQ(PublicationFixture::listing(outbox.folder()), before) << message;
  }
}

TEST_F(OutboxTest, APendingBoundOutboxKeepsItsIdentitiesAcrossReopens) {
  PublicationFixture::Pending pending = fx.pendingBound("bound");
  // Made from the folder path alone, so whatever it knows must come from the files and not from
  // the first object.
  const OutboxStore reopened(pending.outbox.folder());
  EXPECT_EQ(reopened.pendingBatch().batchSha256(), pending.batch);
  EXPECT_EQ(PublicationIdentity::requireBoundIdentity(reopened, fx.library(), fx.kDevice, std::string(64, 'c')),
            pending.batch);
  std::vector<std::string> first, second;
  // Request identifiers have to come out of the stored batch. If planning made new ones, a resumed
  // publication could not be matched with requests it had already sent.
  for (const Json& item : PublicationPlan::plan(pending.outbox.pendingBatch())) first.push_back(item["request_id"]);
  for (const Json& item : PublicationPlan::plan(reopened.pendingBatch())) second.push_back(item["request_id"]);
  EXPECT_EQ(first, second);
  // Two empty lists would also be equal, so this makes sure that identifiers were really compared.
  ASSERT_FALSE(first.empty());
}

TEST_F(OutboxTest, BindingNeedsAPendingBatchAndTheProductionLibrary) {
  EXPECT_EQ(failureOf([&] { fx.bind(outbox, std::string(64, 'a')); }),
            "FormatException: A valid pending publication is required");
  const std::string batch = pendingOutbox();
  // This folder has the marker and the photos folder of a library but lies somewhere else. It is
  // turned down for its location, with a state error rather than a format error.
  const fs::path other = fx.workspace() / "TVN_X12_other";
  fs::create_directories(other / "photos");
  test::writeFile(other / "X12_DISPOSABLE_ONLY.txt", "TVN_X12_DISPOSABLE_STORAGE_MAINTENANCE_V1");
  EXPECT_EQ(
      failureOf([&] { PublicationIdentity::bindPending(outbox, other, batch, fx.kDevice, std::string(64, 'c')); }),
      "Bad state: Production library location differs.");
}

}  // namespace
}  // namespace hvl

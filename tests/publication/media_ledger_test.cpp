/*
 * Exercises MediaLedger against real files and a real SQLite database: photographs from a fixture
 * library are staged into a ledger folder, and the outcome is checked on disk, in the media table
 * and in the failure text. A typical test opens a ledger on the fixture's folder, calls stage,
 * then reads the table through a separate connection, so it sees committed rows and not the
 * ledger's memory. Refusals are compared by message, often with a folder listing or row query
 * showing that nothing was recorded. Loops whose cases would disturb one another start each round
 * with a new ledger folder.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/base/errors.h"
#include "app/base/sha256.h"
#include "app/platform/fault.h"
#include "app/platform/fs.h"
#include "app/publication/media_ledger.h"
#include "tests/publication/publication_fixture.h"
#include "tests/support/failures.h"

namespace hvl {
namespace {

namespace fs = std::filesystem;
using test::failureOf;
using test::PublicationFixture;

// GoogleTest builds a new object for each test, so the library and the ledger folder start afresh
// and no copy or row carries over.
class MediaLedgerTest : public ::testing::Test {
 protected:
  // Flattens each result row into one string, its columns joined by a bar and NULL written as the
  // word null, so (a, 5, NULL) reads a|5|null. The connection is opened for each call, which lets
  // the query follow `folder` after a test has replaced it.
  std::vector<std::string> rows(const std::string& query) const {
    SQLite::Database db((folder / "media.sqlite").string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, query);
    std::vector<std::string> out;
    while (q.executeStep()) {
      std::string line;
      for (int i = 0; i < q.getColumnCount(); ++i)
        line += (i ? "|" : "") + (q.getColumn(i).isNull() ? std::string("null") : q.getColumn(i).getString());
      out.push_back(line);
    }
    return out;
  }
  // Only the photo id varies here. Calling this twice with the default repeats one identity, while
  // another id asks for a second row over the same bytes.
  LedgerMedia stageSmall(MediaLedger& ledger, const std::string& photoId = "aster-flower") {
    return ledger.stage(sha256Hex(fx.small), "aster-flower.png", photoId, fx.library());
  }
  // Writes a library photograph and returns its digest.
  std::string photo(const std::string& name, const std::string& bytes) const {
    test::writeFile(fx.photos() / name, bytes);
    return sha256Hex(bytes);
  }

  PublicationFixture fx;
  // Must stay below `fx`: members are initialised in order of declaration, and this initialiser
  // calls the fixture.
  fs::path folder = fx.newLedgerFolder();
};

TEST_F(MediaLedgerTest, StagesACopyNamedByItsDigestAndRecordsIt) {
  auto ledger = MediaLedger::open(folder);
  // The schema is compared as literal text, since SQLite keeps the CREATE statement as it was
  // written. Even a change of spacing in the ledger's statement fails here.
  EXPECT_EQ(rows("SELECT sql FROM sqlite_master WHERE name='media'"),
            std::vector<std::string>{
                "CREATE TABLE media(photo_id TEXT PRIMARY KEY,filename TEXT NOT NULL,digest TEXT NOT NULL,bytes "
                "INTEGER NOT NULL CHECK(bytes > 0),offset INTEGER NOT NULL DEFAULT 0,request_id TEXT NOT NULL "
                "UNIQUE,upload_id TEXT UNIQUE,CHECK(offset >= 0 AND offset <= bytes))"});
  const std::string digest = sha256Hex(fx.large);
  LedgerMedia media = ledger->stage(digest, "yarrow-whole.jpg", "yarrow-whole", fx.library());
  EXPECT_EQ(media.filename, "yarrow-whole.jpg");
  EXPECT_EQ(media.digest, digest);
  EXPECT_EQ(media.bytes, PublicationFixture::kLargeBytes);
  EXPECT_EQ(test::readFile(folder / "media" / digest), fx.large);
  // The digest is the only name left in the folder, so no partial copy outlives a successful
  // staging.
  EXPECT_EQ(platform::listNames(folder / "media"), std::vector<std::string>{digest});
  // The request id is a hash over a fixed prefix, the photo id, the digest and the byte count. The
  // same photograph therefore gets the same id on every staging, and a change to any of these
  // parts gives another.
  const std::string requestId =
      sha256Hex("X18B_MEDIA_V1:yarrow-whole:" + digest + ":" + std::to_string(PublicationFixture::kLargeBytes));
  // The columns come in table order: after the byte count, 2621440, stand the offset, still 0,
  // then the request id, and last the upload id, which is null until something sets it.
  EXPECT_EQ(rows("SELECT * FROM media"),
            std::vector<std::string>{"yarrow-whole|yarrow-whole.jpg|" + digest + "|2621440|0|" + requestId + "|null"});
  // WAL mode is stored in the database file and would show on this second connection too, so the
  // answer "delete" proves that the ledger did not switch to it.
  EXPECT_EQ(rows("PRAGMA journal_mode"), std::vector<std::string>{"delete"});
}

// Copies are keyed by digest and rows by photo id. Two ids over equal bytes thus give one file and
// two rows, whose request ids differ because the photo id is part of the hash.
TEST_F(MediaLedgerTest, TwoPhotographsWithTheSameBytesShareOneCopy) {
  auto ledger = MediaLedger::open(folder);
  test::writeFile(fx.photos() / "twin.png", fx.small);
  stageSmall(*ledger);
  ledger->stage(sha256Hex(fx.small), "twin.png", "twin", fx.library());
  EXPECT_EQ(platform::listNames(folder / "media").size(), 1u);
  auto ids = rows("SELECT request_id FROM media ORDER BY photo_id");
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
}

// The second staging repeats id, digest and file name and gets the recorded 40000 bytes back with
// the folder listing unchanged. The third keeps id and digest and changes only the file name,
// which shows that the name belongs to the identity.
TEST_F(MediaLedgerTest, RestagingTheSameIdentityWritesNothingAndAnotherIsRefused) {
  auto ledger = MediaLedger::open(folder);
  stageSmall(*ledger);
  const std::string before = PublicationFixture::listing(folder);
  EXPECT_EQ(stageSmall(*ledger).bytes, 40000);
  EXPECT_EQ(PublicationFixture::listing(folder), before);
  test::writeFile(fx.photos() / "renamed.png", fx.small);
  EXPECT_EQ(failureOf([&] { ledger->stage(sha256Hex(fx.small), "renamed.png", "aster-flower", fx.library()); }),
            "Bad state: Pending photograph identity cannot be replaced");
  EXPECT_EQ(PublicationFixture::listing(folder), before);
}

TEST_F(MediaLedgerTest, PhotographSizeIsBoundedByTheProtocol) {
  auto ledger = MediaLedger::open(folder);
  // The bound is inclusive: 52428800 bytes (50 × 1048576) are accepted, and one byte more is
  // refused, as is an empty file.
  const std::string largest = PublicationFixture::patterned(52428800, 21);
  EXPECT_EQ(ledger->stage(photo("largest.jpg", largest), "largest.jpg", "largest", fx.library()).bytes, 52428800);
  const std::string tooLarge = largest + "x";
  const std::pair<std::string, std::string> refused[] = {{"too-large.jpg", tooLarge}, {"empty.jpg", ""}};
  for (const auto& [name, bytes] : refused) {
    // The digest given is the right one for these bytes, so the refusal can only be about size.
    const std::string digest = photo(name, bytes);
    EXPECT_EQ(failureOf([&] { ledger->stage(digest, name, "refused", fx.library()); }),
              "Bad state: Individual photograph exceeds protocol bounds");
  }
  EXPECT_EQ(rows("SELECT photo_id FROM media"), std::vector<std::string>{"largest"});
}

TEST_F(MediaLedgerTest, RefusesIdentitiesOutsideTheRules) {
  auto ledger = MediaLedger::open(folder);
  const std::string digest = sha256Hex(fx.small);
  // 251 letters and ".png" make 255 characters, the longest file name accepted here; the first
  // refused case below has 256.
  const std::string longName = std::string(251, 'n') + ".png";
  test::writeFile(fx.photos() / longName, fx.small);
  EXPECT_NO_THROW(ledger->stage(digest, longName, "long", fx.library()));
  struct Case {
    std::string digest, fileName, photoId;
  };
  // Each case breaks a single rule: a name too long, a dot name, a trailing dot, an id of 129
  // characters, an id with a dot, a digest in capitals, and a digest of 63 characters.
  const Case refused[] = {
      {digest, std::string(252, 'n') + ".png", "a"},
      {digest, ".", "a"},
      {digest, "..", "a"},
      {digest, "flower.", "a"},
      {digest, "aster-flower.png", std::string(129, 'p')},
      {digest, "aster-flower.png", "aster.flower"},
      {std::string(64, 'A'), "aster-flower.png", "a"},
      {digest.substr(1), "aster-flower.png", "a"},
  };
  for (const Case& c : refused)
    EXPECT_EQ(failureOf([&] { ledger->stage(c.digest, c.fileName, c.photoId, fx.library()); }),
              "Bad state: Invalid publication media identity")
        << c.fileName << " " << c.photoId;
  // Sixty-four times "a" is a well-formed digest, so it passes the identity rules and fails only
  // when compared with the source file.
  EXPECT_EQ(failureOf([&] { ledger->stage(std::string(64, 'a'), "aster-flower.png", "a", fx.library()); }),
            "Bad state: Source photograph digest differs");
}

TEST_F(MediaLedgerTest, RefusesLedgerFoldersItWasNotGiven) {
  // This folder has an accepted name prefix and the right marker; what is wrong is its place
  // inside another ledger folder.
  const fs::path nested = folder / "TVN_X18B_inner";
  fs::create_directory(nested);
  test::writeFile(nested / "X18B_STREAMING_ONLY.txt", "TVN_X18B_DISPOSABLE_STREAMING_MEDIA_V1");
  const fs::path wrongPrefix =
      fx.markedFolder("TVN_X18_other", "X18B_STREAMING_ONLY.txt", "TVN_X18B_DISPOSABLE_STREAMING_MEDIA_V1");
  const fs::path wrongMarker = fx.markedFolder("TVN_X18B_wrong", "X18B_STREAMING_ONLY.txt", "TVN_X18B_OTHER");
  // The marker text is right but is followed by 990 spaces, so trailing blanks are not forgiven.
  const fs::path bigMarker = fx.markedFolder("TVN_X18B_big", "X18B_STREAMING_ONLY.txt",
                                             "TVN_X18B_DISPOSABLE_STREAMING_MEDIA_V1" + std::string(990, ' '));
  // The link leads to the valid ledger folder, so being a link is the only thing wrong with it.
  fs::create_directory_symlink(folder, fx.workspace() / "TVN_X18B_linked");
  const std::pair<fs::path, const char*> cases[] = {
      {nested, "Only disposable streaming fixtures are supported"},
      {wrongPrefix, "Only disposable streaming fixtures are supported"},
      {wrongMarker, "Streaming fixture marker differs"},
      {bigMarker, "Streaming fixture marker differs"},
      {fx.workspace() / "TVN_X18B_linked", "Unsafe media directory"},
  };
  for (const auto& [dir, message] : cases) {
    // The listing covers the whole workspace, so a refused open that created a database or media
    // folder in any of these places would show.
    const std::string before = PublicationFixture::listing(fx.workspace());
    EXPECT_EQ(failureOf([&] { MediaLedger::open(dir); }), std::string("Bad state: ") + message) << dir;
    EXPECT_EQ(PublicationFixture::listing(fx.workspace()), before) << dir;
  }
}

TEST_F(MediaLedgerTest, AClosedLedgerRefusesWorkAndClosesOnce) {
  auto ledger = MediaLedger::open(folder);
  ledger->close();
  // A second close must do nothing and must not throw; the calls after it are then refused by
  // message.
  ledger->close();
  EXPECT_EQ(failureOf([&] { stageSmall(*ledger); }), "Bad state: Media ledger is closed");
  EXPECT_EQ(failureOf([&] { ledger->get("aster-flower"); }), "Bad state: Media ledger is closed");
}

TEST_F(MediaLedgerTest, ACopyOfTheWrongSizeOrDigestIsRefused) {
  const std::string digest = sha256Hex(fx.small);
  // The two bad copies separate the checks: the first is one byte short, the second has the right
  // size but one changed bit, which only a digest can reveal.
  const std::string shortCopy = fx.small.substr(1);
  std::string flipped = fx.small;
  flipped[100] ^= 0x20;
  for (const std::string& bytes : {shortCopy, flipped}) {
    fs::remove_all(folder);
    folder = fx.newLedgerFolder();
    auto ledger = MediaLedger::open(folder);
    // The bad bytes are planted under the final name before staging, so the ledger meets them as a
    // copy that already exists.
    test::writeFile(folder / "media" / digest, bytes);
    EXPECT_EQ(failureOf([&] { stageSmall(*ledger); }), "Bad state: Existing staged media differs");
    // The id is still unknown afterwards: the refused staging left no row behind.
    EXPECT_EQ(failureOf([&] { ledger->get("aster-flower"); }), "Bad state: Unknown media identity");
  }
}

// Bytes written in place at the same size, the modification time put back.
void rewriteInPlace(const fs::path& file) {
  // The times must be read before the write, which changes them.
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  std::string bytes = test::readFile(file);
  // Changing one byte in the middle keeps the size, so neither size nor modification time betrays
  // the edit. The inode's change time still moves, because utimensat cannot set it.
  bytes[bytes.size() / 2] ^= 0x5a;
  test::writeFile(file, bytes);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// The copy is judged by what its file holds, first under its partial name
// and then under its final one, not by the bytes it was written from.
TEST_F(MediaLedgerTest, ACopyChangedAfterItWasWrittenIsRefused) {
  const std::string digest = sha256Hex(fx.large);
  struct Case {
    const char* point;
    const char* message;
    // Whether the ".partial" file is still there after the refusal. It is when the check fails
    // before the rename, and is not once the copy has its final name.
    bool partialLeft;
  };
  const Case cases[] = {
      {"ledger.stage.partial-written", "Staged media failed integrity verification", true},
      {"ledger.stage.renamed", "Existing staged media differs", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    fs::remove_all(folder);
    folder = fx.newLedgerFolder();
    auto ledger = MediaLedger::open(folder);
    const fs::path media = folder / "media";
    // The handler runs inside stage and acts only at the point of this case. The folder is new, so
    // the one file it finds is the copy being made, under whichever name it has by then.
    platform::setFaultHandler([&](std::string_view point) {
      if (point != c.point) return;
      for (const std::string& name : platform::listNames(media)) rewriteInPlace(media / name);
    });
    const std::string failure =
        failureOf([&] { ledger->stage(digest, "yarrow-whole.jpg", "yarrow-whole", fx.library()); });
    // The handler refers to locals of this round, so it is removed before they go out of scope and
    // before anything else can reach a fault point.
    platform::setFaultHandler({});
    EXPECT_EQ(failure, std::string("Bad state: ") + c.message);
    EXPECT_EQ(platform::isAbsent(media / (digest + ".partial")), !c.partialLeft);
    EXPECT_TRUE(rows("SELECT photo_id FROM media").empty());
  }
}

// The chunk digests a staging found when it read its new copy back stand
// only for that very copy, unchanged since before that read; any change, or
// any other question, gets none and the copy is read again.
TEST_F(MediaLedgerTest, ACopysChunksAreVouchedForOnlyWhileItIsTheCopyThatWasRead) {
  // One mebibyte. The large photograph of 2621440 bytes gives chunks of 1048576, 1048576 and
  // 524288, and the small one of 40000 gives a single chunk.
  constexpr int64_t kChunk = 1048576;
  auto chunksOf = [](const std::string& bytes) {
    std::vector<std::string> chunks;
    for (size_t at = 0; at < bytes.size(); at += kChunk) chunks.push_back(sha256Hex(bytes.substr(at, kChunk)));
    return chunks;
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path& copy)> change;
    bool vouched;
  };
  const Case cases[] = {
      {"Unchanged", [](const fs::path&) {}, true},
      {"RewrittenWithItsTimeKept", [](const fs::path& copy) { rewriteInPlace(copy); }, false},
      {"TimesSet",
       [](const fs::path& copy) {
         // The bytes stay as they were and only the times move, yet the digests are withdrawn: a
         // changed file state is enough, without proof of changed content.
         const timespec times[2] = {{1, 0}, {1, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
       },
       false},
      {"ReplacedBySameBytes",
       [](const fs::path& copy) {
         // The rename puts a different file with equal bytes under the same name, so matching
         // content does not bring the digests back.
         const std::string bytes = test::readFile(copy);
         test::writeFile(copy.string() + ".other", bytes);
         fs::rename(copy.string() + ".other", copy);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    folder = fx.newLedgerFolder();
    auto ledger = MediaLedger::open(folder);
    const std::string large = sha256Hex(fx.large);
    const std::string small = sha256Hex(fx.small);
    ledger->stage(large, "yarrow-whole.jpg", "yarrow-whole", fx.library());
    stageSmall(*ledger);
    const fs::path copy = ledger->mediaFolder() / large;
    c.change(copy);
    // The other copy is unchanged whatever became of this one, and asking
    // for it first loses nothing of what was seen of this one.
    EXPECT_EQ(ledger->verifiedChunks(ledger->mediaFolder() / small, small, kChunk), std::optional(chunksOf(fx.small)));
    const auto vouched = ledger->verifiedChunks(copy, large, kChunk);
    EXPECT_EQ(vouched.has_value(), c.vouched);
    if (vouched) {
      EXPECT_EQ(*vouched, chunksOf(fx.large));
    }
    // Another digest or chunk size is no question the read answered.
    EXPECT_FALSE(ledger->verifiedChunks(ledger->mediaFolder() / small, large, kChunk));
    // Half a chunk is 524288, still more than the 40000 bytes, so the digest list would come out
    // the same. The answer is refused all the same, because it is tied to the chunk size that was
    // read.
    EXPECT_FALSE(ledger->verifiedChunks(ledger->mediaFolder() / small, small, kChunk / 2));
    ledger->close();
    EXPECT_FALSE(ledger->verifiedChunks(ledger->mediaFolder() / small, small, kChunk));
  }
  // A copy found from an earlier staging was not read by this ledger.
  fs::remove_all(folder);
  folder = fx.newLedgerFolder();
  {
    // The scope ends the first ledger before the second opens, so nothing it remembered can be
    // passed on in memory.
    auto first = MediaLedger::open(folder);
    stageSmall(*first);
  }
  auto again = MediaLedger::open(folder);
  // A new photo id makes this a real staging with a row of its own, which finds the copy already
  // in place.
  stageSmall(*again, "aster-flower-2");
  EXPECT_FALSE(again->verifiedChunks(again->mediaFolder() / sha256Hex(fx.small), sha256Hex(fx.small), kChunk));
}

// A source that is not its digest is refused as before any copy is made:
// nothing of a copy stays, and a leftover partial copy or an existing copy
// under that digest does not change the refusal.
TEST_F(MediaLedgerTest, ASourceThatIsNotItsDigestLeavesNothingBehind) {
  // The digest belongs to the large photograph, while the file staged below is the small one.
  const std::string digest = sha256Hex(fx.large);
  // An empty name plants nothing; the other two rounds plant a torn partial and a wrong final
  // copy, either of which would fail with another error if it were looked at first.
  const std::pair<std::string, const char*> already[] = {{"", ""}, {digest + ".partial", "torn"}, {digest, "old"}};
  for (const auto& [name, bytes] : already) {
    SCOPED_TRACE(name);
    fs::remove_all(folder);
    folder = fx.newLedgerFolder();
    auto ledger = MediaLedger::open(folder);
    if (!name.empty()) test::writeFile(folder / "media" / name, bytes);
    const std::string before = PublicationFixture::listing(folder / "media");
    EXPECT_EQ(failureOf([&] { ledger->stage(digest, "aster-flower.png", "aster-flower", fx.library()); }),
              "Bad state: Source photograph digest differs");
    EXPECT_EQ(PublicationFixture::listing(folder / "media"), before);
    EXPECT_TRUE(rows("SELECT photo_id FROM media").empty());
  }
}

TEST_F(MediaLedgerTest, ALeftoverPartialCopyStopsAStagingOfTheSameBytes) {
  auto ledger = MediaLedger::open(folder);
  const std::string digest = sha256Hex(fx.small);
  test::writeFile(folder / "media" / (digest + ".partial"), "torn");
  // The source is right this time, so staging gets as far as making its copy and fails there with
  // a file system error. The leftover is neither overwritten nor removed.
  EXPECT_THROW(stageSmall(*ledger), FileSystemError);
  EXPECT_EQ(test::readFile(folder / "media" / (digest + ".partial")), "torn");
  EXPECT_TRUE(rows("SELECT photo_id FROM media").empty());
}

TEST_F(MediaLedgerTest, SourceMustBeAMarkedLibraryBesideTheLedger) {
  auto ledger = MediaLedger::open(folder);
  const fs::path library = fx.library();
  // The cases run in this order on one library. The marker is written back after each, but the
  // link made by the last case stays, so a case added after it would meet the link too.
  const std::pair<std::function<void()>, const char*> cases[] = {
      {[&] { test::writeFile(library / "X12_DISPOSABLE_ONLY.txt", "TVN_X12_OTHER"); },
       "Source application marker differs"},
      {[&] { fs::remove(library / "X12_DISPOSABLE_ONLY.txt"); }, "Unsafe media file"},
      {[&] {
         fs::rename(library / "photos" / "aster-flower.png", library / "real.png");
         fs::create_symlink(library / "real.png", library / "photos" / "aster-flower.png");
       },
       "Unsafe media file"},
  };
  for (const auto& [tamper, message] : cases) {
    tamper();
    EXPECT_EQ(failureOf([&] { stageSmall(*ledger); }), std::string("Bad state: ") + message);
    test::writeFile(library / "X12_DISPOSABLE_ONLY.txt", "TVN_X12_DISPOSABLE_STORAGE_MAINTENANCE_V1");
  }
  // The ledger's own folder is passed as the source and is refused for not being an application
  // fixture.
  EXPECT_EQ(failureOf([&] { ledger->stage(sha256Hex(fx.small), "aster-flower.png", "a", folder); }),
            "Bad state: Source must be a disposable application fixture");
  EXPECT_TRUE(rows("SELECT photo_id FROM media").empty());
}

TEST_F(MediaLedgerTest, APlainJournalDoesNotStopOpeningButALinkedOneDoes) {
  MediaLedger::open(folder)->close();
  // An empty journal is an ordinary file that SQLite itself can leave or clear, so its presence
  // alone must not block opening.
  test::writeFile(folder / "media.sqlite-journal", "");
  EXPECT_NO_THROW(MediaLedger::open(folder)->close());
  fs::remove(folder / "media.sqlite-journal");
  // Nothing exists at the link's target, so the check has to look at the link itself; following it
  // would only report a missing file.
  fs::create_symlink(folder / "elsewhere", folder / "media.sqlite-journal");
  EXPECT_EQ(failureOf([&] { MediaLedger::open(folder); }), "Bad state: Unsafe media file");
}

}  // namespace
}  // namespace hvl

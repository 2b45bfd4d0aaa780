/*
 * Tests a three-way merge of a baseline, a local and a remote generation, and the choice of the
 * photograph files that the merged result needs. A valid generation is a JSON map with a "plants"
 * and a "photos" list, and small helpers build such maps around the records under test. A step's
 * outcome is turned into text, so a refusal is compared by its exact message. The media tests
 * write real files into a temporary folder and pass a map from digest to path beside the three
 * generations.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/base/errors.h"
#include "app/base/sha256.h"
#include "app/sync/guarded_reconciliation.h"
#include "tests/support/temp_home.h"

namespace hvl {
namespace {

namespace fs = std::filesystem;
using R = GuardedReconciliation;

// The FormatError message a step throws, or "(passed)".
template <typename Step>
std::string formatMessage(Step step) {
  try {
    step();
  } catch (const FormatError& e) {
    return e.message();
  } catch (...) {
    // An exception of another type becomes text with a prefix that no expected message has, so the
    // comparison fails and shows what was thrown.
    return "(other failure) " + describeFailure(std::current_exception());
  }
  return "(passed)";
}

Json generation(const Json& plants, const Json& photos) { return Json{{"plants", plants}, {"photos", photos}}; }

// A generation holding `record` (when present) under `collection`, the other
// collection empty.
Json holding(const std::string& collection, const std::optional<Json>& record) {
  // An absent record gives an empty list, not a null entry, so a side without the record is still
  // a well-formed generation.
  Json list = record ? Json::array({*record}) : Json::array();
  return collection == "plants" ? generation(list, Json::array()) : generation(Json::array(), list);
}

Json parsed(const char* text) { return parseJson(text); }

TEST(GuardedMergeTest, OneRecordFollowsTheMergeTruthTable) {
  // Variants of one record; where two are equal but for key order, the
  // expected result's key order shows which side was taken.
  const Json base = parsed(R"({"id":"p1","n":1,"tags":["a","b"]})");
  // Equal to base as a value but different as text. When nobody changed the record, local holds
  // this order and remote holds base, and the expected text is base: the remote side is kept.
  const Json baseReordered = parsed(R"({"tags":["a","b"],"n":1,"id":"p1"})");
  const Json changedA = parsed(R"({"id":"p1","n":2,"tags":["a","b"]})");
  // Pins which of two equal sides is kept. For equal additions the expected text is the local one;
  // for equal changes of a baseline record it is the remote one.
  const Json changedAReordered = parsed(R"({"n":2,"tags":["a","b"],"id":"p1"})");
  const Json changedB = parsed(R"({"id":"p1","n":3,"tags":["a","b"]})");
  // A plain Json comparison finds 1 and 1.0 equal, so a merge relying on it would miss this change
  // and keep the other side's 1.
  const Json asReal = parsed(R"({"id":"p1","n":1.0,"tags":["a","b"]})");
  // Order inside a list is data, unlike the order of map keys, so this counts as a change of the
  // record.
  const Json listReordered = parsed(R"({"id":"p1","n":1,"tags":["b","a"]})");
  const Json nestedA = parsed(R"({"id":"p1","m":{"x":1,"y":2}})");
  // Keys are reordered at both levels. Local must still count as unchanged, so that the remote
  // change of y from 2 to 3 is taken without a conflict.
  const Json nestedReordered = parsed(R"({"m":{"y":2,"x":1},"id":"p1"})");
  const Json nestedChanged = parsed(R"({"id":"p1","m":{"x":1,"y":3}})");
  const std::nullopt_t absent = std::nullopt;

  struct Case {
    const char* name;
    std::optional<Json> baseline, local, remote;
    std::optional<Json> result;  // none: `message` is expected
    // Null in the rows that have a result. The loop reads it only when there is none, because
    // comparing a std::string with a null pointer is undefined.
    const char* message;
  };
  // A baseline record absent from one side is refused even if the other side left it untouched: a
  // deletion is not inferred from absence.
  const Case cases[] = {
      {"only remote adds", absent, absent, changedA, changedA, nullptr},
      {"only local adds", absent, changedA, absent, changedA, nullptr},
      {"both add the same record", absent, changedA, changedAReordered, changedA, nullptr},
      {"both add different records", absent, changedA, changedB, absent, "Concurrent new record conflict"},
      {"local lost a baseline record", base, absent, base, absent, "Implicit deletion or incomplete generation"},
      {"local lost it, remote changed it", base, absent, changedA, absent,
       "Implicit deletion or incomplete generation"},
      {"remote lost a baseline record", base, base, absent, absent, "Implicit deletion or incomplete generation"},
      {"remote lost it, local changed it", base, changedA, absent, absent,
       "Implicit deletion or incomplete generation"},
      {"nobody changed it", base, baseReordered, base, base, nullptr},
      {"only local changed it", base, changedA, baseReordered, changedA, nullptr},
      {"only remote changed it", baseReordered, base, changedA, changedA, nullptr},
      {"both changed it the same way", base, changedAReordered, changedA, changedA, nullptr},
      {"both changed it differently", base, changedA, changedB, absent, "Concurrent change conflict"},
      {"local reordered keys only", base, baseReordered, changedA, changedA, nullptr},
      {"nested keys reordered only", nestedA, nestedReordered, nestedChanged, nestedChanged, nullptr},
      {"integer became a real number", base, asReal, base, asReal, nullptr},
      {"list order changed", base, listReordered, base, listReordered, nullptr},
      {"real number against a list change", base, asReal, listReordered, absent, "Concurrent change conflict"},
  };
  // The 18 rows run once per collection, 36 merges in all, so photographs are held to the same
  // rules as plants.
  for (const char* collection : {"plants", "photos"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(collection) + ": " + c.name);
      const Json b = holding(collection, c.baseline), l = holding(collection, c.local),
                 r = holding(collection, c.remote);
      if (c.result) {
        const Json merged = R::reconcileRecords(b, l, r);
        // Compared as text, since equal Json values could still hide a 1 in place of 1.0 or the
        // key order of the wrong side.
        EXPECT_EQ(jsonText(merged), jsonText(holding(collection, c.result)));
      } else {
        EXPECT_EQ(formatMessage([&] { R::reconcileRecords(b, l, r); }), c.message);
      }
    }
  }
}

TEST(GuardedMergeTest, MergedRecordsComeInUtf16OrderWhateverTheInputOrder) {
  // U+FF5E sorts after U+1F600 in UTF-8 bytes but before it in UTF-16 units.
  const std::string fullwidth = "\xEF\xBD\x9E", emoji = "\xF0\x9F\x98\x80";
  auto rec = [](const std::string& id) { return Json{{"id", id}}; };
  // Both baseline records also appear in local and remote, as a lost one would be refused. The
  // other ids are each added by one side only.
  const Json baseline = generation(Json::array({rec("b"), rec("A")}), Json::array());
  const Json local = generation(Json::array({rec("b"), rec(fullwidth), rec("A")}), Json::array({rec("z")}));
  const Json remote = generation(Json::array({rec("A"), rec(emoji), rec("b"), rec("a")}), Json::array({rec("y")}));

  const Json merged = R::reconcileRecords(baseline, local, remote);
  std::vector<std::string> plantIds, photoIds;
  for (const auto& p : merged["plants"]) plantIds.push_back(p["id"]);
  for (const auto& p : merged["photos"]) photoIds.push_back(p["id"]);
  // U+1F600 is the pair D83D DE00 in UTF-16, and D83D is below FF5E, so the emoji comes first; by
  // UTF-8 bytes, EF before F0 would reverse them. Case is not folded: "A" (41) comes before "a"
  // (61) and "b" (62).
  EXPECT_EQ(plantIds, (std::vector<std::string>{"A", "a", "b", emoji, fullwidth}));
  EXPECT_EQ(photoIds, (std::vector<std::string>{"y", "z"}));
  EXPECT_EQ(merged.begin().key(), "plants");
}

TEST(GuardedMergeTest, MalformedGenerationsAreRefused) {
  const Json ok = generation(Json::array(), Json::array());
  struct Case {
    const char* name;
    Json generation;
    const char* message;
  };
  const Case cases[] = {
      {"third top-level key", Json{{"plants", Json::array()}, {"photos", Json::array()}, {"extra", 1}},
       "Invalid synthetic generation"},
      {"photos missing", Json{{"plants", Json::array()}}, "Invalid synthetic generation"},
      {"photos not a list", Json{{"plants", Json::array()}, {"photos", Json::object()}},
       "Invalid synthetic generation"},
      {"not a map", Json::array(), "Invalid synthetic generation"},
      {"element not a map", generation(Json::array({"p1"}), Json::array()), "Invalid or duplicate record ID"},
      {"element without id", generation(Json::array({Json{{"n", 1}}}), Json::array()),
       "Invalid or duplicate record ID"},
      {"empty id", generation(Json::array({Json{{"id", ""}}}), Json::array()), "Invalid or duplicate record ID"},
      {"id not a text", generation(Json::array({Json{{"id", 7}}}), Json::array()), "Invalid or duplicate record ID"},
      {"repeated id", generation(Json::array({Json{{"id", "p1"}}, Json{{"id", "p1"}, {"n", 2}}}), Json::array()),
       "Invalid or duplicate record ID"},
      {"repeated photo id", generation(Json::array(), Json::array({Json{{"id", "f1"}}, Json{{"id", "f1"}}})),
       "Invalid or duplicate record ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatMessage([&] { R::reconcileRecords(ok, ok, c.generation); }), c.message);
    // A baseline must have the right shape too. Both other sides are empty here, so a baseline
    // with p1 twice has to be refused for its IDs before p1's absence could count as a deletion.
    EXPECT_EQ(formatMessage([&] { R::reconcileRecords(c.generation, ok, ok); }), c.message);
  }
}

TEST(GuardedMergeTest, PlantConflictsAreReportedBeforePhotographsAreRead) {
  // A photograph without an id would by itself give "Invalid or duplicate record ID". The plant p1
  // has n as 1, 2 and 3 on the three sides, and that conflict must be the one reported.
  const Json brokenPhotos = Json::array({Json{{"n", 1}}});
  const Json b = generation(Json::array({Json{{"id", "p1"}, {"n", 1}}}), Json::array());
  const Json l = generation(Json::array({Json{{"id", "p1"}, {"n", 2}}}), brokenPhotos);
  const Json r = generation(Json::array({Json{{"id", "p1"}, {"n", 3}}}), Json::array());
  EXPECT_EQ(formatMessage([&] { R::reconcileRecords(b, l, r); }), "Concurrent change conflict");
}

TEST(GuardedMergeTest, CanonicalValueSortsKeysAndRefusesForeignValues) {
  // Sorting reaches maps nested in a list: the inner keys d, c come out as c, d, while null and
  // 2.5 pass unchanged.
  EXPECT_EQ(jsonText(R::_canonical(parsed(R"({"b":[{"d":1,"c":2.5}],"a":null})"))),
            R"({"a":null,"b":[{"c":2.5,"d":1}]})");
  EXPECT_EQ(formatMessage([] {
              // Built in code, because parsing JSON text cannot yield a binary value.
              R::_canonical(Json{{"id", "p1"}, {"blob", Json::binary({1, 2})}});
            }),
            "Unsupported record value");
}

// Media files of photographs, written into a temporary folder.
class MediaSelectionTest : public ::testing::Test {
 protected:
  struct Media {
    std::string sha256;
    fs::path file;
    int64_t bytes;
  };

  // The digest and length come from the string in memory, so the expected values do not depend on
  // reading the file back.
  Media write(const std::string& name, const std::string& content) {
    const fs::path file = dir / name;
    test::writeFile(file, content);
    return {sha256Hex(content), file, int64_t(content.size())};
  }

  // Digest and length are taken as Json so that a test can pass a wrong type, such as 5 for the
  // digest or 10.0 for the length.
  static Json photo(const std::string& id, const Json& sha, const Json& bytes) {
    return Json{{"id", id}, {"plant_id", "p1"}, {"category", "leaf"}, {"sha256", sha}, {"bytes", bytes}};
  }

  // The photographs name plant p1 although the plants list is empty; the selection tests rely on
  // that not being refused.
  static Json photos(const Json& list) { return generation(Json::array(), list); }

  test::TempDir dir{"hvl-media"};
  const Json empty = photos(Json::array());
};

TEST_F(MediaSelectionTest, SharedMediaIsReturnedOnceInMergedOrder) {
  const Media leaf = write("leaf.jpg", "leaf bytes");
  const Media bark = write("bark.jpg", "bark bytes, longer");
  const Media unused = write("unused.jpg", "never named");
  const std::map<std::string, fs::path> available{
      {leaf.sha256, leaf.file}, {bark.sha256, bark.file}, {unused.sha256, unused.file}};
  // Merged order is by id: f1 (bark, from the baseline), f2 (leaf, local), f3 (leaf, remote).
  const Json baseline = photos(Json::array({photo("f1", bark.sha256, bark.bytes)}));
  // f2 is listed before f1 on purpose: the selection must follow the merged order by id, not the
  // order of this list.
  const Json local = photos(Json::array({photo("f2", leaf.sha256, leaf.bytes), photo("f1", bark.sha256, bark.bytes)}));
  const Json remote = photos(Json::array({photo("f1", bark.sha256, bark.bytes), photo("f3", leaf.sha256, leaf.bytes)}));

  const auto selected = R::selectRequiredMediaFiles(available, baseline, local, remote);
  // Three photographs share two digests, and the unused file is named by no record. An ASSERT,
  // because the lines below index both entries.
  ASSERT_EQ(selected.size(), 2u);
  EXPECT_EQ(selected[0].sha256, bark.sha256);
  EXPECT_EQ(selected[0].file, bark.file);
  EXPECT_EQ(selected[0].bytes, bark.bytes);
  EXPECT_EQ(selected[1].sha256, leaf.sha256);
  EXPECT_EQ(selected[1].file, leaf.file);
}

TEST_F(MediaSelectionTest, MissingForeignOrAlteredMediaIsRefused) {
  const Media good = write("good.jpg", "good bytes");
  const Media altered = write("altered.jpg", "12345678");
  // Stored against the altered file, this digest passes the length check with its 8 bytes, so only
  // hashing the content can tell the difference.
  const std::string otherSha = sha256Hex("87654321");  // same length, other content
  fs::create_directory(dir / "folder");
  // The link leads to a file with the right bytes, so its row is refused for being a link and not
  // for its content.
  fs::create_symlink(good.file, dir / "link.jpg");
  const std::string upper = [&] {
    std::string s = good.sha256;
    for (auto& ch : s) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  }();

  struct Case {
    const char* name;
    Json sha;
    Json bytes;
    std::optional<fs::path> file;  // what `available` holds for the sha
    const char* message;
  };
  // 50 MiB is 52428800, so 52428801 is one byte beyond it. The good file holds 10 bytes, so 10.0
  // has the right value and is refused for its type alone.
  const Case cases[] = {
      {"upper-case digest", upper, good.bytes, good.file, "Invalid selected photograph identity"},
      {"digest not a text", 5, good.bytes, good.file, "Invalid selected photograph identity"},
      {"zero bytes", good.sha256, 0, good.file, "Invalid selected photograph identity"},
      {"bytes beyond 50 MiB", good.sha256, 52428801, good.file, "Invalid selected photograph identity"},
      {"bytes as a real number", good.sha256, 10.0, good.file, "Invalid selected photograph identity"},
      {"no file for the digest", good.sha256, good.bytes, std::nullopt,
       "Selected photograph missing, linked or invalid"},
      {"file absent", good.sha256, good.bytes, dir / "gone.jpg", "Selected photograph missing, linked or invalid"},
      {"link to the file", good.sha256, good.bytes, dir / "link.jpg", "Selected photograph missing, linked or invalid"},
      {"a folder", good.sha256, good.bytes, dir / "folder", "Selected photograph missing, linked or invalid"},
      {"other length", good.sha256, good.bytes + 1, good.file, "Selected photograph missing, linked or invalid"},
      {"same length, other content", otherSha, altered.bytes, altered.file, "Selected photograph digest differs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, fs::path> available;
    // A digest of 5 cannot be a key, so the map stays empty. The row still expects the identity
    // message, which means the digest's form is checked before its file is looked up. The
    // upper-case digest does have an entry and is refused all the same.
    if (c.file && c.sha.is_string()) available[c.sha.get<std::string>()] = *c.file;
    // Only remote holds the photograph, so the merge takes it as a plain addition and the refusal
    // comes from the selection.
    const Json remote = photos(Json::array({photo("f1", c.sha, c.bytes)}));
    EXPECT_EQ(formatMessage([&] { R::selectRequiredMediaFiles(available, empty, empty, remote); }), c.message);
  }
}

TEST_F(MediaSelectionTest, OneDigestWithTwoLengthsIsRefused) {
  const Media leaf = write("leaf.jpg", "leaf bytes");
  const std::map<std::string, fs::path> available{{leaf.sha256, leaf.file}};
  const Json local = photos(Json::array({photo("f1", leaf.sha256, leaf.bytes)}));
  // Different ids keep the merge free of conflicts. The lengths 10 and 11 for one digest must be
  // reported as a conflict, although 11 would also fail against the file itself.
  const Json remote = photos(Json::array({photo("f2", leaf.sha256, leaf.bytes + 1)}));
  EXPECT_EQ(formatMessage([&] { R::selectRequiredMediaFiles(available, empty, local, remote); }),
            "Conflicting lengths for shared photograph");
}

TEST_F(MediaSelectionTest, SelectionRefusesWhatTheMergeRefuses) {
  const Media leaf = write("leaf.jpg", "leaf bytes");
  const std::map<std::string, fs::path> available{{leaf.sha256, leaf.file}};
  // Local lacks f1 while its file is available and matches, so the refusal can only come from the
  // merge rules.
  const Json baseline = photos(Json::array({photo("f1", leaf.sha256, leaf.bytes)}));
  EXPECT_EQ(formatMessage([&] { R::selectRequiredMediaFiles(available, baseline, empty, baseline); }),
            "Implicit deletion or incomplete generation");
}

}  // namespace
}  // namespace hvl

// Inspection of crafted bundles: every refusal, and what a good bundle yields.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "app/base/errors.h"
#include "tests/bundles/bundle_fixture.h"
#include "tests/support/failures.h"

namespace hvl::test {
namespace {

// Feeds crafted bundles to inspection and compares the displayed failure, or "(passed)", with the
// expected one. A table pairs each name with a function that builds the bytes and with the
// expected text, and a parameterized test runs once per row; most rows start from a good small
// bundle and change one thing. Separate tests cover the size limit, the memory used on a bundle
// file, the sorting of entries into new, changed and name-matched, and the order of the rows that
// describe a change. The memory test measures in a forked child, so that the test process's own
// history does not enter the figure.
struct Crafted {
  const char* name;
  std::function<std::string()> bytes;
  std::string expected;  // the displayed failure, or "(passed)"
};

// Puts the manifest first and the photographs after it. The caller has to keep the two in step, as
// nothing here checks that each photo record has its entry.
std::string withManifest(const Json& manifest, std::vector<ZipItem> photos = {{"photos/a.jpg", "photo-bytes-1"}}) {
  std::vector<ZipItem> items = {{"manifest.json", jsonText(manifest)}};
  items.insert(items.end(), photos.begin(), photos.end());
  return zipOf(items);
}

// Starts from a fresh bundle each time and zips it after the change, so the rows cannot influence
// one another.
std::string changed(const std::function<void(SmallBundle&)>& change) {
  SmallBundle b;
  change(b);
  return b.zip();
}

// The objects are empty on purpose. The rows that use them expect the complaint about the number
// of records, so the count has to be judged before any record's fields. It serves for photo
// records too.
Json manyPlants(size_t count) {
  Json plants = Json::array();
  for (size_t i = 0; i < count; ++i) plants.push_back(Json::object());
  return plants;
}

// Adds the prefix with which failureOf shows a format error, so that the table can hold the bare
// sentences.
std::string format(const std::string& message) { return "FormatException: " + message; }

const std::vector<Crafted>& craftedCases() {
  // Static, so the table is built once and the returned reference stays valid. The bytes are not
  // part of it: each archive is made when its test calls the function.
  static const std::vector<Crafted> cases = {
      {"good", [] { return SmallBundle().zip(); }, "(passed)"},
      {"not a zip", [] { return std::string("plain text, no archive"); },
       format("Unreadable synchronization package: Not a zip archive.")},
      {"no manifest",
       [] {
         return zipOf({{"photos/a.jpg", "x"}});
       },
       format("Missing or duplicate manifest.")},
      {"manifest only as a folder",
       [] {
         // The trailing slash makes this a folder entry, which does not count as the manifest.
         return zipOf({{"manifest.json/", ""}});
       },
       format("Missing or duplicate manifest.")},
      {"two manifests",
       [] {
         SmallBundle b;
         // Both copies carry the same valid text, so the repetition alone is what gets refused.
         const std::string text = jsonText(b.manifest);
         return zipOf({{"manifest.json", text}, {"manifest.json", text}, {"photos/a.jpg", "photo-bytes-1"}});
       },
       format("Missing or duplicate manifest.")},
      {"manifest declared over 15 MB",
       [] {
         std::string zip = SmallBundle().zip();
         // One byte over 15 * 1024 * 1024 = 15,728,640. Only the declared size is changed and the
         // real manifest stays small, so the refusal must rest on the declaration.
         declare(zip, "manifest.json", 15728641);
         return zip;
       },
       format("Manifest too large.")},
      {"manifest inflating past its declared size",
       [] {
         std::string zip = SmallBundle().zip();
         // Declares one byte less than the manifest really has. The size is taken from a second
         // SmallBundle, which relies on two fresh ones giving the same text.
         declare(zip, "manifest.json", uint32_t(jsonText(SmallBundle().manifest).size() - 1));
         return zip;
       },
       format("Manifest too large.")},
      {"manifest not JSON",
       [] {
         return zipOf({{"manifest.json", "{not json"}});
       },
       format("Malformed synchronization manifest.")},
      {"manifest a list",
       [] {
         // Valid JSON, but the top level has to be an object.
         return zipOf({{"manifest.json", "[]"}});
       },
       format("Malformed synchronization manifest.")},
      {"other format", [] { return changed([](SmallBundle& b) { b.manifest["format"] = "Other"; }); },
       format("Unsupported synchronization package.")},
      {"schema 3", [] { return changed([](SmallBundle& b) { b.manifest["schema"] = 3; }); },
       format("Unsupported synchronization package.")},
      {"schema as text", [] { return changed([](SmallBundle& b) { b.manifest["schema"] = "1"; }); },
       format("Unsupported synchronization package.")},
      {"schema 1 with presentation",
       [] { return changed([](SmallBundle& b) { b.manifest["photo_presentation"] = Json::array(); }); },
       format("Presentation metadata requires backup schema 2.")},
      {"schema 2 without presentation", [] { return changed([](SmallBundle& b) { b.manifest["schema"] = 2; }); },
       format("Missing or oversized photograph presentation inventory.")},
      {"presentation record with a fifth key",
       [] {
         return changed([](SmallBundle& b) {
           // Schema 2 is set as well, because under schema 1 the mere presence of the list would
           // be refused first, with another message.
           b.manifest["schema"] = 2;
           b.manifest["photo_presentation"] = Json::array({Json::object(
               {{"photo_id", hexId(11)}, {"display_order", 0}, {"is_primary", 1}, {"updated_at", 0}, {"extra", 1}})});
         });
       },
       format("Invalid portable presentation record.")},
      {"30,001 entries", [] { return changed([](SmallBundle& b) { b.manifest["plants"] = manyPlants(30001); }); },
       format("Too many records.")},
      {"200,001 photo records",
       [] { return changed([](SmallBundle& b) { b.manifest["photos"] = manyPlants(200001); }); },
       format("Too many records.")},
      {"entry id not a text", [] { return changed([](SmallBundle& b) { b.manifest["plants"][0]["id"] = 7; }); },
       format("Malformed synchronization manifest. Plant field 'id' must be a text.")},
      {"credit too long",
       [] { return changed([](SmallBundle& b) { b.manifest["photos"][0]["credit"] = std::string(4097, 'c'); }); },
       format("Invalid photograph credit metadata.")},
      {"names differing only in case",
       [] {
         return changed([](SmallBundle& b) {
           // File names are compared without regard to case, so "A.JPG" collides with "a.jpg". Its
           // archive entry is added too, which keeps a missing photograph from being the reason.
           b.manifest["photos"].push_back(photoJson(hexId(12), hexId(1), "A.JPG"));
           b.photos.push_back({"photos/A.JPG", "photo-bytes-2"});
         });
       },
       format("Invalid or duplicate photo metadata.")},
      {"photo of an entry not in the bundle",
       [] { return changed([](SmallBundle& b) { b.manifest["photos"][0]["plant_id"] = hexId(2); }); },
       format("Invalid or duplicate photo metadata.")},
      {"unknown category", [] { return changed([](SmallBundle& b) { b.manifest["photos"][0]["category"] = "root"; }); },
       format("Invalid or duplicate photo metadata.")},
      {"file name with a folder",
       [] { return changed([](SmallBundle& b) { b.manifest["photos"][0]["file_name"] = "x/a.jpg"; }); },
       format("Invalid or duplicate photo metadata.")},
      {"repeated entry id",
       [] {
         // The Latin name differs, so only the repeated id can cause the refusal.
         return changed([](SmallBundle& b) { b.manifest["plants"].push_back(plantJson(hexId(1), "Quercus alba")); });
       },
       format("Duplicate record IDs.")},
      {"text file beside the photos",
       [] { return changed([](SmallBundle& b) {
              b.photos.push_back({"notes.txt", "hello"});
            }); },
       format("Invalid photo entry in synchronization package.")},
      {"entry name differing in case from its record",
       [] { return changed([](SmallBundle& b) {
              // Matching an archive entry to its record is exact, unlike the comparison of records
              // with each other above.
              b.photos = {{"photos/A.jpg", "photo-bytes-1"}};
            }); },
       format("Invalid photo entry in synchronization package.")},
      {"photo entry listed twice",
       [] { return changed([](SmallBundle& b) {
              b.photos.push_back({"photos/a.jpg", "photo-bytes-1"});
            }); },
       format("Invalid photo entry in synchronization package.")},
      {"photo entry declaring 26,214,401 bytes",
       [] {
         std::string zip = SmallBundle().zip();
         // One byte over 25 * 1024 * 1024 = 26,214,400, again only declared.
         declare(zip, "photos/a.jpg", 26214401);
         return zip;
       },
       format("Invalid photo entry in synchronization package.")},
      {"photo inflating one byte past its declared size",
       [] {
         std::string zip = SmallBundle().zip();
         // The photograph has 13 bytes and 12 are declared, so inflating it yields one byte too
         // many.
         declare(zip, "photos/a.jpg", uint32_t(std::string("photo-bytes-1").size() - 1));
         return zip;
       },
       format("Invalid photo entry in synchronization package.")},
      {"truncated photo entry",
       [] {
         std::string zip = SmallBundle().zip();
         // The inflated size stays at the true 13, but the compressed range loses its last 4
         // bytes. The stream therefore breaks off early, and the message differs from that for an
         // overlong entry.
         declare(zip, "photos/a.jpg", 13, compressedSizeOf(zip, "photos/a.jpg") - 4);
         return zip;
       },
       format("Missing photo bytes.")},
      {"folder entry beside the photos",
       [] { return changed([](SmallBundle& b) {
              b.photos.push_back({"photos/", ""});
            }); }, "(passed)"},
      {"empty photograph", [] { return changed([](SmallBundle& b) {
                                  // The entry exists but holds nothing, which is reported
                                  // differently from an entry that is not there at all.
                                  b.photos = {{"photos/a.jpg", ""}};
                                }); },
       format("Empty photograph in synchronization package.")},
      {"photo record without its entry", [] { return changed([](SmallBundle& b) { b.photos.clear(); }); },
       format("Incomplete package: the leaf photograph for " + hexId(1) + " is missing.")},
      {"device name as a photo file name",
       [] {
         return changed([](SmallBundle& b) {
           // CON is a reserved device name on Windows. Record and entry are renamed together, and
           // inspection lets the name through.
           b.manifest["photos"][0]["file_name"] = "CON.jpg";
           b.photos = {{"photos/CON.jpg", "photo-bytes-1"}};
         });
       },
       "(passed)"},
      {"a byte after the end record", [] { return SmallBundle().zip() + "x"; },
       format("Unreadable synchronization package: data after the end of the archive.")},
      {"a byte before the first entry", [] { return "x" + SmallBundle().zip(); },
       format("Unreadable synchronization package: Not a zip archive.")},
      {"two live entries of one name",
       [] {
         // Names are compared without regard to case or outer spaces, while the message repeats
         // the name as it was sent; that is why two spaces follow the colon in the expected text.
         return changed([](SmallBundle& b) { b.manifest["plants"].push_back(plantJson(hexId(2), " ACER Rubrum ")); });
       },
       format("The shared library contains duplicate Latin names:  ACER Rubrum ")},
      {"the same name once deleted",
       [] {
         return changed(
             [](SmallBundle& b) { b.manifest["plants"].push_back(plantJson(hexId(2), "acer rubrum", true)); });
       },
       "(passed)"},
  };
  return cases;
}

class CraftedBundleTest : public BundleTest, public ::testing::WithParamInterface<Crafted> {};

TEST_P(CraftedBundleTest, InspectionAnswersAsTheRulesSay) {
  const std::string bytes = GetParam().bytes();
  EXPECT_EQ(failureOf([&] { service().inspect(bytes); }), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Bundles, CraftedBundleTest, ::testing::ValuesIn(craftedCases()),
                         [](const ::testing::TestParamInfo<Crafted>& info) {
                           std::string name;
                           // GoogleTest accepts only letters, digits and underscores here, so
                           // "30,001 entries" becomes "30_001_entries". Names must also be unique
                           // after this step: two rows that differ only in punctuation would
                           // collide. The cast keeps negative char values away from isalnum.
                           for (char c : std::string(info.param.name)) name += std::isalnum(uint8_t(c)) ? c : '_';
                           return name;
                         });

TEST_F(BundleTest, ABundleOverThreeHundredMegabytesIsRefusedBeforeItIsRead) {
  TempDir dir;
  const auto path = dir / "huge.talvin.zip";
  writeFile(path, "");
  std::filesystem::resize_file(path, bundle::kMaxBundleBytes + 1);  // sparse: nothing to read
  EXPECT_EQ(failureOf([&] { SyncService::readBundleFile(path); }), "FormatException: Bundle exceeds 300 MB.");
  EXPECT_EQ(failureOf([&] { SyncService::openBundleFile(path); }), "FormatException: Bundle exceeds 300 MB.");
  // Exactly the limit is still accepted, which pins the boundary from both sides.
  std::filesystem::resize_file(path, bundle::kMaxBundleBytes);
  EXPECT_EQ(SyncService::readBundleFile(path).size(), bundle::kMaxBundleBytes);
  // Bytes already in memory bypass the file functions, so inspect() has to apply the limit itself.
  EXPECT_EQ(failureOf([&] { service().inspect(std::string(bundle::kMaxBundleBytes + 1, '\0')); }),
            "FormatException: Bundle exceeds 300 MB.");
}

// What a forked child's resident size rose to above where it stood when
// `work` began, in MiB; -1 when the child failed.
long peakRiseOfChild(const std::function<void()>& work) {
  int report[2];
  if (::pipe(report) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    // Finds the line that starts with `key` and reads its number; stol skips the blanks before it
    // and stops at the unit. The file is opened anew for each call, so the value is current.
    auto kib = [](const char* key) {
      std::ifstream status("/proc/self/status");
      std::string line;
      while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
      return -1L;
    };
    // The temporary stream is closed at the end of this statement, so the reset has reached the
    // kernel before the starting size is read.
    std::ofstream("/proc/self/clear_refs") << "5";  // the high-water mark starts again from here
    const long before = kib("VmRSS:");
    // Stays at -1 if `work` throws. The catch below also keeps the exception from travelling up
    // into the child's copy of the test runner.
    long rise = -1;
    try {
      work();
      // Both figures are in KiB; the division rounds the rise down to whole MiB.
      rise = (kib("VmHWM:") - before) / 1024;
    } catch (...) {
    }
    (void)!::write(report[1], &rise, sizeof rise);
    ::_exit(0);
  }
  ::close(report[1]);
  long rise = -1;
  // A child that died early closes the pipe without a full report, and that counts as failure too.
  if (::read(report[0], &rise, sizeof rise) != ssize_t(sizeof rise)) rise = -1;
  ::close(report[0]);
  ::waitpid(pid, nullptr, 0);
  return rise;
}

TEST_F(BundleTest, ABundleFileIsInspectedWithoutHoldingItsPhotographs) {
  // 96 MiB of photographs that deflate to little: the file is small, what it
  // inflates to is not.
  Json photos = Json::array();
  TempDir dir;
  const auto path = dir / "wide.talvin.zip";
  {
    // Holds the manifest's place at the front; its text can be filled in only after the loop has
    // collected the photo records.
    std::vector<ZipItem> items = {{"manifest.json", ""}};
    for (int i = 0; i < 4; ++i) {
      const std::string name = "p" + std::to_string(i) + ".jpg";
      photos.push_back(photoJson(hexId(11 + i), hexId(1), name, i ? "leaf" : "whole"));
      // 24 MiB of one repeated letter per photograph, four times over. The enclosing block frees
      // these strings before the child is forked.
      items.push_back({"photos/" + name, std::string(24u << 20, char('a' + i))});
    }
    items[0].bytes = jsonText(manifestJson(Json::array({plantJson(hexId(1), "Acer rubrum")}), photos));
    writeFile(path, zipOf(items));
  }
  ASSERT_LT(std::filesystem::file_size(path), 2u << 20);
  const long rise = peakRiseOfChild([&] {
    const ImportPreview preview = service().inspect(SyncService::openBundleFile(path));
    // Throwing makes the helper report -1, so an inspection that finds too few photographs cannot
    // pass as a thrifty one.
    if (preview.photoEntries.size() != 4) throw std::runtime_error("photographs missing");
  });
  ASSERT_GE(rise, 0);
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's shadow memory inflates the figure
  // A single inflated photograph takes 24 MiB, so a rise below that shows that not even one was
  // held whole.
  EXPECT_LT(rise, 24) << "MiB above the start";
#endif
}

TEST_F(BundleTest, ClassifiesNewChangedUnchangedAndNameMatchedEntries) {
  Plant same = saveEntry("Acer rubrum");
  Plant edited = saveEntry("Quercus alba");
  Plant twin = saveEntry("Ilex opaca");
  Plant otherKind = saveEntry("Fire blight", "Disease");

  Json incomingEdited = edited.toJson();
  incomingEdited["common"] = "white oak";
  incomingEdited["fields"]["10"] = "Tall";
  // Produces no row of its own: the three expected below are the common name, field 10 and the
  // photograph.
  incomingEdited["fields"]["2"] = "Quercus alba";
  // Another id but, apart from case and outer spaces, the name of `twin`, so it must be matched to
  // that local entry instead of counting as new.
  Json namesake = plantJson(hexId(3), "  ILEX opaca ");
  Json sameNameOtherKind = plantJson(hexId(4), "Fire blight");  // a plant, not a disease
  Json manifest = manifestJson(Json::array({same.toJson(), incomingEdited, namesake, sameNameOtherKind}),
                               Json::array({photoJson(hexId(31), edited.id, "q.jpg")}));
  const ImportPreview preview = service().inspect(withManifest(manifest, {{"photos/q.jpg", "oak"}}));

  // Only the entry of the other kind is new. The unchanged entry appears neither here nor among
  // the changes, which hold just the edited one and the namesake.
  ASSERT_EQ(preview.newCount, 1);
  EXPECT_EQ(preview.newPlants[0].id, hexId(4));
  ASSERT_EQ(preview.changes.size(), 2u);
  EXPECT_EQ(preview.changes[0].id, edited.id);
  const auto& rows = preview.changes[0].differences;
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (FieldDifference{"Common name", "", "white oak"}));
  EXPECT_EQ(rows[1].label, Catalog::label(10));
  // An absent numbered field is shown as "(empty)", whereas the missing common name above stays an
  // empty text.
  EXPECT_EQ(rows[1].existing, "(empty)");
  EXPECT_EQ(rows[2], (FieldDifference{"Photo: leaf (" + hexId(31) + ")", "(none)", "New image"}));

  EXPECT_EQ(preview.changes[1].id, hexId(3));
  EXPECT_EQ(preview.changes[1].differences.front(),
            (FieldDifference{"Record identity", "Local record " + twin.id, "Different shared record " + hexId(3)}));
  ASSERT_NE(preview.duplicates.find(hexId(3)), nullptr);
  // The map leads from the incoming id to the local one, not the other way round.
  EXPECT_EQ(*preview.duplicates.find(hexId(3)), twin.id);
  EXPECT_EQ(preview.duplicates.size(), 1u);
  // The photograph is read only now, through the archive that the preview carries along, so the
  // preview must remain usable after inspect() has returned.
  EXPECT_EQ(preview.archive->read(preview.photoEntries.at("photos/q.jpg")).bytes, "oak");
  (void)otherKind;
}

TEST(DescribeChanges, RowsComeInTheirFixedOrder) {
  // There is no fixture here to prepare the catalogue, and the expected labels below are looked up
  // in it.
  Catalog::load(HVL_ASSETS_DIR);
  Plant local = Plant::empty(hexId(1), hexId(9), 1);
  local.latin = "Acer";
  local.fields.set("2", "x");
  local.fields.set("_research_sources", "[]");
  local.fields.set(EntryTypes::otherKey("Host plants"), "oak");
  // Copied before the edits, so each difference comes from one of the lines that follow.
  Plant incoming = local;
  incoming.latin = "Acer rubrum";
  incoming.deleted = true;
  incoming.fields.set("10", "ten");
  incoming.fields.set("2", "y");
  incoming.fields.set("_research_sources", "[\"https://a\"]");
  incoming.fields.set(EntryTypes::otherKey("Host plants"), "maple");
  incoming.fields.set("99", "odd");
  incoming.fields.set("_entry_kind", "Insect");
  const Photo both("p1", local.id, "leaf", "a.jpg", 5, "", "");
  // Shares its id with `both` but differs in category, image and credit, and so yields three rows.
  // The changed file name yields none.
  const Photo moved("p1", local.id, "fruit", "b.jpg", 6, "Ann", "");
  const Photo gone("p2", local.id, "whole", "c.jpg", 5);

  // The local photographs come first, the incoming ones second; p2 is only among the local ones.
  const auto rows = describeChanges(local, incoming, {{"p1", both}, {"p2", gone}}, {{"p1", moved}});
  std::vector<std::string> labels;
  for (const auto& row : rows) labels.push_back(row.label);
  // Field 10 stands before field 2, as in a comparison of texts rather than numbers, and field 99
  // gets a generic label. The changed "_research_sources" has no row at all.
  EXPECT_EQ(labels,
            (std::vector<std::string>{"Latin name", "Deleted", Catalog::label(10), Catalog::label(2), "Field 99",
                                      "Entry type", "Host plants", "Photo category: p1", "Photo: fruit (p1)",
                                      "Photo attribution: fruit (p1)", "Photo: whole (p2)"}));
  EXPECT_EQ(rows[1].existing, "false");
  EXPECT_EQ(rows[8].existing, "Local image (5)");
  // The source is empty, so the text ends right after "source: " with its trailing space.
  EXPECT_EQ(rows[9].incoming, "Credit: Ann; source: ");
  EXPECT_EQ(rows[10].incoming, "(not in shared copy)");
}

}  // namespace
}  // namespace hvl::test

/*
 * Sets up a real plant library in an admitted test workspace and fills it with generated entries
 * and photographs. The fixture owns the one open store, while the generator only builds Plant and
 * Photo values. Rows reach the database either through the store's save and addPhoto or, in bulk,
 * through insertBulk. A single serial counter in the generator feeds names, timestamps and the
 * choice of kind, and entries and photos both advance it, so the order of calls shapes the data as
 * much as the seed does.
 */
#include "tests/support/library_fixture.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "app/core/catalog.h"
#include "app/core/entry_types.h"
#include "app/core/trait_inference.h"
#include "app/core/traits.h"
#include "app/platform/token.h"

namespace hvl::test {

LibraryFixture::LibraryFixture(const Clock& clock) {
  admit();
  makeLibraryFolder();
  _storage = std::make_unique<PlantStorage>(clock);
  _storage->open(library());
}

// An exception leaving a destructor would end the whole test process, so a failure while closing
// is swallowed.
LibraryFixture::~LibraryFixture() {
  try {
    if (_storage) _storage->close();
  } catch (...) {
  }
}

// The old store is destroyed when the new one replaces it, so a reference taken earlier from
// storage() dangles; go on with the returned one.
PlantStorage& LibraryFixture::reopen(const Clock& clock) {
  _storage->close();
  _storage = std::make_unique<PlantStorage>(clock);
  _storage->open(library());
  return *_storage;
}

std::string tinyPng() {
  static const char bytes[] =
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00"
      "\x00\x01\x08\x06\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\x9c\x63"
      "\xf0\xe9\xb1\xf9\x0f\x00\x04\x50\x02\x14\x55\xe4\x71\x60\x00\x00\x00\x00\x49\x45\x4e\x44"
      "\xae\x42\x60\x82";
  // The length is passed because the data holds zero bytes, where a plain C string conversion
  // would stop; minus one drops the literal's own terminator.
  return std::string(bytes, sizeof bytes - 1);
}

std::vector<Plant> LibraryFixture::saveEntries(EntryGenerator& generator, int count) {
  std::vector<Plant> saved;
  for (int i = 0; i < count; ++i) {
    Plant p = generator.next(_storage->deviceId());
    // Saving has to come before the move below, which leaves p without its contents.
    _storage->save(p, "create");
    saved.push_back(std::move(p));
  }
  return saved;
}

Photo LibraryFixture::addPhoto(const Plant& plant, const std::string& category, const std::string& credit) {
  return _storage->addPhoto(plant, category, tinyPng(), "png", credit);
}

namespace {

const std::vector<std::string> kGenera = {
    "Acer",         "Quercus",   "Magnolia",  "Ilex",      "Cornus",    "Rhododendron", "Viburnum", "Hydrangea",
    "Salvia",       "Echinacea", "Rudbeckia", "Asclepias", "Juniperus", "Pinus",        "Betula",   "Camellia",
    "Liriodendron", "Lonicera",  "Clematis",  "Hosta",     "Carex",     "Panicum",      "Osmunda",  "Vaccinium"};
const std::vector<std::string> kEpithets = {
    "rubrum",     "alba",         "virginiana", "opaca",       "florida",      "maximum",  "dentatum", "quercifolia",
    "greggii",    "purpurea",     "hirta",      "tuberosa",    "virginiana",   "taeda",    "nigra",    "japonica",
    "tulipifera", "sempervirens", "armandii",   "plantaginea", "pensylvanica", "virgatum", "regalis",  "corymbosum"};
const std::vector<std::string> kCommon = {"red maple",   "white oak",  "sweetbay",         "American holly",
                                          "dogwood",     "rosebay",    "arrowwood",        "oakleaf hydrangea",
                                          "autumn sage", "coneflower", "black-eyed Susan", "butterfly weed"};
const std::vector<std::string> kHabit = {"Tree",        "Deciduous shrub", "Herbaceous perennial", "Vine, climber",
                                         "Groundcover", "Annual",          "Ornamental grass",     "Fern",
                                         "tree/shrub",  "Trees and shrubs"};
const std::vector<std::string> kFoliage = {"Deciduous", "Evergreen", "Semi-evergreen shrub", "semi deciduous"};
const std::vector<std::string> kLight = {"Full sun", "Full sun to part shade", "Partial shade", "Deep shade", "N/A"};
const std::vector<std::string> kLeafType = {"Simple, ovate",
                                            "Pinnately compound, lanceolate leaflets",
                                            "Simple, elliptic to obovate",
                                            "Palmately compound",
                                            "Needle-like",
                                            "Simple, cordate",
                                            "Bipinnate"};
const std::vector<std::string> kArrangement = {"Alternate", "Opposite", "Whorled", "Basal rosette",
                                               "Alternately arranged"};
const std::vector<std::string> kMargin = {"Entire", "Serrated", "Crenate", "Lobed", "Spiny", "Wavy, undulate"};
const std::vector<std::string> kSurface = {
    "Glossy above, dull below", "Hairy", "Leathery", "Waxy", "Variegated", "Matte"};
const std::vector<std::string> kStem = {
    "Smooth grey bark", "Peeling, exfoliating bark", "Furrowed", "Woody", "Herbaceous", "Thorny stems",
    "Spines at nodes"};
const std::vector<std::string> kSeason = {"Spring", "Late spring to summer", "Summer", "Fall",
                                          "Winter", "Spring, fall"};
const std::vector<std::string> kColor = {
    "White", "Pink", "Red", "Yellow", "Orange", "Purple", "Blue", "Green", "White, other colors"};
const std::vector<std::string> kFruitColor = {"Red",    "Orange", "Yellow", "Black", "Blue",
                                              "Purple", "Green",  "Brown",  "White"};
const std::vector<std::string> kFruitType = {"Berry",  "Drupe", "Capsule", "Cone",  "Nuts",
                                             "Achene", "Pod",   "Pome",    "Samara"};
const std::vector<std::string> kWords = {
    "tolerates", "clay",        "soil",  "moist",   "well-drained", "native",    "eastern", "North",    "America",
    "attracts",  "pollinators", "birds", "prune",   "after",        "flowering", "slow",    "growing",  "hardy",
    "zones",     "mulch",       "roots", "shallow", "specimen",     "border",    "hedge",   "woodland", "garden"};

}  // namespace

EntryGenerator::EntryGenerator(uint32_t seed) : _random(seed) {}

// The distribution includes both ends, hence size() - 1; an empty list would wrap that to a huge
// index, so options must not be empty. Each call advances _random, so adding or moving a pick
// changes all values drawn after it for the same seed.
std::string EntryGenerator::pick(const std::vector<std::string>& options) {
  return options[std::uniform_int_distribution<size_t>(0, options.size() - 1)(_random)];
}

std::string EntryGenerator::sentence(int words) {
  std::string out;
  for (int i = 0; i < words; ++i) {
    if (i) out += ' ';
    out += pick(kWords);
  }
  out[0] = char(std::toupper(static_cast<unsigned char>(out[0])));
  return out + ".";
}

// Only reads the serial; the overload advances it, so an entry counts once. With a fresh generator
// and no photos in between, the eighth entry (n = 7) is a Disease, the fourteenth an Insect and
// the eighteenth a Weed, repeating every 20 serials. Calls to photoFor use up serials too and can
// step over these values.
Plant EntryGenerator::next(const std::string& deviceId) {
  const uint64_t n = _serial;
  // One entry in twenty is a disease, insect or weed, as in a real library.
  if (n % 20 == 7) return next(deviceId, "Disease");
  if (n % 20 == 13) return next(deviceId, "Insect");
  if (n % 20 == 17) return next(deviceId, "Weed");
  return next(deviceId, "Plant");
}

Plant EntryGenerator::next(const std::string& deviceId, const std::string& kind) {
  const uint64_t n = _serial++;
  // The id comes from newToken(), not from _random, so the seed does not fix it. Creation times do
  // follow the serial, 1000 apart: n = 7 gives 1'700'000'000'007'000.
  Plant plant = Plant::empty(newToken(), deviceId, 1'700'000'000'000'000 + int64_t(n) * 1000);
  // Genus and epithet repeat soon, with 24 of each to draw from; the serial in the selection name
  // is what keeps Latin names distinct.
  const std::string latin = pick(kGenera) + " " + pick(kEpithets) + " 'Selection " + std::to_string(n) + "'";
  plant.setField(2, latin);
  plant.setField(4, pick(kCommon));
  EntryTypes::setKind(plant, kind);
  if (kind == "Plant") {
    plant.setField(3, pick(kGenera) + "aceae");
    plant.setField(5, pick(kHabit));
    plant.setField(6, pick(kFoliage));
    plant.setField(12, pick(kLight));
    plant.setField(21, pick(kLeafType));
    plant.setField(22, pick(kArrangement));
    plant.setField(23, pick(kMargin));
    plant.setField(25, pick(kSurface));
    plant.setField(31, pick(kStem));
    plant.setField(35, pick(kSeason));
    plant.setField(36, pick(kColor));
    plant.setField(45, pick(kFruitColor));
    plant.setField(47, pick(kFruitType));
    // Most of the remaining text rows hold a sentence or two; some stay empty.
    for (int row : Catalog::textRows()) {
      // Rows filled from the phrase lists above keep their values, and 2 and 4 are named outright
      // so that the Latin and common names are never overwritten by a sentence. Of the other rows,
      // about seven in ten get text.
      if (plant.fields.contains(std::to_string(row)) || row == 2 || row == 4) continue;
      if (std::uniform_int_distribution<int>(0, 9)(_random) < 7)
        plant.setField(row, sentence(std::uniform_int_distribution<int>(4, 14)(_random)));
    }
    // Some values chosen by hand, the rest filled as the editor's auto-fill would.
    for (const TraitGroup& group : Traits::vocabulary())
      if (std::uniform_int_distribution<int>(0, 3)(_random) == 0) {
        // The result of find is dereferenced unchecked, so a new plant must already hold a list
        // for each vocabulary group. About one group in four gets a value here.
        auto& values = *plant.traits.find(group.name);
        values.push_back(group.values[std::uniform_int_distribution<size_t>(0, group.values.size() - 1)(_random)]);
      }
    // Has to run after the last field is set, since it reads the texts; the values chosen above
    // are passed in along with them.
    plant.traits = inferTraits(plant.fields, plant.traits);
  } else {
    for (const std::string& label : EntryTypes::otherFields(kind))
      plant.fields.set(EntryTypes::otherKey(label), sentence(std::uniform_int_distribution<int>(5, 16)(_random)));
  }
  return plant;
}

// Advances the shared serial first, so the time is later than the entry's: right after a fresh
// generator's first entry the serial becomes 2 and the photo is stamped created_at + 2. Every
// third serial has a credit and every fifth a source, so 15 has both and 7 neither.
Photo EntryGenerator::photoFor(const Plant& plant, const std::string& category) {
  const std::string id = newToken();
  const int64_t at = plant.created_at + int64_t(++_serial);
  return Photo(id, plant.id, category, id + ".jpg", at, (_serial % 3 == 0) ? "Photo by the author" : "",
               (_serial % 5 == 0) ? "https://commons.wikimedia.org/wiki/File:Example.jpg" : "");
}

void insertBulk(PlantStorage& storage, const std::vector<Plant>& plants, const std::vector<Photo>& photos) {
  storage._operation([&] {
    SQLite::Database& db = storage.db();
    // IMMEDIATE takes the write lock at the start rather than at the first insert. If anything
    // below throws, the transaction object rolls back on destruction, so plants and photos are
    // stored together or not at all.
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    if (!plants.empty()) {
      // One statement, built from the first row, serves the whole list, so all rows must have the
      // same columns in the same order. A plant whose id is already stored replaces that row.
      SQLite::Statement insert(db, insertStatementFor("INSERT OR REPLACE", "plants", plants.front().toRow()));
      for (const Plant& p : plants) {
        // SQLite refuses new bindings on a statement that has run and not been reset; on the first
        // pass this changes nothing.
        insert.reset();
        bindRow(insert, p.toRow());
        insert.exec();
      }
    }
    if (!photos.empty()) {
      // Plain INSERT, unlike for plants: a photo id already present throws and undoes the plants
      // of this call as well.
      SQLite::Statement insert(db, insertStatementFor("INSERT", "photos", photos.front().toRow()));
      for (const Photo& p : photos) {
        insert.reset();
        bindRow(insert, p.toRow());
        insert.exec();
      }
    }
    transaction.commit();
  });
}

}  // namespace hvl::test

/*
 * Builds a small but complete library copy on disk whose contents follow from index numbers alone.
 * Ids and file names are computed from the index on demand, so the provenance list, the database
 * rows and the photo files refer to each other without any shared state, and a test can work out
 * the expected value for any record. write() makes the whole copy, and execute() then changes its
 * database.
 */
#pragma once
// A desktop test copy of a NAS library as it is prepared outside the program:
// an older-schema database (user_version 2), one file per photograph and the
// provenance list. Header only, shared by the tests and the demo folders tool.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "app/base/json.h"
#include "tests/support/temp_home.h"

namespace hvl::test {

struct SnapshotCopy {
  static constexpr int kEntries = 94;
  static constexpr int kPhotos = 97;

  // 32 hex characters for record ids, 64 for photo file names.
  static std::string entryId(int i) { return hex(i, 0xa0, 32); }
  static std::string photoId(int i) { return hex(i, 0xb0, 32); }
  // Each kind of name has its own salt, so entry 5, photo 5 and its file start from different
  // numbers.
  static std::string fileName(int i) { return hex(i, 0xc0, 64); }
  // Entry i has one photograph; the first three have a second one.
  static int ownerOf(int photo) { return photo < kEntries ? photo : photo - kEntries; }
  // Index 9 gives "Acer sp. 09". commonOf uses the same remainder by 8, so the two names belong
  // together ("Maple 9"), and the number keeps them distinct.
  static std::string latinOf(int i) {
    static const char* genera[] = {"quercus", "Acer", "Betula", "Cornus", "Ilex", "Magnolia", "Pinus", "Salix"};
    char index[8];
    std::snprintf(index, sizeof index, "%02d", i);
    return std::string(genera[i % 8]) + " sp. " + index;
  }
  static std::string commonOf(int i) {
    static const char* names[] = {"Oak", "Maple", "Birch", "Dogwood", "Holly", "Magnolia", "Pine", "Willow"};
    return std::string(names[i % 8]) + " " + std::to_string(i);
  }

  // Writes a complete, valid copy to `folder`; `photoBytes` gives each file's bytes.
  static void write(
      const std::filesystem::path& folder,
      const std::function<std::string(int)>& photoBytes = [](int i) { return "photograph " + std::to_string(i); }) {
    namespace fs = std::filesystem;
    fs::create_directories(folder / "photos");
    writeFile(folder / "NO_PRODUCTION_APPLY.txt",
              "Desktop preview copy.\nNo NAS recovery, apply, or publish may use this folder.\n");
    Json provenance = Json::array();
    for (int i = 0; i < kPhotos; ++i)
      provenance.push_back({{"id", photoId(i)}, {"attribution_review_required", true}, {"origin", "nas-export"}});
    writeFile(folder / "original_photo_metadata.json", jsonText(provenance));

    // The folder must not hold these tables yet, as CREATE TABLE below would fail on them.
    SQLite::Database db((folder / "plants.sqlite").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(
        "CREATE TABLE plants(id TEXT PRIMARY KEY, latin TEXT NOT NULL, common TEXT NOT NULL,"
        " fields_json TEXT NOT NULL, traits_json TEXT NOT NULL, created_at INTEGER NOT NULL,"
        " updated_at INTEGER NOT NULL, updated_by TEXT NOT NULL, deleted INTEGER NOT NULL DEFAULT 0);"
        "CREATE TABLE photos(id TEXT PRIMARY KEY, plant_id TEXT NOT NULL, category TEXT NOT NULL,"
        " file_name TEXT NOT NULL, updated_at INTEGER NOT NULL, credit TEXT, source TEXT,"
        " FOREIGN KEY(plant_id) REFERENCES plants(id));"
        "PRAGMA user_version=2;");
    // One transaction spares SQLite a commit for each of the 191 rows; a throw before commit
    // leaves the tables empty, though files already written stay.
    SQLite::Transaction transaction(db);
    SQLite::Statement plant(db, "INSERT INTO plants VALUES(?,?,?,?,?,?,?,?,?)");
    for (int i = 0; i < kEntries; ++i) {
      Json fields = {{"2", latinOf(i)}, {"4", commonOf(i)}, {"_entry_kind", "Plant"}};
      plant.bind(1, entryId(i));
      plant.bind(2, latinOf(i));
      plant.bind(3, commonOf(i));
      plant.bind(4, jsonText(fields));
      plant.bind(5, "{}");
      plant.bind(6, int64_t{1700000000000000} + i);
      plant.bind(7, int64_t{1700000000000000} + i);
      plant.bind(8, std::string(32, 'd'));
      // Entry 0 alone is marked deleted, leaving 93 live ones. It still owns photos 0 and 94, so
      // the copy also covers photographs of a deleted entry.
      plant.bind(9, i == 0 ? 1 : 0);
      plant.exec();
      plant.reset();
    }
    SQLite::Statement photo(db, "INSERT INTO photos VALUES(?,?,?,?,?,?,?)");
    for (int i = 0; i < kPhotos; ++i) {
      photo.bind(1, photoId(i));
      photo.bind(2, entryId(ownerOf(i)));
      // Photos 94 to 96 are the second ones of entries 0 to 2 and get another category than the
      // first.
      photo.bind(3, i < kEntries ? "whole" : "leaf");
      photo.bind(4, fileName(i));
      photo.bind(5, int64_t{1700000000000000} + i);
      if (i == 1) {
        photo.bind(6, "R. Field");
        photo.bind(7, "Herbarium scan 12");
      } else {
        // Binding without a value stores NULL. It is done on each pass because reset() keeps old
        // bindings, and photo 1's credit and source would otherwise carry over to the later rows.
        photo.bind(6);
        photo.bind(7);
      }
      photo.exec();
      photo.reset();
      writeFile(folder / "photos" / fileName(i), photoBytes(i));
    }
    transaction.commit();
  }

  // Runs SQL on a written copy's database (to spoil it).
  static void execute(const std::filesystem::path& folder, const std::string& sql) {
    // Opened without OPEN_CREATE, so a wrong folder throws instead of leaving a new empty database
    // there.
    SQLite::Database db((folder / "plants.sqlite").string(), SQLite::OPEN_READWRITE);
    db.exec(sql);
  }

 private:
  // Repeatable pseudo-random digits: unsigned arithmetic wraps by definition, and each step adds
  // two digits from bits 16 to 23 of n. For i = 0 and salt 0xa0, n starts at 160 and gives "00",
  // then becomes 468792409 and gives "f1", so entryId(0) begins "00f1". Changing a constant
  // renames all records and files.
  static std::string hex(int i, int salt, size_t length) {
    std::string out;
    for (unsigned n = static_cast<unsigned>(i) * 2654435761u + static_cast<unsigned>(salt); out.size() < length;
         n = n * 1103515245u + 12345u) {
      char digit[3];
      std::snprintf(digit, sizeof digit, "%02x", (n >> 16) & 0xff);
      out += digit;
    }
    return out.substr(0, length);
  }
};

}  // namespace hvl::test

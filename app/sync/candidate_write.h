#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/base/json.h"
#include "app/core/sql_row.h"

namespace SQLite {
class Database;
}

namespace hvl {

// What a reconciliation decided, as the candidate write needs it. Id-keyed
// maps are ordered objects in the order the reconciliation built them.
struct CandidateWriteInputs {
  std::filesystem::path candidate;  // holds plants.sqlite and photos/
  Json mergedPlants = Json::object();
  Json mergedPhotos = Json::object();                  // ascending id order
  std::map<std::string, std::filesystem::path> media;  // sha256 -> verified file
  std::map<std::string, SqlRow> localPlantRows;
  std::map<std::string, SqlRow> localPhotoRows;
  Json localPhotoRecords = Json::object();
  std::vector<std::string> remoteDeleted;  // baseline order
  Json remotePlants = Json::object();
  Json remotePhotos = Json::object();
  Json stagePhotos = Json::object();  // the manifest's own photo entries
  bool reviewTableExisted = false;
  int64_t reviewCount = 0;
  int64_t remoteCursor = 0;
  std::string manifestSha256;
};

// The photograph rows of the new generation, in merged order; new media are
// copied into the candidate's photos/ under fresh names first.
std::vector<SqlRow> candidatePhotographRows(const CandidateWriteInputs& inputs);
// Rewrites the candidate database in one transaction; any failure rolls all
// of it back. `now` stamps presentation rows that change.
void writeReconciledCandidate(SQLite::Database& db, const CandidateWriteInputs& inputs,
                              const std::vector<SqlRow>& photoRows, int64_t now);
// Integrity, foreign keys and schema version after the commit.
void validateCandidate(SQLite::Database& db);

// A photo record whose attribution the library has not confirmed.
bool needsAttributionReview(const Json& record);

}  // namespace hvl

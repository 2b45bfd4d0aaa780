#pragma once

// Every table of an outbox's client.sqlite is declared here, so the schema of
// the store lives in one file. Who creates what:
//  - FileBackedOutbox::initializeFileBacked creates the first six, in this
//    order, with plain CREATE TABLE (createFileBackedSchema);
//  - PublicationIdentity::bindPending creates x21b7_identity when absent;
//  - the archived publication creates archived_publication when absent, with
//    kArchivedPublicationTable, inside its own write transaction;
//  - the activation binding creates x18b6_activation when absent, with
//    kActivationTable.
// No table has a foreign key.

namespace SQLite {
class Database;
}

namespace hvl::outbox_sql {

inline constexpr const char* kStateTable =
    "CREATE TABLE state(id INTEGER PRIMARY KEY CHECK(id=1),cursor INTEGER NOT NULL,snapshot TEXT NOT NULL,"
    "fingerprint TEXT NOT NULL)";
inline constexpr const char* kPendingTable =
    "CREATE TABLE pending(id INTEGER PRIMARY KEY CHECK(id=1),batch_sha256 TEXT NOT NULL,payload TEXT NOT NULL,"
    "target_snapshot TEXT NOT NULL,media_json TEXT NOT NULL)";
inline constexpr const char* kAcknowledgmentsTable =
    "CREATE TABLE acknowledgments(batch_sha256 TEXT PRIMARY KEY,receipt TEXT NOT NULL)";
inline constexpr const char* kChunksTable =
    "CREATE TABLE x18_chunks(digest TEXT NOT NULL,offset INTEGER NOT NULL,bytes INTEGER NOT NULL,"
    "chunk_sha256 TEXT NOT NULL,PRIMARY KEY(digest,offset))";
inline constexpr const char* kChunkBindingTable =
    "CREATE TABLE x18_chunk_binding(id INTEGER PRIMARY KEY CHECK(id=1),batch_sha256 TEXT NOT NULL,"
    "inventory_sha256 TEXT NOT NULL)";
inline constexpr const char* kFileBackedTable =
    "CREATE TABLE x18_file_backed(id INTEGER PRIMARY KEY CHECK(id=1),media_root TEXT NOT NULL)";
inline constexpr const char* kIdentityTable =
    "CREATE TABLE IF NOT EXISTS x21b7_identity(batch_sha256 TEXT PRIMARY KEY,application_root TEXT NOT NULL,"
    "device_id TEXT NOT NULL,inspection_sha256 TEXT NOT NULL)";
inline constexpr const char* kArchivedPublicationTable =
    "CREATE TABLE IF NOT EXISTS archived_publication(id INTEGER PRIMARY KEY CHECK(id=1),"
    "batch_sha256 TEXT NOT NULL,progress TEXT NOT NULL)";
inline constexpr const char* kActivationTable =
    "CREATE TABLE IF NOT EXISTS x18b6_activation(id INTEGER PRIMARY KEY CHECK(id=1),binding TEXT NOT NULL)";

// The six tables of a new file-backed store, in order; the caller holds the
// write transaction.
void createFileBackedSchema(SQLite::Database& db);

// Whether the table exists in the store.
bool hasTable(SQLite::Database& db, const char* name);

}  // namespace hvl::outbox_sql

#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/platform/file_hash.h"
#include "app/platform/file_identity.h"

namespace hvl {

// The digests an activation or reconciliation takes of library generation
// files, kept while it runs on this thread so its repeated checks of the same
// unchanged files read them once. A file's entry is keyed by its identity
// (device, inode, size, modification and change times) and is kept only when
// that identity held across the read and the file had settled before it (a
// write within the file system's timestamp tick could otherwise go unseen).
// Without an active scope every call reads the file.
class GenerationDigests {
 public:
  using Hashed = FileDigest;  // what was read, and its SHA-256

  // Active on this thread until destroyed; an inner scope uses the outer one.
  // Given `shared`, that store is made active instead of a new one, so the
  // steps of one run (a download's prepare, then its apply) share it; they
  // must not run at the same time.
  class Scope {
   public:
    Scope();
    explicit Scope(GenerationDigests& shared);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    std::unique_ptr<GenerationDigests> _owned;
    bool _activated = false;
  };

  // The file's length and SHA-256 (plain-file guard first).
  static Hashed of(const std::filesystem::path& file);
  // The same for a file the caller has just found plain and resolving to
  // itself: the guard is not taken again.
  static Hashed ofGuarded(const std::filesystem::path& file);

  // What `check` returns for the database file; inside a scope the result is
  // reused while the file's identity and SQLite's file change counter are
  // those it had when `check` passed, and for any database file of the same
  // bytes (a verified copy need not be checked again). `check` must depend on
  // the file's bytes alone. A throwing check is never remembered.
  static std::vector<std::string> checkedDatabase(const std::filesystem::path& database,
                                                  const std::function<std::vector<std::string>()>& check);

  // Inside a scope, the identity and SQLite change counter of a database
  // file that still has the bytes a passing `checkedDatabase` check read
  // (by its own identity, or by a settled digest of the same bytes); none
  // otherwise.
  static std::optional<std::pair<platform::FileIdentity, uint32_t>> checkedState(const std::filesystem::path& database);

  // Inside a scope, waits until files just written have settled, so that the
  // reads verifying them are remembered for every later check; skipped when
  // the files are too small for re-reading them to cost more than the wait.
  static void awaitSettled(const std::vector<std::filesystem::path>& files);

  // While one lives (inside a scope), a copy just made from verified bytes
  // may be taken to hold them until the next copy of it reads it: checks
  // see the presumed digests without reading the copy, and copyFile, reading
  // it, confirms them. When it ends, a digest nobody read is forgotten.
  class Presumption {
   public:
    Presumption();
    ~Presumption();
    Presumption(const Presumption&) = delete;
    Presumption& operator=(const Presumption&) = delete;

   private:
    bool _started = false;
  };
  // Inside a Presumption, takes `expected` as the digest of `file` when the
  // file has settled; answers whether it did (if not, the caller reads the
  // file back itself).
  static bool presume(const std::filesystem::path& file, const Hashed& expected);
  // Copies `from` to the new file `to` like platform::copyFileExclusive. When
  // `from`'s digest is presumed, the copy goes through user space and hashes
  // what it reads, so that one read both copies and checks it: bytes other
  // than the presumed ones fail with "Application generation copy differs".
  static void copyFile(const std::filesystem::path& from, const std::filesystem::path& to);
  // Copies each `from` to its new file `to` as copyFile does, on a few
  // threads, starting each copy's writeback as it ends and passing
  // `faultName` after each (one at a time). Fails like the loop of copyFile
  // calls in the same order would: with the first failing pair's error, once
  // every pair before it was copied; a pair after it may be copied too.
  static void copyFiles(const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& pairs,
                        std::string_view faultName);
  // Copies the database `from` to the new file `to` like copyFiles, through
  // user space, and runs `check` over the bytes it read, held in memory, so
  // that checkedDatabase finds the result for any file of those bytes (the
  // copy included) without reading it again. `check` must answer what the
  // checkedDatabase check answers for a file of the same bytes; a failing one
  // is not remembered (that check then reads the file and says why). Without
  // a scope, or above maxBytes, it only copies.
  // `meanwhile` runs on this thread while `check` runs on another (it runs
  // after the copy in any case); its failure is thrown once the check ended.
  static void copyDatabase(const std::filesystem::path& from, const std::filesystem::path& to,
                           std::string_view faultName, uint64_t maxBytes,
                           const std::function<std::vector<std::string>(std::string_view bytes)>& check,
                           const std::function<void()>& meanwhile = {});

  // Inside a scope, runs the checkedDatabase `check` of a database file on
  // another thread while the caller goes on, unless its result is known; the
  // destructor waits for it and keeps a passing result under the rule of
  // checkedDatabase, so a later checkedDatabase of the unchanged file takes
  // it. A failing check is not remembered: the later check reads the file
  // again and says why. `check` must be safe to run on another thread.
  class CheckAhead {
   public:
    CheckAhead(const std::filesystem::path& database, std::function<std::vector<std::string>()> check);
    ~CheckAhead();
    CheckAhead(const CheckAhead&) = delete;
    CheckAhead& operator=(const CheckAhead&) = delete;

   private:
    struct Run;
    std::unique_ptr<Run> _run;
  };
  // Inside a scope, reads the files whose digests are not known yet on a few
  // threads and keeps them under the rule of `of`, so the checks after it find
  // them; a file that cannot be read or changes is left to those checks.
  static void readAhead(const std::vector<std::filesystem::path>& files);
  // Whether a file under `folder` still has a presumed digest nobody read.
  static bool unreadPresumption(const std::filesystem::path& folder);

  // Bytes read for digests and database checks while a scope was active on
  // this thread (for tests and benchmarks).
  static uint64_t bytesRead();

  GenerationDigests();
  ~GenerationDigests();

 private:
  struct State;
  std::unique_ptr<State> _state;
};

}  // namespace hvl

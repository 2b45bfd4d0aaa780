/*
 * Remembers file digests and database check results so that unchanged files need not be read
 * again. A Scope makes one memory active for the calling thread; without one, digests, checks and
 * copies run directly and nothing is kept. Entries are keyed by file identity and stored only when
 * that identity held across the read and the file had settled. Within a Presumption, a digest can
 * be taken on trust until a copy reads the bytes and confirms it. CheckAhead and the parallel
 * readers do their work on other threads, but the shared maps are changed only by the thread that
 * owns the active memory.
 */
#include "app/sync/generation_digests.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>

#include "app/base/errors.h"
#include "app/base/on_threads.h"
#include "app/platform/fault.h"
#include "app/platform/file_copy.h"
#include "app/platform/file_hash.h"
#include "app/platform/file_identity.h"
#include "app/platform/fs.h"
#include "app/platform/path_guards.h"

namespace hvl {
namespace {

namespace fs = std::filesystem;
using Identity = platform::FileIdentity;

// Below this, reading the files again at every check costs less than waiting
// for them to settle.
constexpr int64_t kSettleWorthBytes = 16 * 1024 * 1024;

// Thread-local, so a worker thread sees null here. Workers therefore fill slots of their own, and
// the calling thread merges them into the maps, which have no lock.
thread_local GenerationDigests* active = nullptr;
thread_local bool presuming = false;
// Added to by the calling thread only, after a worker has handed back its count. Plain copies that
// compute no digest are not counted.
thread_local uint64_t readBytes = 0;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Old enough before its read, a file cannot have been written again in the
// same timestamp tick without its times moving.
bool settled(const fs::path& file, const Identity& identity, int64_t startNs) {
  // The later of the two times counts. With a settling time of 2 s, a file last changed at 10 s
  // passes for a read begun at 12 s, but not for one begun at 11.9 s.
  return startNs - std::max(identity.modifiedNs, identity.changedNs) >= platform::settleNs(file, identity);
}

using Key = std::tuple<uint64_t, uint64_t, int64_t, int64_t, int64_t>;
// The path is not part of the key, so hard links to one file share an entry. A changed size or
// time gives another key, and the old entry simply stops matching.
Key keyOf(const Identity& identity) {
  return {identity.device, identity.inode, identity.size, identity.modifiedNs, identity.changedNs};
}

// Below this, one thread reads or copies the files faster than several start.
constexpr int64_t kParallelWorthBytes = 4 * 1024 * 1024;

// Copies and reads stop handing out files after the first failure.
std::vector<std::exception_ptr> inParallel(size_t count, const std::function<void(size_t)>& work) {
  // Uses one to four threads: 16 cores give 4, 2 cores give 2, and an unknown count, reported as
  // 0, gives 1.
  return onThreads(count, std::min<size_t>(4, std::max(1u, std::thread::hardware_concurrency())), work, true);
}

int64_t totalBytes(const std::vector<std::optional<Identity>>& identities) {
  int64_t total = 0;
  // Files without an identity add nothing here; the copy or read itself deals with them.
  for (const std::optional<Identity>& identity : identities)
    if (identity) total += identity->size;
  return total;
}

}  // namespace

// Confirmed and presumed knowledge stay in separate maps, so that dropping a presumption cannot
// leave an unproven digest or check result behind.
struct GenerationDigests::State {
  std::map<Key, Hashed> files;
  // Copies taken to hold what they were copied from, with their paths.
  std::map<Key, std::pair<Hashed, fs::path>> presumed;
  // The change counter is in the key so that a differing counter misses even where size and times
  // are equal.
  std::map<std::tuple<Key, uint32_t>, std::vector<std::string>> databases;
  // Lets a copy with the same bytes but another identity reuse the result.
  std::map<std::string, std::vector<std::string>> databasesByDigest;
  // Results for database files of presumed digests, by those digests.
  std::map<std::string, std::vector<std::string>> presumedDatabases;
};

GenerationDigests::GenerationDigests() : _state(std::make_unique<State>()) {}
GenerationDigests::~GenerationDigests() = default;

// Only the outermost scope on a thread takes effect. A nested one leaves the active memory alone,
// so inner calls share what outer ones learned.
GenerationDigests::Scope::Scope() {
  if (active) return;
  _owned = std::make_unique<GenerationDigests>();
  active = _owned.get();
  _activated = true;
}

// The scope keeps only a pointer, so `shared` must outlive it. It is ignored when another memory
// is already active.
GenerationDigests::Scope::Scope(GenerationDigests& shared) {
  if (active) return;
  active = &shared;
  _activated = true;
}

GenerationDigests::Scope::~Scope() {
  // A nested scope must not clear the pointer, or the rest of the outer scope would lose its
  // memory.
  if (_activated) active = nullptr;
}

GenerationDigests::Hashed GenerationDigests::of(const fs::path& file) {
  requirePlainFile(file);
  return ofGuarded(file);
}

// Skips the plain-file check, which the caller must already have made. Looks up confirmed digests
// first, then presumed ones, and reads the file only when both miss.
GenerationDigests::Hashed GenerationDigests::ofGuarded(const fs::path& file) {
  if (!active) return digestFile(file);
  const int64_t startNs = nowNs();
  const std::optional<Identity> before = platform::regularFileIdentity(file);
  if (!before) return digestFile(file);
  auto& files = active->_state->files;
  if (const auto known = files.find(keyOf(*before)); known != files.end()) return known->second;
  auto& presumed = active->_state->presumed;
  // This digest comes back without a read; the copy made later has to prove it.
  if (const auto taken = presumed.find(keyOf(*before)); taken != presumed.end()) return taken->second.first;
  Hashed hashed = digestFile(file);
  readBytes += hashed.bytes;
  const std::optional<Identity> after = platform::regularFileIdentity(file);
  // The digest is returned in any case but remembered only if identity, length and settling agree.
  // Otherwise a write during the read could tie old bytes to the new state of the file.
  if (after && *after == *before && uint64_t(after->size) == hashed.bytes && settled(file, *after, startNs))
    files[keyOf(*after)] = hashed;
  return hashed;
}

// Tries the exact file state first, then the digest, and runs `check` only when both miss. An
// exception from `check` passes through and nothing is stored for it.
std::vector<std::string> GenerationDigests::checkedDatabase(const fs::path& database,
                                                            const std::function<std::vector<std::string>()>& check) {
  if (!active) return check();
  State& state = *active->_state;
  const int64_t startNs = nowNs();
  const std::optional<Identity> before = platform::regularFileIdentity(database);
  const std::optional<uint32_t> counter = before ? platform::sqliteChangeCounter(database) : std::nullopt;
  std::optional<std::tuple<Key, uint32_t>> key;
  if (before && counter) {
    key.emplace(keyOf(*before), *counter);
    const auto known = state.databases.find(*key);
    if (known != state.databases.end()) return known->second;
  }
  // The digest is what the fingerprint reads next anyway; taken first, it
  // names the bytes the check is about to read.
  std::optional<std::string> digest;
  if (before) {
    digest = of(database).sha256;
    const auto same = state.databasesByDigest.find(*digest);
    if (same != state.databasesByDigest.end()) return same->second;
  }
  // A presumed digest names bytes nobody has read yet: other files of those
  // bytes borrow this check's result only once the copy that reads it agrees.
  const bool presumed = before && state.presumed.count(keyOf(*before));
  std::vector<std::string> result = check();
  if (before) readBytes += uint64_t(before->size);
  // Everything is read again after the check: a result is kept only if identity and counter are
  // what they were before it. Otherwise it is still returned, and the next call checks anew.
  if (key && digest && settled(database, *before, startNs) && platform::regularFileIdentity(database) == before &&
      platform::sqliteChangeCounter(database) == std::get<1>(*key)) {
    state.databases[*key] = result;
    (presumed ? state.presumedDatabases : state.databasesByDigest)[*digest] = result;
  }
  return result;
}

// Answers from memory alone, with no check and no digest run. A value means that a result is held
// for exactly this identity and counter.
std::optional<std::pair<Identity, uint32_t>> GenerationDigests::checkedState(const fs::path& database) {
  if (!active) return std::nullopt;
  const State& state = *active->_state;
  const std::optional<Identity> identity = platform::regularFileIdentity(database);
  const std::optional<uint32_t> counter = identity ? platform::sqliteChangeCounter(database) : std::nullopt;
  if (!counter) return std::nullopt;
  bool checked = state.databases.count({keyOf(*identity), *counter}) == 1;
  if (const auto known = state.files.find(keyOf(*identity)); !checked && known != state.files.end())
    checked = state.databasesByDigest.count(known->second.sha256) == 1;
  // The identity is read again because the counter was read after it; a change in between would
  // pair values of two different states.
  if (!checked || platform::regularFileIdentity(database) != identity) return std::nullopt;
  return std::pair{*identity, *counter};
}

// Waits until the newest file has settled, so that digests read afterwards can be remembered.
// Files without an identity are passed over.
void GenerationDigests::awaitSettled(const std::vector<fs::path>& files) {
  if (!active) return;
  int64_t bytes = 0;
  int64_t settledNs = 0;  // when the last of them has settled
  for (const fs::path& file : files) {
    const std::optional<Identity> identity = platform::regularFileIdentity(file);
    if (!identity) continue;
    bytes += identity->size;
    settledNs =
        std::max(settledNs, std::max(identity->modifiedNs, identity->changedNs) + platform::settleNs(file, *identity));
  }
  if (bytes < kSettleWorthBytes) return;
  const int64_t waitNs = settledNs - nowNs();
  // One extra millisecond puts the wake-up past the boundary: 600 ms left to settle gives a sleep
  // of 601 ms.
  if (waitNs > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(waitNs + 1'000'000));
}

// Only the outermost presumption on a thread starts one, and only with a memory active. The
// destructor of that same object ends it.
GenerationDigests::Presumption::Presumption() {
  if (!active || presuming) return;
  presuming = true;
  _started = true;
}

GenerationDigests::Presumption::~Presumption() {
  if (!_started) return;
  presuming = false;
  if (!active) return;
  // Digests that no copy confirmed are dropped here together with the check results that rest on
  // them.
  active->_state->presumed.clear();
  active->_state->presumedDatabases.clear();
}

// Compares only the size and the settling time, without reading the content. False means nothing
// was recorded and the file will be read as usual.
bool GenerationDigests::presume(const fs::path& file, const Hashed& expected) {
  if (!active || !presuming) return false;
  const std::optional<Identity> identity = platform::regularFileIdentity(file);
  if (!identity || uint64_t(identity->size) != expected.bytes || !settled(file, *identity, nowNs())) return false;
  active->_state->presumed[keyOf(*identity)] = {expected, platform::absoluteNormal(file)};
  return true;
}

void GenerationDigests::copyFile(const fs::path& from, const fs::path& to) {
  std::optional<Identity> before;
  std::optional<Hashed> expected;
  if (active) {
    before = platform::regularFileIdentity(from);
    auto& presumed = active->_state->presumed;
    if (const auto taken = before ? presumed.find(keyOf(*before)) : presumed.end(); taken != presumed.end()) {
      expected = taken->second.first;
      // Taken out before the copy, so a copy that fails or differs leaves no presumption to be
      // used again.
      presumed.erase(taken);
    }
  }
  if (!expected) {
    platform::copyFileExclusive(from, to);
    return;
  }
  const int64_t startNs = nowNs();
  // One pass over the source both copies and digests it, so the proof covers the very bytes that
  // were written.
  const Hashed read = copyAndDigestFile(from, to);
  readBytes += read.bytes;
  needFormat(read.bytes == expected->bytes && read.sha256 == expected->sha256, "Application generation copy differs");
  State& state = *active->_state;
  // The digest is now proven, so a check result that waited on it becomes valid for other files
  // with the same bytes.
  if (const auto checked = state.presumedDatabases.find(read.sha256); checked != state.presumedDatabases.end()) {
    state.databasesByDigest.insert(*checked);
    state.presumedDatabases.erase(checked);
  }
  const std::optional<Identity> after = platform::regularFileIdentity(from);
  if (after && *after == *before && settled(from, *after, startNs)) active->_state->files[keyOf(*after)] = read;
}

// Takes the presumptions first, copies next, and updates the memory last, back on the calling
// thread. If two pairs name the same source, the first uses up its presumption and the second is
// copied plainly.
void GenerationDigests::copyFiles(const std::vector<std::pair<fs::path, fs::path>>& pairs, std::string_view faultName) {
  std::vector<std::optional<Identity>> before(pairs.size());
  std::vector<std::optional<Hashed>> expected(pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) {
    before[i] = platform::regularFileIdentity(pairs[i].first);
    if (!active || !before[i]) continue;
    auto& presumed = active->_state->presumed;
    if (const auto taken = presumed.find(keyOf(*before[i])); taken != presumed.end()) {
      expected[i] = taken->second.first;
      presumed.erase(taken);
    }
  }
  // Each copy writes only the slots of its own index, so these vectors need no lock.
  std::vector<int64_t> startNs(pairs.size());
  std::vector<std::optional<Hashed>> read(pairs.size());
  std::mutex faults;
  auto copy = [&](size_t i) {
    const auto& [from, to] = pairs[i];
    startNs[i] = nowNs();
    if (expected[i])
      read[i] = copyAndDigestFile(from, to);
    else
      platform::copyFileExclusive(from, to);
    platform::startWriteback(to);
    // Copies may finish on several threads at once; the lock lets them pass the fault point one at
    // a time.
    const std::lock_guard lock(faults);
    faultPoint(faultName);
  };
  std::vector<std::exception_ptr> failures(pairs.size());
  if (totalBytes(before) < kParallelWorthBytes) {
    for (size_t i = 0; i < pairs.size(); ++i) {
      try {
        copy(i);
      } catch (...) {
        failures[i] = std::current_exception();
        // Stops at the first failure, as the parallel path does; later files are not started.
        break;
      }
    }
  } else {
    failures = inParallel(pairs.size(), copy);
  }
  for (size_t i = 0; i < pairs.size(); ++i) {
    // Rethrows the failure with the lowest index. Proven copies before it have already been
    // remembered by then.
    if (failures[i]) std::rethrow_exception(failures[i]);
    if (!read[i]) continue;
    readBytes += read[i]->bytes;
    needFormat(read[i]->bytes == expected[i]->bytes && read[i]->sha256 == expected[i]->sha256,
               "Application generation copy differs");
    if (!active) continue;
    State& state = *active->_state;
    if (const auto checked = state.presumedDatabases.find(read[i]->sha256); checked != state.presumedDatabases.end()) {
      state.databasesByDigest.insert(*checked);
      state.presumedDatabases.erase(checked);
    }
    const std::optional<Identity> after = platform::regularFileIdentity(pairs[i].first);
    if (after && *after == *before[i] && settled(pairs[i].first, *after, startNs[i]))
      state.files[keyOf(*after)] = *read[i];
  }
}

// Copies a database and checks the bytes held in memory during that one read, while `meanwhile`
// runs beside the check. A failing check does not fail the copy; it only leaves no result behind.
void GenerationDigests::copyDatabase(const fs::path& from, const fs::path& to, std::string_view faultName,
                                     uint64_t maxBytes,
                                     const std::function<std::vector<std::string>(std::string_view bytes)>& check,
                                     const std::function<void()>& meanwhile) {
  const std::optional<Identity> before = platform::regularFileIdentity(from);
  // Without a memory, an identity or room within the bound, this is a plain copy: `check` is not
  // called and `meanwhile` follows the copy.
  if (!active || !before || uint64_t(before->size) > maxBytes) {
    copyFiles({{from, to}}, faultName);
    if (meanwhile) meanwhile();
    return;
  }
  const int64_t startNs = nowNs();
  std::string bytes;
  bytes.reserve(size_t(before->size));
  // A block that does not fit is dropped, which leaves `bytes` shorter than the file. With a bound
  // of 100 and blocks of 60, 60 and 30, 90 of 150 bytes are held, and the length test below then
  // skips the check.
  const Hashed read = copyAndDigestFile(from, to, [&](const char* block, size_t n) {
    // A file that grows past its bound is not held in memory.
    if (bytes.size() + n <= maxBytes) bytes.append(block, n);
  });
  readBytes += read.bytes;
  platform::startWriteback(to);
  faultPoint(faultName);
  State& state = *active->_state;
  const std::optional<Identity> after = platform::regularFileIdentity(from);
  if (after && *after == *before && uint64_t(after->size) == read.bytes && settled(from, *after, startNs))
    state.files[keyOf(*after)] = read;
  if (bytes.size() != read.bytes || state.databasesByDigest.count(read.sha256)) {
    if (meanwhile) meanwhile();
    return;
  }
  std::optional<std::vector<std::string>> result;
  auto run = [&] {
    try {
      result = check(bytes);
    } catch (const std::exception&) {
    }
  };
  std::exception_ptr failure;
  if (meanwhile) {
    // Declared inside this block so that its destructor joins the thread before `result` is read
    // below.
    std::optional<std::jthread> checking;
    try {
      checking.emplace(run);
    } catch (const std::system_error&) {
      run();  // no thread to be had: checked before, not beside
    }
    try {
      meanwhile();
    } catch (...) {
      // Held until the check has been joined, then rethrown; the check's result is not stored in
      // that case.
      failure = std::current_exception();
    }
  } else {
    run();
  }
  if (failure) std::rethrow_exception(failure);
  // Stored by digest alone, which holds even if the source has changed since: the check saw
  // exactly the bytes that this digest names.
  if (result) state.databasesByDigest[read.sha256] = std::move(*result);
}

// Lives on the heap because the thread holds a plain pointer to it. The thread is the last member,
// so it is destroyed, and thereby joined, before the fields it writes.
struct GenerationDigests::CheckAhead::Run {
  fs::path database;
  std::function<std::vector<std::string>()> check;
  bool digestKnown = false;
  // Written by the thread, read once it has been joined.
  std::optional<Identity> before;
  uint32_t counter = 0;
  std::optional<Hashed> digest;
  std::optional<std::vector<std::string>> result;
  uint64_t read = 0;
  bool holds = false;  // the identity, counter and settling rule held across it
  std::jthread thread;

  // Runs on the worker thread, where no memory is active, so it writes only to this object. Any
  // early return leaves `holds` false, and the result is then not used.
  void work() {
    const int64_t startNs = nowNs();
    before = platform::regularFileIdentity(database);
    const std::optional<uint32_t> counted = before ? platform::sqliteChangeCounter(database) : std::nullopt;
    if (!counted) return;
    counter = *counted;
    try {
      if (!digestKnown) {
        digest = digestFile(database);
        read += digest->bytes;
      }
      // Counted before the check runs, so a check that throws still has its read counted.
      read += uint64_t(before->size);
      result = check();
    } catch (const std::exception&) {
      return;
    }
    holds = (digestKnown || digest->bytes == uint64_t(before->size)) && settled(database, *before, startNs) &&
            platform::regularFileIdentity(database) == before && platform::sqliteChangeCounter(database) == counter;
  }
};

// Starts the check early on another thread, unless its result is already known by file state or by
// digest. The result reaches the memory only in the destructor, so end this object before the call
// that should profit from it.
GenerationDigests::CheckAhead::CheckAhead(const fs::path& database, std::function<std::vector<std::string>()> check) {
  if (!active) return;
  const State& state = *active->_state;
  const std::optional<Identity> identity = platform::regularFileIdentity(database);
  const std::optional<uint32_t> counter = identity ? platform::sqliteChangeCounter(database) : std::nullopt;
  // A presumed digest is confirmed only by the copy that reads it: no check ahead of that.
  if (!counter || state.databases.count({keyOf(*identity), *counter}) || state.presumed.count(keyOf(*identity))) return;
  const auto known = state.files.find(keyOf(*identity));
  if (known != state.files.end() && state.databasesByDigest.count(known->second.sha256)) return;
  auto run = std::make_unique<Run>();
  run->database = database;
  run->check = std::move(check);
  run->digestKnown = known != state.files.end();
  try {
    // Moving the unique_ptr into `_run` afterwards does not move the Run itself, so the captured
    // pointer stays valid.
    run->thread = std::jthread([r = run.get()] { r->work(); });
  } catch (const std::system_error&) {
    return;  // the later check runs it
  }
  _run = std::move(run);
}

GenerationDigests::CheckAhead::~CheckAhead() {
  if (!_run) return;
  // Joins first, before any return, because the fields below may be read only once the thread has
  // finished.
  _run->thread.join();
  if (!active) return;
  readBytes += _run->read;
  if (!_run->holds) return;
  try {
    State& state = *active->_state;
    const Key key = keyOf(*_run->before);
    std::string sha256;
    // Without a fresh digest, the known one is looked up again under the identity the thread saw.
    // If the file changed before the thread began, that lookup may miss, and the result is then
    // kept by file state only.
    if (_run->digest) {
      state.files[key] = *_run->digest;
      sha256 = _run->digest->sha256;
    } else if (const auto known = state.files.find(key); known != state.files.end()) {
      sha256 = known->second.sha256;
    }
    state.databases[{key, _run->counter}] = *_run->result;
    if (!sha256.empty()) state.databasesByDigest[sha256] = *_run->result;
  } catch (const std::exception&) {
    // Not remembered: the later check runs again.
  }
}

// Digests files in parallel so that later calls find them in memory. It is only a head start: a
// file that cannot be read or has not settled is left to the later call.
void GenerationDigests::readAhead(const std::vector<fs::path>& files) {
  if (!active) return;
  State& state = *active->_state;
  std::vector<fs::path> unknown;
  std::vector<std::optional<Identity>> identities;
  for (const fs::path& file : files) {
    const std::optional<Identity> identity = platform::regularFileIdentity(file);
    if (!identity || state.files.count(keyOf(*identity)) || state.presumed.count(keyOf(*identity))) continue;
    unknown.push_back(file);
    identities.push_back(identity);
  }
  // A single file gains nothing from threads, and under 4 MiB in total starting them costs more
  // than it saves.
  if (unknown.size() < 2 || totalBytes(identities) < kParallelWorthBytes) return;
  std::vector<std::optional<Hashed>> read(unknown.size());
  std::vector<std::optional<Key>> keep(unknown.size());
  inParallel(unknown.size(), [&](size_t i) {
    const int64_t startNs = nowNs();
    const std::optional<Identity> before = platform::regularFileIdentity(unknown[i]);
    if (!before) return;
    try {
      read[i] = digestFile(unknown[i]);
    } catch (const std::exception&) {
      return;  // the check that follows reads it again and says why
    }
    const std::optional<Identity> after = platform::regularFileIdentity(unknown[i]);
    if (after && *after == *before && uint64_t(after->size) == read[i]->bytes && settled(unknown[i], *after, startNs))
      keep[i] = keyOf(*after);
  });
  // The workers have finished, so the calling thread can fill the shared map without a lock.
  for (size_t i = 0; i < unknown.size(); ++i) {
    if (read[i]) readBytes += read[i]->bytes;
    if (keep[i]) state.files[*keep[i]] = *read[i];
  }
}

// Tells whether a file below `folder` still rests on a presumed digest that no copy has confirmed.
bool GenerationDigests::unreadPresumption(const fs::path& folder) {
  if (!active) return false;
  // The closing slash keeps siblings apart: for the folder /a/lib, /a/lib/x matches and /a/lib2/x
  // does not.
  const std::string prefix = platform::absoluteNormal(folder).string() + "/";
  for (const auto& [key, taken] : active->_state->presumed) {
    if (taken.second.string().rfind(prefix, 0) != 0) continue;
    const std::optional<Identity> identity = platform::regularFileIdentity(taken.second);
    // A file replaced or changed since it was presumed no longer has this key, so its entry does
    // not count.
    if (identity && keyOf(*identity) == key) return true;
  }
  return false;
}

uint64_t GenerationDigests::bytesRead() { return readBytes; }

}  // namespace hvl

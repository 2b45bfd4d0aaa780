/*
 * Brings the signed evidence and the package of one update into the managed installation root, and
 * clears what an abandoned attempt left there. The sweep comes first, then retrieval writes
 * publisher-evidence from bytes in memory, then staging reads those files back, authorizes them
 * together with the prepared manifest and copies the set into the root. The folders are the only
 * state the steps share, so retrieval and staging refuse names that already exist. The
 * authorization callback is asked again before each file is published, so a permission lost midway
 * stops the work there.
 */
#include "app/update/managed_evidence.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "app/base/errors.h"
#include "app/base/sha256.h"
#include "app/platform/fault.h"
#include "app/platform/fs.h"
#include "edition_constants.h"

namespace hvl {

namespace fs = std::filesystem;

namespace {

// With `exact` set, `largest` is the required length, otherwise an upper bound; the code using the
// table refuses empty content in both cases.
struct EvidenceFile {
  const char* name;
  uint64_t largest;
  bool exact;  // exactly `largest` bytes
};

// Retrieval demands exactly these five names and staging reads the same five back. A name added
// here reaches the root only if kTransactionFiles lists it too.
constexpr EvidenceFile kPublisherFiles[] = {{"previous.inventory.json", 2097152, false},
                                            {"previous.inventory.sig", 64, true},
                                            {"incoming.inventory.json", 2097152, false},
                                            {"incoming.inventory.sig", 64, true},
                                            {"installation.binding.sig", 64, true}};

// Publication order in the root. Each name needs an entry in the `bytes` map of stage(), because
// `bytes[name]` would insert an empty string for a missing one instead of failing.
constexpr const char* kTransactionFiles[] = {
    "manifest.json",          "manifest.sig",           "previous.inventory.json", "incoming.inventory.json",
    "previous.inventory.sig", "incoming.inventory.sig", "installation.binding.sig"};

// stage() writes none of these; finding one, or its .pending form, stops it before the package is
// copied.
constexpr const char* kOutsideRecords[] = {"MANAGED_PREPARED",         "MANAGED_ACTIVATED",
                                           "MANAGED_COMMITTED",        "MANAGED_ROLLED_BACK",
                                           "process-handoff.request",  "process-handoff.ready",
                                           "process-handoff.release",  "process-handoff.cancel",
                                           "process-handoff.consumed", "process-handoff.exit-confirmed"};

// 1048576 bytes. Authorization is asked once per chunk read, so a larger chunk means fewer checks
// during the copy.
constexpr size_t kCopyChunk = 1 << 20;

// Absent paths and plain files answer false, so a caller that tolerates those has to test the kind
// first, as the sweep does.
bool plainDirectory(const fs::path& path) {
  return platform::kindOf(path) == platform::EntryKind::directory && platform::resolvesToItself(path);
}

// Asks only for absence, not for a kind, so a folder under a guarded name stops an attempt just as
// a file does.
bool present(const fs::path& path) { return !platform::isAbsent(path); }

// Appends instead of replacing the extension: manifest.json becomes manifest.json.pending, so
// manifest.json and manifest.sig keep distinct temporary names.
fs::path pending(const fs::path& path) {
  fs::path p = path;
  p += ".pending";
  return p;
}

// Exclusive .pending file, bytes flushed, read back and compared by digest,
// then the rename to its name.
void publishChecked(const fs::path& final, const std::string& bytes, const char* differs) {
  const fs::path temp = pending(final);
  platform::createExclusive(temp, bytes);
  // The limit is one byte above the expected length, 65 for a 64-byte signature, so a file that
  // grew cannot pass on its first bytes alone.
  const std::string back = platform::readFile(temp, bytes.size() + 1);
  need(back.size() == bytes.size() && sha256Hex(back) == sha256Hex(bytes), differs);
  // The rename comes last, so bytes that failed the comparison never get the final name; their
  // .pending file stays behind.
  platform::moveNoReplace(temp, final);
}

constexpr const char* kHandoffRecords[] = {"process-handoff.request",  "process-handoff.ready",
                                           "process-handoff.release",  "process-handoff.cancel",
                                           "process-handoff.consumed", "process-handoff.exit-confirmed"};
// Swept only in their .pending form; a helper that already has its final name is left alone.
constexpr const char* kHelperCopies[] = {"HVL-ProductionUpdateHandoff-0.4.8+46.exe",
                                         "HVL-ProductionUpdateSupervisor-0.4.8+46.exe"};
constexpr const char* kSweepRefused = "Abandoned installation evidence could not be cleared.";

// A present name or its .pending form.
bool eitherPresent(const fs::path& path) { return present(path) || present(pending(path)); }

// A record holding a token and nothing else, read without following links.
std::optional<std::string> tokenIn(const fs::path& record) {
  if (platform::kindOf(record) != platform::EntryKind::file || !platform::resolvesToItself(record)) return std::nullopt;
  std::optional<std::string> text = platform::readMarker(record, 128);
  // A token is exactly 32 characters of 0-9 and a-f. Any other length or an uppercase letter gives
  // nullopt, which the sweep takes as an attempt not shown to be over.
  if (!text || text->size() != 32) return std::nullopt;
  for (char c : *text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return text;
}

// Deletes `file` when it is a plain, unredirected file; absent is fine;
// anything else stops the sweep with the entry left as it is.
void removePlain(const fs::path& file) {
  // Looked at again although the sweep has already checked the entry, since it may have changed in
  // between. One that has vanished counts as done, here and through ENOENT below.
  const platform::EntryKind kind = platform::kindOf(file);
  if (kind == platform::EntryKind::absent) return;
  need(kind == platform::EntryKind::file && platform::resolvesToItself(file), kSweepRefused);
  // unlink acts on the name and does not follow a link in its last part, so a link put there after
  // the check loses only itself, not its target.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT)
    throw FileSystemError("Unable to remove abandoned installation evidence.", file.string(), errno);
  faultPoint("update.sweep.removed");
}

}  // namespace

UpdateOwnership UpdateOwnership::production() {
  return UpdateOwnership(
      platform::absoluteNormal(fs::path(std::string(edition::systemRoot)) / "HVL" / "v0.4.8" / "ManagedInstallation"));
}

// For <base>/HVL/v0.4.8/ManagedInstallation this tests HVL, v0.4.8, the root and then current, and
// throws at the first that is not a plain directory.
void UpdateOwnership::validateRoot() const {
  const fs::path root = platform::absoluteNormal(_root);
  for (const fs::path& folder : {root.parent_path().parent_path(), root.parent_path(), root, root / "current"})
    need(plainDirectory(folder), "Unsafe managed installation directory.");
  const fs::path file = root / "HVL_INSTALLATION.txt";
  std::optional<std::string> content = platform::readMarker(file, 128);
  // The whole content is compared, so text that merely begins with the marker is refused.
  need(content && platform::resolvesToItself(file) && *content == marker, "Invalid managed installation identity.");
}

void ManagedEvidence::_requireDirectory(const fs::path& folder) {
  need(plainDirectory(folder), "Unsafe installation evidence directory.");
}

void ManagedEvidence::_requireFile(const fs::path& file) {
  need(platform::kindOf(file) == platform::EntryKind::file && platform::resolvesToItself(file),
       "Unsafe installation evidence file.");
}

// Refuses an empty file and one whose length differs between the size query and the read.
// `largest` is an upper bound here; the exact lengths of the table are tested at retrieval.
std::string ManagedEvidence::_read(const fs::path& folder, const std::string& name, uint64_t largest) {
  const fs::path file = folder / name;
  _requireFile(file);
  std::optional<uint64_t> size = platform::regularFileSize(file);
  need(size && *size >= 1 && *size <= largest, "Invalid installation evidence length.");
  std::string bytes = platform::readFile(file, largest);
  need(bytes.size() == *size, "Installation evidence changed.");
  return bytes;
}

// Checks the whole set in memory before anything is written, then publishes in table order. A
// failure midway leaves the earlier files in place, and they refuse the next run until a sweep
// removes them.
void ManagedEvidence::retrievePublisherEvidence(const std::map<std::string, std::string>& files,
                                                const UpdateOwnership& owner, const std::function<bool()>& authorized) {
  need(authorized(), "Production transition retrieval unavailable.");
  owner.validateRoot();
  const fs::path root = platform::absoluteNormal(owner.root());
  _requireDirectory(root);
  // Map keys are unique, so an equal count with each expected name present means the same set. It
  // also guarantees that files.at() below finds its entry.
  bool exactSet = files.size() == std::size(kPublisherFiles);
  for (const EvidenceFile& f : kPublisherFiles) exactSet = exactSet && files.count(f.name);
  needFormat(exactSet, "Unexpected Windows transition evidence set.");
  for (const EvidenceFile& f : kPublisherFiles) {
    const std::string& bytes = files.at(f.name);
    needFormat(!bytes.empty() && bytes.size() <= f.largest && (!f.exact || bytes.size() == f.largest),
               "Invalid Windows transition evidence size.");
  }
  const fs::path folder = root / "publisher-evidence";
  if (platform::isAbsent(folder)) platform::createDirectory(folder);
  // The sweep lets a plain file at this path through, and this is where it gets reported.
  need(platform::kindOf(folder) == platform::EntryKind::directory, "Publisher evidence path is not a directory.");
  _requireDirectory(folder);
  // All names are tested before the first is written, so files of two attempts never mix.
  for (const EvidenceFile& f : kPublisherFiles)
    need(!present(folder / f.name) && !present(pending(folder / f.name)),
         "Existing publisher evidence requires recovery review.");
  for (const EvidenceFile& f : kPublisherFiles) {
    need(authorized(), "Online authorization expired.");
    publishChecked(folder / f.name, files.at(f.name), "Publisher evidence staging differs.");
    faultPoint("update.publisherEvidence.moved");
  }
  need(authorized(), "Online authorization expired.");
}

VerifiedReleaseBinding ManagedEvidence::stage(const UpdateHandoff& prepared, const UpdateOwnership& owner,
                                              const std::function<bool()>& authorized) {
  need(authorized(), "Installation authorization unavailable.");
  owner.validateRoot();
  const fs::path root = platform::absoluteNormal(owner.root());
  const fs::path evidence = root / "publisher-evidence";
  _requireDirectory(root);
  _requireDirectory(prepared.folder);
  _requireDirectory(evidence);

  // Filled once and used for both authorization and publication, so what lands in the root is what
  // was authorized, even if the source files change meanwhile.
  std::map<std::string, std::string> bytes;
  bytes["manifest.json"] = _read(prepared.folder, "manifest.json", 131072);
  bytes["manifest.sig"] = _read(prepared.folder, "manifest.sig", 64);
  for (const EvidenceFile& f : kPublisherFiles) bytes[f.name] = _read(evidence, f.name, f.largest);
  VerifiedReleaseBinding binding = InstallationAuthorization::fromBuild().authorize(
      bytes["installation.binding.sig"], bytes["incoming.inventory.json"], bytes["incoming.inventory.sig"],
      bytes["manifest.json"], bytes["manifest.sig"], bytes["previous.inventory.json"], bytes["previous.inventory.sig"]);
  _requireFile(prepared.packageFile());
  // The source is verified before anything is written to the root; the copy gets its own
  // verification later.
  PackageAuthorization::verify(binding, prepared.packageFile());
  need(authorized(), "Installation authorization expired.");
  _requireDirectory(root / "current");

  // Seven evidence names, the package and ten outside records, each also in its .pending form: 36
  // paths that must be absent.
  std::vector<std::string> guarded(std::begin(kTransactionFiles), std::end(kTransactionFiles));
  guarded.push_back("package.zip");
  guarded.insert(guarded.end(), std::begin(kOutsideRecords), std::end(kOutsideRecords));
  for (const std::string& name : guarded)
    need(!present(root / name) && !present(pending(root / name)), "Existing transaction evidence requires recovery.");

  const fs::path package = root / "package.zip";
  {
    const fs::path temp = pending(package);
    // O_EXCL refuses an existing temporary name and O_NOFOLLOW a link in its place, so the copy
    // goes into a file this call created.
    int target = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (target < 0) throw FileSystemError("Cannot create file", temp.string(), errno);
    // Opened outside the try but tested inside it, so that a failed open still passes the handler
    // that closes `target`.
    int source = ::open(prepared.packageFile().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    try {
      if (source < 0) throw FileSystemError("Cannot open file", prepared.packageFile().string(), errno);
      std::string buffer(kCopyChunk, '\0');
      while (true) {
        ssize_t n = ::read(source, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw FileSystemError("Cannot read file", prepared.packageFile().string(), errno);
        if (n == 0) break;
        // Asked between read and write, so no further chunk is written once permission is gone.
        need(authorized(), "Installation authorization expired.");
        faultPoint("update.package.chunk");
        // write() may take less than it was given: if 600000 of 1048576 bytes go out, the next
        // round offers the remaining 448576.
        for (ssize_t done = 0; done < n;) {
          ssize_t w = ::write(target, buffer.data() + done, size_t(n - done));
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) throw FileSystemError("Cannot write file", temp.string(), errno);
          done += w;
        }
      }
      // Flushed before the rename, so that package.zip does not appear ahead of its data on disk.
      if (::fsync(target) != 0) throw FileSystemError("Cannot flush file", temp.string(), errno);
    } catch (...) {
      // Only the descriptors are released. The partial .pending file stays and blocks further
      // attempts until it is swept.
      if (source >= 0) ::close(source);
      ::close(target);
      throw;
    }
    ::close(source);
    // close() can report a late write error, so its result matters for the written file but not
    // for the one only read.
    if (::close(target) != 0) throw FileSystemError("Cannot close file", temp.string(), errno);
    // Verifies the copy under its temporary name, so package.zip appears only once the copied
    // bytes have passed.
    PackageAuthorization::verify(binding, temp);
    need(authorized(), "Installation authorization expired.");
    platform::moveNoReplace(temp, package);
    faultPoint("update.package.moved");
  }
  for (const char* name : kTransactionFiles) {
    need(authorized(), "Installation authorization expired.");
    // Tested again because the package copy lies between the guard above and this point.
    need(!present(root / name), "Installation evidence already exists.");
    publishChecked(root / name, bytes[name], "Staged installation evidence differs.");
    faultPoint("update.evidence.moved");
  }
  // Verified once more under the final name, with the evidence in place; a throw here leaves the
  // full set in the root.
  PackageAuthorization::verify(binding, package);
  need(authorized(), "Installation authorization expired.");
  return binding;
}

// First decides whether the attempt is over, then collects and checks the candidates, then
// deletes. False means either hands off or nothing to delete, so it does not tell the caller that
// the root is clear.
bool ManagedEvidence::sweepAbandonedAttempt(const UpdateOwnership& owner, const fs::path& installer,
                                            fs::file_time_type now) {
  owner.validateRoot();
  const fs::path root = platform::absoluteNormal(owner.root());
  // Once the outside executables took over, what is here is theirs.
  for (const char* name : {"process-handoff.release", "process-handoff.consumed", "process-handoff.exit-confirmed",
                           "MANAGED_PREPARED", "MANAGED_ACTIVATED", "MANAGED_COMMITTED", "MANAGED_ROLLED_BACK"})
    if (eitherPresent(root / name)) return false;
  // A .pending record counts too, so a crash before its rename still demands the proof by request
  // and cancel below.
  bool anyRecord = false;
  for (const char* name : kHandoffRecords) anyRecord = anyRecord || eitherPresent(root / name);
  if (anyRecord) {
    // Only an attempt that gave up: request and cancel of one token, and the
    // request old enough that its handoff executable has given up too.
    const fs::path request = root / "process-handoff.request";
    const std::optional<std::string> requested = tokenIn(request);
    const std::optional<std::string> cancelled = tokenIn(root / "process-handoff.cancel");
    // `requested` holds a value by the second test, so a missing cancel compares unequal and also
    // ends the sweep.
    if (!requested || requested != cancelled) return false;
    std::error_code error;
    const fs::file_time_type written = fs::symlink_status(request, error).type() == fs::file_type::regular
                                           ? fs::last_write_time(request, error)
                                           : fs::file_time_type::max();
    // The age must exceed 60 seconds: exactly 60 still answers false, 61 goes on. A write time in
    // the future gives a negative age and answers false as well.
    if (error || now - written <= abandonedAfter) return false;
  }

  std::vector<fs::path> files;
  for (const char* name : kTransactionFiles) files.push_back(root / name);
  files.push_back(root / "package.zip");
  const fs::path publisher = root / "publisher-evidence";
  // A plain file there is the retrieval's to report; a link is refused here.
  const platform::EntryKind publisherKind = platform::kindOf(publisher);
  const bool publisherFolder = publisherKind == platform::EntryKind::directory;
  need(publisherKind == platform::EntryKind::absent || publisherKind == platform::EntryKind::file ||
           plainDirectory(publisher),
       kSweepRefused);
  if (publisherFolder)
    for (const EvidenceFile& file : kPublisherFiles) files.push_back(publisher / file.name);
  // This folder is passed in separately and validateRoot() does not cover it, so it gets its own
  // check.
  const fs::path helpers = platform::absoluteNormal(installer);
  const platform::EntryKind helpersKind = platform::kindOf(helpers);
  const bool helpersFolder = helpersKind == platform::EntryKind::directory;
  need(
      helpersKind == platform::EntryKind::absent || helpersKind == platform::EntryKind::file || plainDirectory(helpers),
      kSweepRefused);

  // Every entry is checked before the first deletion.
  std::vector<fs::path> doomed;
  auto consider = [&doomed](const fs::path& file) {
    const platform::EntryKind kind = platform::kindOf(file);
    if (kind == platform::EntryKind::absent) return;
    need(kind == platform::EntryKind::file && platform::resolvesToItself(file), kSweepRefused);
    doomed.push_back(file);
  };
  for (const fs::path& file : files) {
    consider(file);
    consider(pending(file));
  }
  if (helpersFolder)
    for (const char* name : kHelperCopies) consider(pending(helpers / name));
  // The records go last, the cancel and then the request at the very end, so
  // an interrupted sweep still reads as an abandoned attempt the next time.
  for (const char* name : {"process-handoff.ready", "process-handoff.cancel", "process-handoff.request"}) {
    // Only three of the six handoff records can still be here; a release, consumed or
    // exit-confirmed record has already ended the sweep.
    consider(pending(root / name));
    consider(root / name);
  }
  for (const fs::path& file : doomed) removePlain(file);
  // Flushes the folders that lost entries, so the deletions are on disk before a retry writes the
  // same names again.
  platform::flushDirectory(root);
  if (publisherFolder) platform::flushDirectory(publisher);
  if (helpersFolder) platform::flushDirectory(helpers);
  return !doomed.empty();
}

}  // namespace hvl

/*
 * Extracts a backup archive with a separate program, has the result inspected, and later prepares
 * a verified backup and a merged copy of the library. Extraction checks the three folders, hashes
 * the archive, runs the program under a time limit and hashes the archive again. Preparation
 * repeats the inspection, checks disk space, writes the backup first and the import second, then
 * compares fingerprints to show that neither library nor backup moved meanwhile. Problems surface
 * as exceptions, so a returned value means that the checks on its path held. The two test
 * overrides are shared state behind one mutex.
 */
#include "app/bundles/zip_import_workflow.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "app/base/errors.h"
#include "app/bundles/file_backed_import.h"
#include "app/core/storage.h"
#include "app/platform/folders.h"
#include "app/platform/fs.h"
#include "app/platform/process_spawn.h"
#include "app/sync/disk_budget.h"

extern char** environ;

namespace hvl {
namespace fs = std::filesystem;
namespace {

// Guards both overrides below. They are copied out under the lock, so a running extraction keeps
// the program and limit it started with.
std::mutex seamMutex;
std::optional<fs::path> extractorOverride;
std::optional<std::chrono::milliseconds> limitOverride;

fs::path extractorProgram() {
  std::lock_guard lock(seamMutex);
  return extractorOverride ? *extractorOverride : platform::executableFolder() / "hvl-zip-extract";
}

// Owns both ends of a pipe and closes them on every exit, exceptions included. A closed end is set
// to -1, so closing early and again in the destructor is harmless. O_CLOEXEC keeps the ends out of
// unrelated programs started meanwhile, which could otherwise hold a write end open and delay end
// of file.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw StateError(std::string("Extraction pipe failed: ") + std::strerror(errno));
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (fds[0] >= 0) ::close(fds[0]);
    fds[0] = -1;
  }
  void closeWrite() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
};

// The program's environment with the two paths of the contract set.
std::vector<std::string> childEnvironment(const fs::path& archive, const fs::path& output) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    // Inherited values are dropped rather than followed by a second entry, since a lookup commonly
    // returns the first match and would find the old path. The "=" belongs to the test, so a
    // longer name such as TVN_X18C7_ZIPPED passes through.
    if (entry.starts_with("TVN_X18C7_ZIP=") || entry.starts_with("TVN_X18C7_OUTPUT=")) continue;
    env.emplace_back(entry);
  }
  env.push_back("TVN_X18C7_ZIP=" + archive.string());
  env.push_back("TVN_X18C7_OUTPUT=" + output.string());
  return env;
}

std::string trimmedLineEnds(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

struct ChildResult {
  bool timedOut = false;
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Collects output until both streams close, then waits for the exit, all against one deadline. It
// returns either with the child's exit code or, after killing and reaping it, with timedOut set; a
// child is not left running in either case.
ChildResult runChild(const fs::path& program, const std::vector<std::string>& environment,
                     std::chrono::milliseconds limit) {
  Pipe out, err;
  // Tied to this thread, which waits for it below: a killed program takes
  // its extraction with it.
  const pid_t pid = platform::spawnTiedChild(program, environment, out.fds[1], err.fds[1], "Extraction program");
  // The parent must give up its copies of the write ends. While it held them, read() would never
  // report end of file and the loop would run to the deadline.
  out.closeWrite();
  err.closeWrite();

  ChildResult result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool outOpen = true, errOpen = true;
  char buffer[8192];
  while (outOpen || errOpen) {
    // The cast drops fractions, so 0.6 ms left counts as 0 and ends the wait. The steady clock
    // keeps the limit independent of changes to the system time.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      break;
    }
    // Both streams are watched together: a child blocked on a full error pipe would never finish
    // its standard output. revents starts at 0, so after an interrupted poll nothing is read and
    // the remaining time is computed anew.
    pollfd fds[2] = {{out.fds[0], short(outOpen ? POLLIN : 0), 0}, {err.fds[0], short(errOpen ? POLLIN : 0), 0}};
    // Waits at most one second per round: 5000 ms left gives 1000, 400 ms left gives 400. The cap
    // also keeps a long limit within int.
    const int ready = ::poll(fds, 2, int(std::min<int64_t>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, size_t(n));
      } else if (n == 0 || errno != EINTR) {
        (i == 0 ? outOpen : errOpen) = false;
      }
    }
  }
  if (!result.timedOut) {
    // Both streams closed: the child is ending; it still gets the rest of its time.
    for (;;) {
      int status = 0;
      // WNOHANG keeps this wait under the deadline too; a child that closes its streams but does
      // not exit would hold a blocking call forever.
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        // A child ended by a signal has no exit code and is reported as -1, which the caller
        // cannot mistake for success.
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      ::usleep(2000);
    }
    result.timedOut = true;
  }
  ::kill(pid, SIGKILL);
  // SIGKILL cannot be ignored, so this wait may block. It collects the child's status, without
  // which a zombie would remain, and repeats when a signal interrupts it.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

}  // namespace

// An override replaces the computed limit entirely. Otherwise an archive of 512 MiB gives 0.5 GiB,
// hence 120000 + 30000 = 150000 ms, and a very small one stays at the base of 120000 ms.
std::chrono::milliseconds ZipImportWorkflow::extractionTimeLimit(int64_t archiveBytes) {
  {
    std::lock_guard lock(seamMutex);
    if (limitOverride) return *limitOverride;
  }
  // 120 s plus 60 s for every GiB, counted in proportion.
  const double gib = double(archiveBytes) / 1073741824.0;
  return std::chrono::milliseconds(120000 + int64_t(gib * 60000.0));
}

// An empty option brings back the program beside the executable. The change counts from the next
// extraction.
void ZipImportWorkflow::setExtractorForTesting(std::optional<fs::path> program) {
  std::lock_guard lock(seamMutex);
  extractorOverride = std::move(program);
}

void ZipImportWorkflow::setTimeLimitForTesting(std::optional<std::chrono::milliseconds> limit) {
  std::lock_guard lock(seamMutex);
  limitOverride = limit;
}

// Success needs both exit code 0 and the completion line on standard output; either one alone is
// rejected. The time limit is tested first so that a killed program is reported as such and not
// through whatever it had written to its error stream.
void ZipImportWorkflow::_runExtraction(const fs::path& archive, const fs::path& output, int64_t archiveBytes) {
  const fs::path program = extractorProgram();
  FileBackedImport::_importFile(program);
  const ChildResult result = runChild(program, childEnvironment(archive, output), extractionTimeLimit(archiveBytes));
  if (result.timedOut) throw FormatError("ZIP extraction rejected: extraction time limit exceeded");
  const bool complete = result.exitCode == 0 && result.out.find(kCompletionLine) != std::string::npos;
  needFormat(complete, "ZIP extraction rejected: " + trimmedLineEnds(result.err));
}

void ZipImportWorkflow::_extractDisposableZipBackup(const fs::path& libraryRoot, const fs::path& zipFolder,
                                                    const fs::path& extractionRoot) {
  using I = FileBackedImport;
  I::_importGuard(libraryRoot, large_import::kLibraryPrefix, large_import::kLibraryMarker, large_import::kLibraryText);
  I::_importGuard(zipFolder, large_import::kZipPrefix, large_import::kZipMarker, large_import::kZipText);
  I::_importGuard(extractionRoot, large_import::kExtractionPrefix, large_import::kExtractionMarker,
                  large_import::kExtractionText);
  const fs::path root = platform::absoluteNormal(extractionRoot);
  const std::vector<std::string> names = platform::listNames(root);
  // The marker must be the sole entry. Files from an earlier run would otherwise be inspected
  // together with those of this archive.
  needFormat(names.size() == 1 && names[0] == large_import::kExtractionMarker,
             "ZIP extraction destination is not empty");

  const fs::path archive = platform::absoluteNormal(zipFolder) / kArchiveName;
  I::_importFile(archive);
  const std::optional<uint64_t> size = platform::regularFileSize(archive);
  // Rejects a missing size, an empty archive and one above the maximum. The upper bound is also
  // what makes the later cast to int64_t harmless.
  needFormat(size && *size >= 1 && *size <= uint64_t(kMaxArchiveBytes), "ZIP exceeds disposable archive profile");
  const std::string digest = I::_importHash(archive);

  _runExtraction(archive, root, int64_t(*size));

  // The size is compared first, so a changed length is noticed without reading the whole archive
  // again. The hash catches a replacement of equal length, which would mean the extracted files
  // need not match the archive that was checked.
  const bool unchanged = platform::regularFileSize(archive) == size && I::_importHash(archive) == digest;
  needFormat(unchanged, "ZIP changed during extraction");
}

// Inspection reads the extracted files, so it can start only after extraction has returned without
// throwing.
FileImportPreview ZipImportWorkflow::inspectDisposableZipBackup(PlantStorage& storage, const fs::path& zipFolder,
                                                                const fs::path& extractionRoot) {
  _extractDisposableZipBackup(storage.root(), zipFolder, extractionRoot);
  return FileBackedImport::inspectDisposableFileBackup(storage, extractionRoot);
}

PreparedImport ZipImportWorkflow::prepareDisposableZipImport(PlantStorage& storage, const fs::path& backupRoot,
                                                             const fs::path& importRoot,
                                                             const std::set<std::string>& approvedIds,
                                                             const FileImportPreview& preview) {
  using I = FileBackedImport;
  I::_importGuard(storage.root(), large_import::kLibraryPrefix, large_import::kLibraryMarker,
                  large_import::kLibraryText);
  // Both paths are normalized first, so two spellings of one folder are recognized. In a shared
  // folder the import could disturb the backup meant to outlast it.
  needFormat(!platform::samePath(platform::absoluteNormal(backupRoot), platform::absoluteNormal(importRoot)),
             "Backup and import destinations must differ");
  // The user approved an earlier inspection, so the files are inspected again and differences from
  // that preview are refused. The copy steps below work from this fresh result.
  const FileImportPreview fresh =
      I::_reinspect(storage, preview, "ZIP import approval changed", "ZIP import photograph approval changed");

  // Room for the backup copy beside the budget the import copy needs.
  const int64_t existing = I::_importExistingBytes(storage);
  // The existing size enters twice: once for the backup, once within the import's budget. With 3
  // GiB existing and a budget of 5 GiB, 8 GiB must be free. Checking the sum before the first copy
  // avoids running short halfway.
  const int64_t required = existing + DiskBudget::requiredBytes(existing, fresh.mediaBytes);
  DiskBudget::requireAvailable(I::_importAvailableSpace(), required);

  // The backup comes before the import and must have equal source and candidate fingerprints,
  // meaning the copy matches the library it was taken from.
  const LibraryCandidate backup = CandidateMaterialization::materializeDisposableApplicationCandidate(
      storage, fresh.inspectionFingerprint, backupRoot);
  needFormat(backup.sourceFingerprint == backup.candidateFingerprint,
             "Pre-import backup differs from original generation");
  const LibraryCandidate imported = I::prepareDisposableFileImport(storage, importRoot, approvedIds, fresh);
  // Both copies must start from the same library state. A plant edited between them would be
  // missing from the backup or from the import, so the pair is refused.
  needFormat(imported.sourceFingerprint == backup.sourceFingerprint, "Original generation changed after backup");
  // The backup is fingerprinted again from what is now stored, because the import ran after its
  // first check and the result is about to be handed over as the way back.
  needFormat(ImportedGeneration::fingerprintDisposableImportedCandidate(storage, backup).candidateFingerprint ==
                 backup.candidateFingerprint,
             "Retained pre-import backup changed");
  return PreparedImport{preview, backup, imported, approvedIds};
}

}  // namespace hvl

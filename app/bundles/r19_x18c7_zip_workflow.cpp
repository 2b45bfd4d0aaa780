/*
 * Unpacks a ZIP backup through a helper process, then prepares the approved import as a backup
 * copy and a merged copy. Inspection guards the three folders, hashes the archive, runs the helper
 * under a time limit and hashes the archive again before the extracted files are looked at. The
 * helper receives its two paths through the environment and answers with an exit code, a
 * completion line and an error text. Preparation inspects again, asks for enough disk space, makes
 * the backup before the merged copy and then checks that neither the library nor the backup
 * changed meanwhile.
 */
#include "app/bundles/r19_x18c7_zip_workflow.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "app/base/errors.h"
#include "app/bundles/r19_x18c6_file_import.h"
#include "app/core/storage.h"
#include "app/platform/folders.h"
#include "app/platform/fs.h"
#include "app/sync/x18c5_disk_budget.h"

extern char** environ;

namespace hvl {
namespace fs = std::filesystem;
namespace {

// Guards both overrides, which are shared by the whole process and may be set on one thread while
// another extracts.
std::mutex seamMutex;
std::optional<fs::path> extractorOverride;
std::optional<std::chrono::milliseconds> limitOverride;

fs::path extractorProgram() {
  std::lock_guard lock(seamMutex);
  return extractorOverride ? *extractorOverride : platform::executableFolder() / "hvl-zip-extract";
}

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    // Close-on-exec keeps these descriptors out of the child; the copies made by dup2 on 1 and 2
    // do not carry the flag and stay open there.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw StateError(std::string("Extraction pipe failed: ") + std::strerror(errno));
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  // The reset to -1 makes a second call harmless, since the number may by then belong to another
  // open file.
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
    // Inherited values are dropped first, because with a name present twice it is open which one
    // the child would read.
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

// exitCode stays -1 when the child was killed by a signal or ran out of time, so 0 means a normal,
// successful exit.
struct ChildResult {
  bool timedOut = false;
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Reads both streams together, because a child blocked on a full error pipe would never finish its
// output. Reading and the wait for the exit share one deadline; past it the child is killed and
// reaped.
ChildResult runChild(const fs::path& program, const std::vector<std::string>& environment,
                     std::chrono::milliseconds limit) {
  Pipe out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // posix_spawn wants mutable pointers, so the strings are copied and envp points into the copies;
  // env must not change after this.
  std::vector<std::string> env = environment;
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  pid_t pid = 0;
  const int started = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) throw StateError(std::string("Extraction program could not start: ") + std::strerror(started));
  // While the parent holds a write end, read never reports the end of the stream, even after the
  // child is gone.
  out.closeWrite();
  err.closeWrite();

  ChildResult result;
  // The steady clock keeps a change of the system time from stretching or cutting the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool outOpen = true, errOpen = true;
  char buffer[8192];
  while (outOpen || errOpen) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      break;
    }
    pollfd fds[2] = {{out.fds[0], short(outOpen ? POLLIN : 0), 0}, {err.fds[0], short(errOpen ? POLLIN : 0), 0}};
    // The cap keeps the value within an int: with 120000 ms left it waits at most 1000 ms and then
    // works out the rest again.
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
      // Does not block, since a child can close both streams and still keep running past the
      // deadline.
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      ::usleep(2000);
    }
    result.timedOut = true;
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  // SIGKILL cannot be caught, so this blocking wait ends; it collects the child so that no zombie
  // remains.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

}  // namespace

std::chrono::milliseconds X18C7ZipWorkflow::extractionTimeLimit(int64_t archiveBytes) {
  {
    std::lock_guard lock(seamMutex);
    if (limitOverride) return *limitOverride;
  }
  // 120 s plus 60 s for every GiB, counted in proportion.
  const double gib = double(archiveBytes) / 1073741824.0;
  // An archive of 512 MiB gives gib = 0.5, so 120000 + 30000 = 150000 ms.
  return std::chrono::milliseconds(120000 + int64_t(gib * 60000.0));
}

// An empty optional brings back the program beside the executable.
void X18C7ZipWorkflow::setExtractorForTesting(std::optional<fs::path> program) {
  std::lock_guard lock(seamMutex);
  extractorOverride = std::move(program);
}

void X18C7ZipWorkflow::setTimeLimitForTesting(std::optional<std::chrono::milliseconds> limit) {
  std::lock_guard lock(seamMutex);
  limitOverride = limit;
}

// Success needs exit code 0 and the completion line together, so a helper that stops early with 0
// is refused as well.
void X18C7ZipWorkflow::_runExtraction(const fs::path& archive, const fs::path& output, int64_t archiveBytes) {
  const fs::path program = extractorProgram();
  X18C6FileBackedImport::_x18c6File(program);
  const ChildResult result = runChild(program, childEnvironment(archive, output), extractionTimeLimit(archiveBytes));
  if (result.timedOut) throw FormatError("ZIP extraction rejected: extraction time limit exceeded");
  const bool complete = result.exitCode == 0 && result.out.find(kCompletionLine) != std::string::npos;
  needFormat(complete, "ZIP extraction rejected: " + trimmedLineEnds(result.err));
}

void X18C7ZipWorkflow::_extractDisposableZipBackup(const fs::path& libraryRoot, const fs::path& zipFolder,
                                                   const fs::path& extractionRoot) {
  using I = X18C6FileBackedImport;
  I::_x18c6Guard(libraryRoot, x18c6::kLibraryPrefix, x18c6::kLibraryMarker, x18c6::kLibraryText);
  I::_x18c6Guard(zipFolder, x18c6::kZipPrefix, x18c6::kZipMarker, x18c6::kZipText);
  I::_x18c6Guard(extractionRoot, x18c6::kExtractionPrefix, x18c6::kExtractionMarker, x18c6::kExtractionText);
  const fs::path root = platform::absoluteNormal(extractionRoot);
  const std::vector<std::string> names = platform::listNames(root);
  // Listing only the marker proves that whatever is found here afterwards was put there after this
  // check.
  needFormat(names.size() == 1 && names[0] == x18c6::kExtractionMarker, "ZIP extraction destination is not empty");

  const fs::path archive = platform::absoluteNormal(zipFolder) / kArchiveName;
  I::_x18c6File(archive);
  const std::optional<uint64_t> size = platform::regularFileSize(archive);
  needFormat(size && *size >= 1 && *size <= uint64_t(kMaxArchiveBytes), "ZIP exceeds disposable archive profile");
  const std::string digest = I::_x18c6Hash(archive);

  _runExtraction(archive, root, int64_t(*size));

  // The hash is taken again only when the size still matches; a differing size already settles it.
  const bool unchanged = platform::regularFileSize(archive) == size && I::_x18c6Hash(archive) == digest;
  needFormat(unchanged, "ZIP changed during extraction");
}

X18C6FileImportPreview X18C7ZipWorkflow::inspectDisposableZipBackup(PlantStorage& storage, const fs::path& zipFolder,
                                                                    const fs::path& extractionRoot) {
  _extractDisposableZipBackup(storage.root(), zipFolder, extractionRoot);
  return X18C6FileBackedImport::inspectDisposableFileBackup(storage, extractionRoot);
}

X18C7PreparedImport X18C7ZipWorkflow::prepareDisposableZipImport(PlantStorage& storage, const fs::path& backupRoot,
                                                                 const fs::path& importRoot,
                                                                 const std::set<std::string>& approvedIds,
                                                                 const X18C6FileImportPreview& preview) {
  using I = X18C6FileBackedImport;
  I::_x18c6Guard(storage.root(), x18c6::kLibraryPrefix, x18c6::kLibraryMarker, x18c6::kLibraryText);
  // Normalized paths are compared, so two spellings of one folder are caught too.
  needFormat(!platform::samePath(platform::absoluteNormal(backupRoot), platform::absoluteNormal(importRoot)),
             "Backup and import destinations must differ");
  const X18C6FileImportPreview fresh =
      I::_reinspect(storage, preview, "ZIP import approval changed", "ZIP import photograph approval changed");

  // Room for the backup copy beside the budget the import copy needs.
  const int64_t existing = I::_x18c6ExistingBytes(storage);
  // The existing bytes are added once for the backup and also go into the budget of the merged
  // copy, as both copies exist side by side.
  const int64_t required = existing + X18C5DiskBudget::requiredBytes(existing, fresh.mediaBytes);
  X18C5DiskBudget::requireAvailable(I::_x18c6AvailableSpace(), required);

  const X14ApplicationCandidate backup = X14ApplicationMaterialization::materializeDisposableApplicationCandidate(
      storage, fresh.inspectionFingerprint, backupRoot);
  // Nothing is merged into the backup, so its fingerprint must equal that of its source.
  needFormat(backup.sourceFingerprint == backup.candidateFingerprint,
             "Pre-import backup differs from original generation");
  const X14ApplicationCandidate imported = I::prepareDisposableFileImport(storage, importRoot, approvedIds, fresh);
  needFormat(imported.sourceFingerprint == backup.sourceFingerprint, "Original generation changed after backup");
  // Fingerprinted again after the merged copy was built, because the backup is what remains if the
  // import has to be undone.
  needFormat(X18C7ImportedGeneration::fingerprintDisposableImportedCandidate(storage, backup).candidateFingerprint ==
                 backup.candidateFingerprint,
             "Retained pre-import backup changed");
  return X18C7PreparedImport{preview, backup, imported, approvedIds};
}

}  // namespace hvl

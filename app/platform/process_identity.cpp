/*
 * Holds on to a running process through a pidfd after checking that it runs the expected program,
 * and starts other programs detached. Capture opens the pidfd first, reads the start time and
 * image from /proc by number, then polls the pidfd to show that those reads concerned the same
 * process. Each descriptor has one owning ProcessExit and changes hands by move; once it is
 * closed, hasExited() throws.
 */
#include "app/platform/process_identity.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>

#include "app/base/errors.h"
#include "app/platform/fs.h"

extern char** environ;

namespace hvl::platform {

namespace fs = std::filesystem;

namespace {

int openPidfd(uint64_t pid) { return int(::syscall(SYS_pidfd_open, pid_t(pid), 0)); }

std::optional<fs::path> imageOf(uint64_t pid) {
  std::string buffer(32768, '\0');
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
  // readlink cuts a long target short without an error, so a result that fills the buffer counts
  // as possibly truncated and is refused.
  if (length < 1 || size_t(length) >= buffer.size()) return std::nullopt;
  buffer.resize(size_t(length));
  return fs::path(buffer);
}

}  // namespace

std::optional<uint64_t> processStartTime(uint64_t processId) {
  std::ifstream in("/proc/" + std::to_string(processId) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  // The command name may hold spaces and parentheses: fields follow the last ')'.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // For "7 (a b) S 1 ..." the stream starts at "S"; the loop drops fields 3 to 21, nineteen of
  // them, and the next read yields field 22.
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  // Field 3 (state) is the first after the name; the start time is field 22.
  for (int index = 3; index < 22; ++index)
    if (!(fields >> field)) return std::nullopt;
  uint64_t start = 0;
  if (!(fields >> start)) return std::nullopt;
  return start;
}

ProcessExit ProcessExit::capture(const fs::path& imagePath, uint64_t processId) {
  // The upper bound keeps the later cast to uint32_t lossless.
  if (processId < 1 || processId > 4294967295ull || !imagePath.is_absolute())
    throw ArgumentError("Invalid expected process identity.");
  const int handle = openPidfd(processId);
  need(handle >= 0, "Expected application process unavailable.");
  ProcessExit exit(ProcessIdentity{uint32_t(processId), 0, {}}, handle);
  try {
    std::optional<uint64_t> start = processStartTime(processId);
    need(start.has_value(), "Application process creation time unavailable.");
    std::optional<fs::path> image = imageOf(processId);
    need(image.has_value(), "Application process image unavailable.");
    need(image->is_absolute() && *start > 0, "Invalid native process identity.");
    exit._identity.creationTime = *start;
    exit._identity.imagePath = *image;
    // The comparison is lexical, while the kernel reports the image with links resolved. An
    // expected path that goes through a link therefore differs, and so does an executable deleted
    // since its start, which /proc marks with a suffix.
    need(absoluteNormal(*image) == absoluteNormal(imagePath), "Application process identity differs.");
    // Still running after the reads: the id was not reused meanwhile, so what
    // was read belongs to the process the pidfd holds.
    need(!exit.hasExited(), "Application exited before handoff ownership.");
  } catch (...) {
    exit.close();
    throw;
  }
  return exit;
}

ProcessExit::ProcessExit(ProcessExit&& other) noexcept : _identity(std::move(other._identity)), _handle(other._handle) {
  // -1 marks the source as empty, so only the new owner closes the descriptor.
  other._handle = -1;
}

ProcessExit& ProcessExit::operator=(ProcessExit&& other) noexcept {
  // After the swap the previous descriptor belongs to `other` and is closed when that object is
  // destroyed. Assigning an object to itself changes nothing.
  std::swap(_identity, other._identity);
  std::swap(_handle, other._handle);
  return *this;
}

ProcessExit::~ProcessExit() {
  if (_handle >= 0) ::close(_handle);
}

bool ProcessExit::hasExited() const {
  need(_handle >= 0, "Process handle closed.");
  // A pidfd turns readable when its process terminates; the zero timeout makes this a check and
  // not a wait.
  pollfd p{_handle, POLLIN, 0};
  int ready = -1;
  do ready = ::poll(&p, 1, 0);
  while (ready < 0 && errno == EINTR);
  if (ready == 1) return true;
  if (ready == 0) return false;
  throw StateError("Native process exit verification failed.");
}

void ProcessExit::close() {
  if (_handle < 0) return;
  const int handle = _handle;
  // Cleared before the call, so the destructor cannot close the same number again when close
  // reports an error and this throws.
  _handle = -1;
  need(::close(handle) == 0, "Unable to release process handle.");
}

uint32_t startDetached(const fs::path& program, const std::vector<std::string>& arguments,
                       const fs::path& workingFolder) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
  // A blocked signal mask and ignored signals survive exec, so both are reset; the new session
  // detaches the program from this process's controlling terminal.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attributes, &all);
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> pointers;
  // Pointers are taken only once argv is complete, because growing the vector could move the
  // strings they point into.
  for (std::string& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  pid_t pid = 0;
  const int failed = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (failed != 0) throw FileSystemError("Unable to start process.", program.string(), failed);
  return uint32_t(pid);
}

}  // namespace hvl::platform

/*
 * Forks and executes a program tied to the thread that starts it, and turns a failed start into an
 * exception. A close-on-exec pipe joins the two sides: the child writes its errno there when a
 * setup step or the exec fails, while a successful exec closes it. The parent's read therefore
 * ends with an error number or with end of file.
 */
#include "app/platform/process_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/base/errors.h"

namespace hvl::platform {

namespace {

[[noreturn]] void fail(int report, int error) {
  ssize_t ignored = ::write(report, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

// Only async-signal-safe calls between fork and exec: the parent has threads.
[[noreturn]] void childSide(const char* path, char* const* argv, char* const* envp, int outFd, int errFd, pid_t parent,
                            int report) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(report, errno);
  // The parent may have died before the line above armed the signal.
  if (::getppid() != parent) ::_exit(127);
  const int in = ::open("/dev/null", O_RDONLY);
  if (in < 0) fail(report, errno);
  if (::dup2(in, 0) < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0) fail(report, errno);
  // If descriptor 0 was free, open may have returned 0 itself, which must then stay open as
  // standard input.
  if (in > 2) ::close(in);
  ::execve(path, argv, envp);
  fail(report, errno);
}

}  // namespace

pid_t spawnTiedChild(const std::filesystem::path& program, const std::vector<std::string>& environment, int outFd,
                     int errFd, const std::string& what) {
  // Strings and pointer arrays are built before the fork, since allocating in the child could
  // deadlock on a lock another thread held.
  std::string path = program.string();
  std::vector<std::string> env = environment;
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {path.data(), nullptr};

  // Tells the parent why exec failed; closed by a successful exec.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw StateError(what + " could not start: " + std::strerror(errno));
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    // Saved first, because the close calls may overwrite errno.
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    throw StateError(what + " could not start: " + std::strerror(error));
  }
  if (pid == 0) childSide(path.c_str(), argv, envp.data(), outFd, errFd, parent, report[1]);
  ::close(report[1]);
  int error = 0;
  ssize_t n;
  // End of file arrives only because the parent has closed its own copy of the write end.
  while ((n = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n > 0) {
    int status = 0;
    // Reaps the failed child so that it does not remain a zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw StateError(what + " could not start: " + std::strerror(error));
  }
  return pid;
}

}  // namespace hvl::platform

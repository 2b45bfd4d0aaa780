// The outside handoff executable as the application meets it: reads the
// request, answers ready, waits for release or cancel, watches the
// application's exit by pidfd and start time and records the takeover.
// HVL_HANDOFF_STANDIN_MODE picks a fault: never-ready, wrong-token, line-end,
// late, cancel-after-ready. HVL_HANDOFF_STANDIN_LOG names a file that gets
// one line per thing seen; HVL_HANDOFF_STANDIN_SUPERVISOR=1 starts the
// supervisor copy beside this program after the takeover.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/peers/standin_files.h"

// The exchange runs over small files in the directory given as argv[2], and the exit code tells
// how far it got: 2 for bad arguments, 3 for a differing request, 4 for the wrong process, 5 for
// no release in time, 6 for an application still running. main() checks the request and the
// process before it publishes the ready file. One deadline, set after that, covers both the wait
// for release and the wait for exit.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace hvl::peers::standin;

// A file that cannot be opened gives an empty string, so callers see a missing file and an empty
// one alike.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return in ? out.str() : std::string();
}

void startSupervisor(const fs::path& root, const std::string& token) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path supervisor = self.parent_path() / "HVL-ProductionUpdateSupervisor-0.4.8+46.exe";
  std::string a0 = supervisor.string(), a1 = "--configured-production-supervisor", a2 = root.string(), a3 = token;
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
  pid_t pid = 0;
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A session of its own keeps the supervisor apart from this process's terminal and group, as it
  // has to run on after main() returns.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  const int failed = ::posix_spawn(&pid, supervisor.c_str(), nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  log(failed ? "supervisor failed" : "supervisor started");
}

}  // namespace

int main(int argc, char** argv) {
  log("pid " + std::to_string(::getpid()));
  if (argc != 7 || std::string(argv[1]) != "--configured-production-handoff") {
    log("bad arguments");
    return 2;
  }
  const fs::path root = argv[2];
  const std::string token = argv[3];
  const long pid = std::stol(argv[4]);
  const unsigned long long created = std::stoull(argv[5]);
  const int seconds = std::stoi(argv[6]);
  char cwd[4096] = {};
  log("cwd " + std::string(::getcwd(cwd, sizeof cwd) ? cwd : ""));
  log("arguments " + root.string() + " " + token + " " + argv[4] + " " + argv[5] + " " + argv[6]);

  const std::string request = read(root / "process-handoff.request");
  if (request != token) {
    log("request differs");
    return 3;
  }
  log("request holds the token");
  // The pidfd is opened before the start time is read. If the time then matches, the id belonged
  // to that same process when the descriptor was taken, so the later poll cannot follow a reused
  // id.
  const int pidfd = int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
  if (pidfd < 0 || startTime(pid) != created) {
    log("application identity differs");
    return 4;
  }
  log("application identity matches");

  const std::string mode = env("HVL_HANDOFF_STANDIN_MODE");
  if (mode == "never-ready") {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return 0;
  }
  if (mode == "late") std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::string answer = token;
  if (mode == "wrong-token") answer = std::string(32, '0');
  if (mode == "line-end") answer += "\n";
  publish(root / "process-handoff.ready", answer);
  // The cancel file is already there when the loop below starts, and the loop looks for it before
  // the release, so this mode ends with "cancelled" and 0.
  if (mode == "cancel-after-ready") publish(root / "process-handoff.cancel", token);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    if (present(root / "process-handoff.cancel")) {
      log(read(root / "process-handoff.cancel") == token ? "cancelled" : "cancel differs");
      return 0;
    }
    // Presence alone ends the wait; a differing token only changes the log line.
    if (present(root / "process-handoff.release")) {
      log(read(root / "process-handoff.release") == token ? "released" : "release differs");
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      log("no release in time");
      return 5;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  pollfd p{pidfd, POLLIN, 0};
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Clamped at 0 because a negative timeout makes poll() wait forever. With 10 seconds allowed and
  // the release seen after 4, about 6000 ms are left.
  if (::poll(&p, 1, int(std::max<long long>(0, left.count()))) != 1) {
    log("application still running");
    return 6;
  }
  log("application exited");
  // The supervisor waits for exit-confirmed and later removes both files, so consumed has to be
  // written first.
  publish(root / "process-handoff.consumed", token);
  publish(root / "process-handoff.exit-confirmed", token);
  if (env("HVL_HANDOFF_STANDIN_SUPERVISOR") == "1") startSupervisor(root, token);
  return 0;
}

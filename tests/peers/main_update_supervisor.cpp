// The outside update supervisor, as far as the application meets it: once
// the handoff confirmed the application's exit, it may run the guarded health
// session of the runtime in current/ (HVL_SUPERVISOR_STANDIN_HEALTH=1): it
// writes the session's token, permit and recovery marker, starts
// current/halvenor with --hvl-guarded-health-session=<token> as its own
// child, watches it by pidfd and start time, waits for the ready records,
// asks for the shutdown and waits for the closed record and the child's exit.
// Then it clears the handoff and health records, so a second update can run.
// HVL_SUPERVISOR_STANDIN_MODE picks a fault of its shutdown request:
// wrong-token, line-end, late (after 1.5 s), none (never asks).
// Logs to HVL_HANDOFF_STANDIN_LOG.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "tests/peers/standin_files.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace hvl::peers::standin;
using Clock = std::chrono::steady_clock;

// The bytes of a plain file (not a link); empty otherwise.
std::string read(const fs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return in ? out.str() : std::string();
}

std::string freshToken() {
  std::random_device random;
  static const char digits[] = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 32; ++i) token += digits[random() % 16];
  return token;
}

// Waits on the monotonic clock until `done` holds; false at the deadline.
template <class Done>
bool waitFor(Done done, Clock::time_point deadline) {
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The guarded health session of the runtime in `current`; true when it
// reported ready and closed and its process ended with 0.
bool proveRuntime(const fs::path& current) {
  const fs::path runtime = current / "halvenor";
  const std::string token = freshToken();
  log("health token " + token);
  if (!publish(current / "health.token", token) || !publish(current / "hvl-update-recovery.required", "recovery") ||
      !publish(current / "hvl-update-health.permit", token)) {
    log("health records refused");
    return false;
  }
  std::string a0 = runtime.string(), a1 = "--hvl-guarded-health-session=" + token;
  char* argv[] = {a0.data(), a1.data(), nullptr};
  pid_t child = 0;
  if (::posix_spawn(&child, runtime.c_str(), nullptr, nullptr, argv, environ) != 0) {
    log("runtime did not start");
    return false;
  }
  // The child is followed by a pidfd taken while its start time is the one
  // read at the start, so a reused id is never taken for it.
  const unsigned long long started = startTime(child);
  const int pidfd = int(::syscall(SYS_pidfd_open, child, 0));
  if (pidfd < 0 || started == 0 || startTime(child) != started) {
    log("runtime identity unavailable");
    return false;
  }
  log("runtime pid " + std::to_string(child));
  log("runtime started");
  auto exited = [pidfd] {
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  };
  auto finish = [&](bool ok) {
    int status = 0;
    if (!exited()) {
      ::kill(child, SIGKILL);
      log("runtime killed");
    }
    ::waitpid(child, &status, 0);
    ::close(pidfd);
    if (WIFEXITED(status)) log("runtime exit " + std::to_string(WEXITSTATUS(status)));
    return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };

  const bool ready = waitFor(
      [&] {
        return exited() ||
               (read(current / "health.variant") == "new" && read(current / "health.ready") == token + ":reopened");
      },
      Clock::now() + std::chrono::seconds(60));
  if (!ready || exited()) {
    log("runtime never ready");
    return finish(false);
  }
  log(present(current / "hvl-update-health.permit") ? "permit still present" : "permit consumed");
  log("runtime ready");

  const std::string mode = env("HVL_SUPERVISOR_STANDIN_MODE");
  if (mode == "late") std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::string request = token;
  if (mode == "wrong-token") request = std::string(32, '0');
  if (mode == "line-end") request += "\n";
  if (mode != "none") publish(current / "health.shutdown", request);

  const bool closed = waitFor([&] { return exited() || read(current / "health.closed") == token; },
                              Clock::now() + std::chrono::seconds(mode.empty() || mode == "late" ? 30 : 5));
  if (!closed || read(current / "health.closed") != token) {
    log("runtime never closed");
    return finish(false);
  }
  log("runtime closed");
  // The closed record comes just before the end of the process.
  waitFor(exited, Clock::now() + std::chrono::seconds(10));
  log(exited() ? "runtime exited" : "runtime still running");
  return finish(true);
}

}  // namespace

int main(int argc, char** argv) {
  log("supervisor pid " + std::to_string(::getpid()));
  if (argc != 4 || std::string(argv[1]) != "--configured-production-supervisor") {
    log("supervisor bad arguments");
    return 2;
  }
  const fs::path root = argv[2];
  const std::string token = argv[3];
  if (!waitFor([&] { return read(root / "process-handoff.exit-confirmed") == token; },
               Clock::now() + std::chrono::seconds(60))) {
    log("supervisor saw no exit confirmation");
    return 3;
  }
  bool proven = true;
  if (env("HVL_SUPERVISOR_STANDIN_HEALTH") == "1") {
    proven = proveRuntime(root / "current");
    log(proven ? "runtime proven" : "runtime not proven");
  }
  if (!proven) return 4;
  for (const char* name : {"process-handoff.request", "process-handoff.ready", "process-handoff.release",
                           "process-handoff.consumed", "process-handoff.exit-confirmed"}) {
    std::error_code ignored;
    fs::remove(root / name, ignored);
  }
  for (const char* name : {"health.token", "hvl-update-health.permit", "hvl-update-recovery.required", "health.variant",
                           "health.ready", "health.shutdown", "health.closed"}) {
    std::error_code ignored;
    fs::remove(root / "current" / name, ignored);
  }
  log("supervisor cleared the records");
  return 0;
}

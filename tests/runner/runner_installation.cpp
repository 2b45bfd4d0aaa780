/*
 * Copies the built halvenor executable into a folder, pairs it with an application library and
 * runs it as a child process whose outcome can be inspected. The constructor fills that folder and
 * makes a separate scratch folder; start() spawns the copy with a controlled environment and notes
 * its record and stderr paths under its pid in _children. waitForRecord() and stop() need a run
 * that is still listed there. finish() reaps the run, reads both files and removes the entry, so a
 * pid can be finished once. The destructor kills what was not finished before it deletes the
 * folders.
 */
#include "runner_installation.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "app/platform/folders.h"
#include "app/platform/token.h"

extern char** environ;

namespace hvl::test {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as empty text, so a run that wrote no record gets an empty
// record, which engineStarted() takes as not started.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// For example 4142 gives AB; a single digit left over at the end is ignored.
std::string unhex(const std::string& digits) {
  std::string out;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out += char(std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace

std::vector<std::string> RunnerResult::arguments() const {
  std::vector<std::string> out;
  for (const auto& l : record)
    if (l.rfind("arg ", 0) == 0) out.push_back(unhex(l.substr(4)));
  return out;
}

std::string RunnerResult::line(const std::string& prefix) const {
  for (const auto& l : record)
    if (l.rfind(prefix, 0) == 0) return l;
  return "";
}

fs::path RunnerInstallation::builtRunner() { return platform::executableFolder().parent_path() / "bin" / "halvenor"; }

fs::path RunnerInstallation::builtFixtureApp() { return platform::executableFolder() / "runner-fixture" / "app.so"; }

fs::path RunnerInstallation::builtData() { return builtRunner().parent_path() / "data"; }

RunnerInstallation::RunnerInstallation(fs::path folder, Application application)
    : _folder(std::move(folder)), _scratch(fs::temp_directory_path() / ("hvl-runner-scratch-" + newToken())) {
  fs::create_directories(_folder);
  fs::create_directories(_scratch / "runtime");
  fs::permissions(_scratch / "runtime", fs::perms::owner_all);
  fs::copy_file(builtRunner(), executable());
  if (application == Application::real) {
    // A link is enough, and deleting the installation later removes the link and not the build's
    // data.
    fs::create_directory_symlink(builtData(), _folder / "data");
  } else {
    fs::create_directories(_folder / "data");
    fs::copy_file(builtFixtureApp(), _folder / "data" / "app.so");
  }
}

RunnerInstallation::~RunnerInstallation() {
  // Ends and reaps runs that were not finished, so that none still uses the folders when they are
  // deleted.
  for (const auto& [pid, child] : _children) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  std::error_code ignored;
  fs::remove_all(_folder, ignored);
  fs::remove_all(_scratch, ignored);
}

pid_t RunnerInstallation::start(const std::vector<std::string>& arguments,
                                const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    std::string item(*entry);
    size_t eq = item.find('=');
    if (eq != std::string::npos) environment[item.substr(0, eq)] = item.substr(eq + 1);
  }
  environment.erase("DISPLAY");
  environment.erase("WAYLAND_DISPLAY");
  environment["QT_QPA_PLATFORM"] = "offscreen";
  environment["XDG_RUNTIME_DIR"] = (_scratch / "runtime").string();
  // Each run gets its own file names, so a second run can go on beside a held one without mixing
  // their output.
  const int run = ++_runs;
  const fs::path record = _scratch / ("record-" + std::to_string(run) + ".txt");
  const fs::path err = _scratch / ("stderr-" + std::to_string(run) + ".txt");
  environment["HVL_RUNNER_FIXTURE_OUT"] = record.string();
  // Applied after the defaults, so a caller can override or remove them: -QT_QPA_PLATFORM takes
  // out the offscreen setting.
  for (const auto& [key, value] : env) {
    if (key.rfind("-", 0) == 0)
      environment.erase(key.substr(1));  // "-NAME" removes NAME
    else
      environment[key] = value;
  }

  std::vector<std::string> envItems;
  for (const auto& [key, value] : environment) envItems.push_back(key + "=" + value);
  std::vector<char*> envp;
  // Pointers are taken after the last push_back, since growing envItems can move its strings and
  // leave earlier pointers invalid.
  for (auto& item : envItems) envp.push_back(item.data());
  envp.push_back(nullptr);

  std::string program = executable().string();
  std::vector<std::string> argItems{program};
  argItems.insert(argItems.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& item : argItems) argv.push_back(item.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + program);
  _children[pid] = {record, err};
  return pid;
}

RunnerResult RunnerInstallation::finish(pid_t pid, std::chrono::milliseconds timeout) {
  RunnerResult result;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      // Marks a timeout, so the exit code keeps its default of -1, as it does when a signal ended
      // the run.
      status = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (status != -1 && WIFEXITED(status)) result.code = WEXITSTATUS(status);
  // A copy, because the erase that follows destroys the entry.
  const Child child = _children.at(pid);
  _children.erase(pid);
  result.stderrText = slurp(child.stderrPath);
  result.record = lines(slurp(child.recordPath));
  return result;
}

RunnerResult RunnerInstallation::run(const std::vector<std::string>& arguments,
                                     const std::map<std::string, std::string>& env, std::chrono::milliseconds timeout) {
  return finish(start(arguments, env), timeout);
}

// The request is a file named like the run's record with .stop added. The pid must not have been
// finished yet, or at() throws.
void RunnerInstallation::stop(pid_t pid) { std::ofstream(_children.at(pid).recordPath.string() + ".stop") << "stop"; }

bool RunnerInstallation::waitForRecord(pid_t pid, const std::string& line, std::chrono::milliseconds timeout) {
  const fs::path record = _children.at(pid).recordPath;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Compares whole lines, so a line caught half-written does not match and is read again 5 ms
    // later.
    for (const auto& l : lines(slurp(record)))
      if (l == line) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace hvl::test

#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace hvl::test {

struct RunnerResult {
  int code = -1;  // exit code; -1 when killed or timed out
  std::string stderrText;
  std::vector<std::string> record;  // lines the fixture application wrote
  bool engineStarted() const { return !record.empty(); }
  // The arguments the application received, decoded.
  std::vector<std::string> arguments() const;
  std::string line(const std::string& prefix) const;  // first line with that prefix, or ""
};

// Which data/app.so an installation gets.
enum class Application {
  fixture,  // the small recording fixture (fixture_app.cpp)
  real,     // the built application with its assets (build/bin/data)
};

// An installation folder holding a copy of build/bin/halvenor and an
// application as data/app.so. The folder is removed with the object.
class RunnerInstallation {
 public:
  explicit RunnerInstallation(std::filesystem::path folder, Application application = Application::fixture);
  ~RunnerInstallation();
  RunnerInstallation(const RunnerInstallation&) = delete;
  RunnerInstallation& operator=(const RunnerInstallation&) = delete;

  const std::filesystem::path& folder() const { return _folder; }
  std::filesystem::path executable() const { return _folder / "halvenor"; }
  std::filesystem::path operator/(const std::string& name) const { return _folder / name; }

  // Runs the copy to its end (killed after the timeout) under the offscreen
  // platform with no display, so messages go to stderr. `env` adds variables;
  // a key "-NAME" removes NAME.
  RunnerResult run(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& env = {},
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Starts the copy and returns at once; finish() waits for it.
  pid_t start(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& env = {});
  RunnerResult finish(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits until that run's fixture application has written `line`.
  bool waitForRecord(pid_t pid, const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Asks a run in "hold" mode to close its window.
  void stop(pid_t pid);

  // Where the build put halvenor and the fixture application.
  static std::filesystem::path builtRunner();
  static std::filesystem::path builtFixtureApp();
  static std::filesystem::path builtData();  // the real application's data folder

 private:
  std::filesystem::path _folder;
  std::filesystem::path _scratch;
  struct Child {
    std::filesystem::path recordPath;
    std::filesystem::path stderrPath;
  };
  std::map<pid_t, Child> _children;
  int _runs = 0;
};

}  // namespace hvl::test

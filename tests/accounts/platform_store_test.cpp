#include "app/accounts/platform_protected_string_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app/accounts/api_credentials.h"
#include "app/accounts/offline_auth.h"
#include "app/accounts/saved_auth_connection.h"
#include "app/platform/token.h"
#include "tests/support/temp_home.h"

extern char** environ;

namespace hvl {
namespace {

bool secretServiceRuns() {
  const char* flag = std::getenv("HVL_SECRET_SERVICE");
  return flag && std::string(flag) == "1";
}

// secret-tool's view of one item, so the test sees the exact key names.
std::string lookedUp(const std::string& fullKey) {
  std::string command = "secret-tool lookup key '" + fullKey + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "<no secret-tool>";
  std::string out;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

TEST(PlatformProtectedStringStore, RoundTripsEveryEntryInTheSecretService) {
  if (!secretServiceRuns()) GTEST_SKIP() << "needs the Secret Service session of scripts/test";
  const auto& store = PlatformProtectedStringStore::shared();

  AuthConnectionVault connections(store);
  SavedAuthConnection saved("https://auth.hvl.test/", "id-" + newToken(), "secret-" + newToken());
  connections.save(saved);
  auto loaded = connections.load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->accessClientSecret(), saved.accessClientSecret());
  EXPECT_EQ(lookedUp("hvl_v048_production_talvin_v046_phase4d1_cloudflare_connection_v1"), jsonText(saved.toJson()));

  ApiCredentials api(store);
  std::string key = "sk-" + newToken();
  api.save(" " + key + " ");
  EXPECT_EQ(api.read(), key);
  EXPECT_EQ(lookedUp("hvl_v048_production_halvenor_phase4d1_openai_api_key"), key);
  api.save(key + "2");  // replaces, never a second item
  EXPECT_EQ(api.read(), key + "2");

  OfflineAuthVault vault(store, systemClock());
  vault.clearServer("https://auth.hvl.test/");
  vault.enrollLogin("offline-pw", "https://auth.hvl.test/", "Alice");
  EXPECT_EQ(OfflineAuthVault(store, systemClock()).verifyLogin("offline-pw", "https://auth.hvl.test/", "alice"),
            "Alice");
  std::string entry = lookedUp("hvl_v048_production_talvin_v046_4d6_offline_auth_v1");
  EXPECT_NE(entry.find("\"version\":1"), std::string::npos);
  EXPECT_EQ(entry.find("offline-pw"), std::string::npos);

  store.remove(std::string(AuthConnectionVault::key));
  EXPECT_FALSE(connections.load());
  api.remove();
  EXPECT_FALSE(api.read());
  store.remove(std::string(AuthConnectionVault::key));  // absent is no error
  vault.clearServer("https://auth.hvl.test/");
}

// Run in a child process whose session bus address leads nowhere, so that no
// connection made earlier in this process can answer for it.
TEST(PlatformProtectedStringStore, UnavailableServiceChild) {
  if (!std::getenv("HVL_STORE_CHILD")) GTEST_SKIP() << "runs only as the child of the test below";
  const auto& store = PlatformProtectedStringStore::shared();
  int failures = 0;
  try {
    store.read("probe");
  } catch (const ProtectedStoreFailure&) {
    ++failures;
  }
  try {
    store.write("probe", "value");
  } catch (const ProtectedStoreFailure&) {
    ++failures;
  }
  try {
    ApiCredentials(store).configured();
  } catch (const ProtectedStoreFailure&) {
    ++failures;
  }
  std::_Exit(failures == 3 ? 0 : 10 + failures);
}

// A helper program of the test's own that reports on descriptor 3 (dbus-daemon
// its address, Xvfb its display number) once it is ready. Ended with the object.
class Daemon {
 public:
  explicit Daemon(std::vector<std::string> args) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, ready[0]);  // before the dup: it may be descriptor 3
    posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
    if (ready[1] != 3) posix_spawn_file_actions_addclose(&actions, ready[1]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) _pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    char buffer[512];
    ssize_t n = _pid > 0 ? ::read(ready[0], buffer, sizeof buffer) : -1;
    ::close(ready[0]);
    if (n > 0) _line = std::string(buffer, size_t(n)).substr(0, std::string(buffer, size_t(n)).find('\n'));
  }
  ~Daemon() {
    if (_pid <= 0) return;
    ::kill(_pid, SIGTERM);
    ::waitpid(_pid, nullptr, 0);
  }
  const std::string& line() const { return _line; }

 private:
  pid_t _pid = -1;
  std::string _line;
};

// A session bus on which only `folder/services` provides services, so a name
// with no file there is neither owned nor activatable.
Daemon privateBus(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder / "services");
  test::writeFile(folder / "bus.conf",
                  "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                  "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                  "<busconfig><type>session</type><listen>unix:path=" +
                      (folder / "socket").string() + "</listen><servicedir>" + (folder / "services").string() +
                      "</servicedir><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                      "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  return Daemon({"dbus-daemon", "--config-file=" + (folder / "bus.conf").string(), "--nofork", "--print-address=3"});
}

// Runs UnavailableServiceChild in an environment without a Secret Service and
// gives its exit status and how long it ran.
std::pair<int, double> runChild(const std::vector<std::string>& replaced) {
  std::string self = "/proc/self/exe";
  std::vector<std::string> args = {self, "--gtest_filter=PlatformProtectedStringStore.UnavailableServiceChild"};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string var = *e;
    bool drop = false;
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS=", "DISPLAY=", "WAYLAND_DISPLAY=", "XDG_RUNTIME_DIR="})
      drop = drop || var.rfind(name, 0) == 0;
    if (!drop) env.push_back(var);
  }
  env.insert(env.end(), replaced.begin(), replaced.end());
  env.push_back("HVL_STORE_CHILD=1");
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  auto started = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return {-1, 0};
  int status = 0;
  ::waitpid(pid, &status, 0);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, seconds};
}

TEST(PlatformProtectedStringStore, NoSecretServiceIsAFailureAnsweredAtOnce) {
  test::TempDir dir("hvl-store-bus");
  Daemon bus = privateBus(dir.path() / "bus");
  ASSERT_FALSE(bus.line().empty()) << "dbus-daemon did not start";
  // A display without a session bus: GDBus would launch a bus there, and
  // through it a keyring that waits on a prompt nobody sees.
  Daemon display({"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "64x64x8"});
  ASSERT_FALSE(display.line().empty()) << "Xvfb did not start";
  std::filesystem::create_directories(dir.path() / "runtime");
  const std::string runtime = "XDG_RUNTIME_DIR=" + (dir.path() / "runtime").string();
  struct Case {
    const char* name;
    std::vector<std::string> env;
  };
  const Case cases[] = {
      {"a bus without a Secret Service", {"DBUS_SESSION_BUS_ADDRESS=" + bus.line(), runtime}},
      {"a bus address that leads nowhere", {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/hvl-no-bus", runtime}},
      {"no session bus", {runtime}},
      {"a display but no session bus", {runtime, "DISPLAY=:" + display.line()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, seconds] = runChild(c.env);
    EXPECT_EQ(status, 0) << "the child saw " << status - 10 << " of 3 failures";
    // Child start-up included; a store that waits for a bus call's time-out takes 25 s.
    EXPECT_LT(seconds, 1.0);
  }
}

}  // namespace
}  // namespace hvl

// An application update from end to end, every side a real process: the
// update service on the stand-in, an application process running from the
// managed installation that checks, downloads, prepares and installs, the
// handoff stand-in that sees the release and that process's exit, and the
// supervisor stand-in that starts the installed runtime's guarded health
// session and follows it to its end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/core/production_guards.h"
#include "app/core/storage.h"
#include "app/platform/folders.h"
#include "app/platform/fs.h"
#include "app/update/application_update_coordinator.h"
#include "app/update/configured_handoff.h"
#include "app/update/managed_installation.h"
#include "app/update/runtime_inventory.h"
#include "edition_constants.h"
#include "tests/support/workspace.h"
#include "tests/update/update_fixture.h"

extern char** environ;

namespace hvl::test {
namespace {

namespace fs = std::filesystem;

const fs::path kBin = HVL_TEST_BIN_DIR;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

constexpr const char* kAccessId = "access-client.hvl";
constexpr const char* kAccessSecret = "access-secret-0123456789";

fs::path workspaceFolder() { return platform::applicationSupportFolder() / "HVL_ProductionWorkspace"; }

// The application's side, run by the end-to-end test as a process of its
// own started from current/halvenor: the same steps the settings panel and
// the install confirmation take, then the process ends as the installation
// ends it. As it ends, the runtime's runner takes its place, as the
// installation lays the runtime out, so the health session that follows runs
// the runner itself.
TEST(UpdateEndToEndApplication, DISABLED_Side) {
  const std::string bearer = env("HVL_E2E_BEARER");
  ASSERT_FALSE(bearer.empty()) << "run by UpdateEndToEnd.ReleaseToProvenRuntime";
  HvlProductionStorage::admitWorkspace(workspaceFolder());
  PlantStorage storage;
  storage.open(workspaceFolder() / "TVN_X12_X21B11_persistent");
  const fs::path staging = platform::applicationCacheFolder() / "application-updates";
  fs::create_directories(staging);

  auto transport = HttpsTransport::https("https://" + std::string(edition::syncHost) + "/",
                                         {{"Authorization", "Bearer " + bearer},
                                          {"CF-Access-Client-Id", kAccessId},
                                          {"CF-Access-Client-Secret", kAccessSecret}},
                                         [] { return true; });
  const ApplicationReleaseVerifier verifier(UpdateChannel::production, peers::UpdateService::publicKey());
  auto coordinator = ApplicationUpdateCoordinator::connected(
      ApplicationVersion::parse("0.4.8+46"), UpdateChannel::production, staging, [] { return true; }, transport,
      verifier, UpdateExecutor::immediate());
  coordinator->checkForUpdates();
  ASSERT_EQ(coordinator->state(), ApplicationUpdateState::updateAvailable) << coordinator->message().value_or("");
  coordinator->downloadUpdate();
  ASSERT_EQ(coordinator->state(), ApplicationUpdateState::downloaded) << coordinator->message().value_or("");
  std::exception_ptr failure;
  coordinator->prepareWindowsInstallation([&](auto, std::exception_ptr error) { failure = error; });
  ASSERT_FALSE(failure);
  ASSERT_TRUE(coordinator->preparedInstallation());

  ManagedInstallation::Setup setup;
  setup.coordinator = coordinator;
  setup.storage = &storage;
  setup.verifier = verifier;
  setup.root = UpdateOwnership::production();
  setup.isInstallationIdle = [] { return true; };
  setup.stageEvidence = ManagedInstallation::coordinatorStaging(coordinator);
  setup.makeHandoff = [](const UpdateOwnership& root) { return configuredInstallHandoff(root); };
  setup.exitApplication = [&storage] {
    const fs::path runner = env("HVL_E2E_RUNNER");
    const fs::path self =
        UpdateOwnership::production().root() / "current" / std::string(UpdateBoundary::runnerExecutable);
    std::error_code failed;
    fs::rename(runner, self, failed);
    std::_Exit(failed ? 4 : storage.databaseOpen() ? 3 : 0);
  };
  ManagedInstallation installation(std::move(setup));
  ASSERT_TRUE(installation.canInstall());
  const ShutdownState state = installation.install();
  FAIL() << "the installation ended in " << shutdownStateName(state) << " and the process went on";
}

struct EndToEndRun {
  const char* label;
  const char* supervisorMode;  // the supervisor stand-in's fault
  bool proven;
  int attempts = 1;  // installations one after the other
};

class UpdateEndToEnd : public ::testing::TestWithParam<EndToEndRun> {
 protected:
  void SetUp() override {
    if (!edition::development) GTEST_SKIP() << "the stand-in publisher is the development edition's";
    const fs::path systemRoot = platform::absoluteNormal(fs::path(std::string(edition::systemRoot)));
    fs::create_directories(systemRoot);
    // One run at a time owns the build's fixed installation folders.
    lock = ::open((systemRoot / ".update-end-to-end.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    base = systemRoot / "HVL" / "v0.4.8";
    // Whatever an earlier run left goes.
    fs::remove_all(base);
    root = base / "ManagedInstallation";
    current = root / "current";
    fs::create_directories(base / "Installer");
    fs::create_directories(current / "updater");
    writeFile(root / "HVL_INSTALLATION.txt", std::string(UpdateOwnership::marker));
    // The installed runtime as its signed inventory lays it out: the one
    // runner file beside the application's data.
    const peers::UpdateService::RuntimeRows inventory = peers::UpdateService::requiredRuntime();
    ASSERT_TRUE(std::any_of(inventory.begin(), inventory.end(),
                            [](const auto& row) { return row.first == UpdateBoundary::runnerExecutable; }));
    fs::create_directory_symlink(kBin / "data", current / "data");
    copy(kBin / "hvl-update-handoff", current / "updater" / ConfiguredHandoff::kHandoffSource);
    copy(kBin / "hvl-update-supervisor", current / "updater" / ConfiguredHandoff::kSupervisorSource);

    ws.admit();
    WorkspaceFixture::makeGeneration(ws.library());

    peers::AuthConfig config;
    config.accessClientId = kAccessId;
    config.accessClientSecret = kAccessSecret;
    standin.addAuth(config).addAccount("grower", "a long test password");
    updates = std::make_unique<peers::UpdateService>(*standin.server, *standin.auth);
    auto bytes = std::make_shared<std::string>(2 * 1048576 + 5, '\0');
    for (size_t i = 0; i < bytes->size(); ++i) (*bytes)[i] = char((i * 131 + i / 251) & 0xff);
    release.package = bytes;
    updates->publish(release);
    updates->publishTransition(release, "0.4.8+46");
    port = standin.start();
    bearer = standinLogin("grower", "a long test password", kAccessId, kAccessSecret);
  }
  void TearDown() override {
    for (pid_t pid : logged("pid ")) ::kill(pid, SIGKILL);
    for (pid_t pid : logged("supervisor pid ")) ::kill(pid, SIGKILL);
    for (pid_t pid : logged("runtime pid ")) ::kill(pid, SIGKILL);
    standin.shutDown();
    std::error_code ignored;
    if (!base.empty()) fs::remove_all(base, ignored);
    if (lock >= 0) ::close(lock);
  }

  static void copy(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to);
    fs::permissions(to, fs::perms::owner_all);
  }

  // Starts the application process and waits for its end; its exit code.
  int runApplication(const std::string& supervisorMode) {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
      const std::string item(*entry);
      const size_t eq = item.find('=');
      if (eq != std::string::npos) variables[item.substr(0, eq)] = item.substr(eq + 1);
    }
    variables.erase("DISPLAY");
    variables.erase("WAYLAND_DISPLAY");
    variables["QT_QPA_PLATFORM"] = "offscreen";
    const fs::path runtimeDir = ws.home().root() / "runtime";
    fs::create_directories(runtimeDir);
    fs::permissions(runtimeDir, fs::perms::owner_all);
    variables["XDG_RUNTIME_DIR"] = runtimeDir.string();
    variables["HVL_DEV_ROUTING"] = std::string(edition::authHost) + "=127.0.0.1:" + std::to_string(port) + ";" +
                                   std::string(edition::syncHost) + "=127.0.0.1:" + std::to_string(port);
    variables["HVL_DEV_CA_FILE"] = sharedAuthority().caFile().string();
    variables["HVL_E2E_BEARER"] = bearer;
    // This test program installs from the runner's place; the runner waits beside the root.
    const fs::path runner = current / std::string(UpdateBoundary::runnerExecutable);
    const fs::path staged = base / "runner-of-the-inventory";
    std::error_code ignored;
    fs::remove(runner, ignored);
    fs::remove(staged, ignored);
    copy(fs::read_symlink("/proc/self/exe"), runner);
    copy(kBin / "halvenor", staged);
    variables["HVL_E2E_RUNNER"] = staged.string();
    variables["HVL_HANDOFF_STANDIN_LOG"] = log.string();
    variables["HVL_HANDOFF_STANDIN_SUPERVISOR"] = "1";
    variables["HVL_SUPERVISOR_STANDIN_HEALTH"] = "1";
    variables["HVL_SUPERVISOR_STANDIN_MODE"] = supervisorMode;
    variables.erase("HVL_HANDOFF_STANDIN_MODE");
    std::vector<std::string> items;
    for (const auto& [key, value] : variables) items.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& item : items) envp.push_back(item.data());
    envp.push_back(nullptr);

    std::string a0 = runner.string(), a1 = "--gtest_also_run_disabled_tests",
                a2 = "--gtest_filter=UpdateEndToEndApplication.DISABLED_Side";
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int started = ::posix_spawn(&pid, a0.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) return -1;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string logText() const { return present(log) ? readFile(log) : std::string(); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(logText());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::vector<pid_t> logged(const std::string& prefix) const {
    std::vector<pid_t> pids;
    for (const std::string& line : lines())
      if (line.starts_with(prefix)) pids.push_back(pid_t(std::stol(line.substr(prefix.size()))));
    return pids;
  }
  // The lines of `wanted` appear in this order (others may come between).
  ::testing::AssertionResult inOrder(const std::vector<std::string>& wanted) const {
    size_t next = 0;
    for (const std::string& line : lines())
      if (next < wanted.size() && line == wanted[next]) ++next;
    if (next == wanted.size()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "missing \"" << wanted[next] << "\" in:\n" << logText();
  }

  WorkspaceFixture ws;
  StandinFixture standin;
  std::unique_ptr<peers::UpdateService> updates;
  peers::UpdateRelease release;
  int port = 0;
  int lock = -1;
  std::string bearer;
  fs::path base, root, current;
  fs::path log = ws.home().root() / "standins.log";
  fs::path output = ws.home().root() / "application.txt";
};

TEST_P(UpdateEndToEnd, ReleaseToProvenRuntime) {
  const EndToEndRun& run = GetParam();
  const std::string last = run.proven ? "supervisor cleared the records" : "runtime not proven";
  auto ended = [&] {
    int count = 0;
    for (const std::string& line : lines()) count += line == last;
    return count;
  };
  for (int attempt = 1; attempt <= run.attempts; ++attempt) {
    // A later attempt meets what the earlier one left in the root and the
    // staging directory.
    ASSERT_EQ(runApplication(run.supervisorMode), 0) << "attempt " << attempt << ": " << readFile(output);
    // The supervisor stand-in ends on its own once the session is over.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (ended() < attempt && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(ended(), attempt) << logText();
  }
  if (run.attempts > 1) {
    // Each download swept the folder of the one before.
    int downloads = 0;
    for (const std::string& name : platform::listNames(platform::applicationCacheFolder() / "application-updates"))
      downloads += name.starts_with("hvl-update-");
    EXPECT_EQ(downloads, 1);
  }

  EXPECT_TRUE(inOrder({"request holds the token", "application identity matches", "published process-handoff.ready",
                       "released", "application exited", "published process-handoff.consumed",
                       "published process-handoff.exit-confirmed", "supervisor started", "runtime started",
                       "permit consumed", "runtime ready", "published health.shutdown"}));
  // What the installation handed over is the signed package.
  EXPECT_EQ(readFile(root / "package.zip"), *release.package);
  // The runtime holds its one runner file, the one the health session ran.
  EXPECT_EQ(readFile(current / "halvenor"), readFile(kBin / "halvenor"));
  EXPECT_FALSE(present(current / "halvenor.exe"));
  if (run.proven) {
    EXPECT_TRUE(inOrder({"runtime ready", "runtime closed", "runtime exited", "runtime exit 0", "runtime proven",
                         "supervisor cleared the records"}));
    EXPECT_FALSE(present(current / "health.ready"));
    EXPECT_FALSE(present(root / "process-handoff.release"));
  } else {
    // A refused shutdown request: the session keeps its ready records, never
    // reports closed, and the process stays until the supervisor ends it.
    EXPECT_TRUE(inOrder({"runtime ready", "runtime never closed", "runtime killed", "runtime not proven"}));
    EXPECT_EQ(readFile(current / "health.ready").substr(32), ":reopened");
    EXPECT_FALSE(present(current / "health.closed"));
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, UpdateEndToEnd,
                         ::testing::Values(EndToEndRun{"proven", "", true}, EndToEndRun{"late", "late", true},
                                           EndToEndRun{"wrongToken", "wrong-token", false},
                                           EndToEndRun{"lineEnd", "line-end", false},
                                           EndToEndRun{"twice", "", true, 2}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace hvl::test

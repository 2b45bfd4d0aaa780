/*
 * Gives tests throw-away folders, a redirected environment and helpers for whole files. TempHome
 * saves five variables, points them into its own TempDir and puts them back when it ends. The
 * environment belongs to the whole process, so overlapping TempHome objects must end in reverse
 * order of creation.
 */
#include "tests/support/temp_home.h"

#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "app/core/production_guards.h"

namespace hvl::test {
namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
  // Under the real temp folder, whatever TMPDIR a test set (benchmarks may
  // name another one, e.g. a memory file system when the disk is short).
  const char* root = std::getenv("HVL_TEST_TEMP_ROOT");
  std::string pattern = std::string(root && *root ? root : "/tmp") + "/" + prefix + "-XXXXXX";
  std::string buf = pattern;
  // mkdtemp replaces the six X's in place, hence the writable copy.
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  // realpath, so guards comparing resolved paths see no link on the way.
  _path = fs::canonical(buf);
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken away the owner's rights on the folder, which would block removal. The
  // error code keeps the destructor from throwing.
  fs::permissions(_path, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(_path, ec);
}

namespace {
const char* kVars[5] = {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "TMPDIR"};
}

TempHome::TempHome() : _dir("hvl-home") {
  for (int i = 0; i < 5; ++i) {
    const char* v = std::getenv(kVars[i]);
    // Tells an unset variable from one set to an empty string, so the destructor can restore
    // either state exactly.
    _had[i] = v != nullptr;
    if (v) _saved[i] = v;
  }
  fs::create_directories(root() / "data");
  fs::create_directories(root() / "cache");
  fs::create_directories(root() / "config");
  fs::create_directories(root() / "tmp");
  ::setenv("HOME", root().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root() / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root() / "cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root() / "config").c_str(), 1);
  ::setenv("TMPDIR", (root() / "tmp").c_str(), 1);
  HvlProductionStorage::resetForTesting();
}

// The body runs before `_dir` is destroyed, so the variables stop naming the folder before it is
// removed.
TempHome::~TempHome() {
  HvlProductionStorage::resetForTesting();
  for (int i = 0; i < 5; ++i) {
    if (_had[i])
      ::setenv(kVars[i], _saved[i].c_str(), 1);
    else
      ::unsetenv(kVars[i]);
  }
}

fs::path TempHome::supportFolder() const { return root() / "data" / "Hortavel"; }
fs::path TempHome::cacheFolder() const { return root() / "cache" / "Hortavel"; }

void writeFile(const fs::path& path, const std::string& bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  // Catches a failed open as well as a failed write, since the stream keeps its error state.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

bool present(const fs::path& path) { return fs::symlink_status(path).type() != fs::file_type::not_found; }

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace hvl::test

#pragma once

#include <filesystem>
#include <string>

namespace hvl::test {

// A fresh folder that is removed with the object.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "hvl-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return _path; }
  std::filesystem::path operator/(const std::string& name) const { return _path / name; }

 private:
  std::filesystem::path _path;
};

// Points HOME, XDG_DATA_HOME, XDG_CACHE_HOME, XDG_CONFIG_HOME and TMPDIR at a
// fresh folder for the life of the object, and forgets any admitted workspace.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  const std::filesystem::path& root() const { return _dir.path(); }
  std::filesystem::path supportFolder() const;  // XDG_DATA_HOME/Hortavel
  std::filesystem::path cacheFolder() const;    // XDG_CACHE_HOME/Hortavel

 private:
  TempDir _dir;
  std::string _saved[5];
  bool _had[5];
};

// Writes a file (parents created), replacing any earlier one.
void writeFile(const std::filesystem::path& path, const std::string& bytes);
std::string readFile(const std::filesystem::path& path);
// Something is at the path, a dangling link included.
bool present(const std::filesystem::path& path);

}  // namespace hvl::test

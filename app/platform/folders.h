#pragma once

#include <filesystem>
#include <optional>

namespace hvl::platform {

// $XDG_DATA_HOME/Hortavel (default ~/.local/share/Hortavel), created when
// missing. FileSystemError when it cannot be made.
std::filesystem::path applicationSupportFolder();
// $XDG_CACHE_HOME/Hortavel (default ~/.cache/Hortavel), created when missing.
std::filesystem::path applicationCacheFolder();

// The folder of the running executable, or the one an ExecutableFolderScope
// stands for.
std::filesystem::path executableFolder();

// Stands a folder in for the executable's while it lives, so tests can lay out
// what lies beside the executable without sharing the build's own folder.
class ExecutableFolderScope {
 public:
  explicit ExecutableFolderScope(std::filesystem::path folder);
  ~ExecutableFolderScope();
  ExecutableFolderScope(const ExecutableFolderScope&) = delete;
  ExecutableFolderScope& operator=(const ExecutableFolderScope&) = delete;

 private:
  std::optional<std::filesystem::path> _previous;
};

// The program-wide system temporary folder: the operating system's until a
// scope replaces it (start-up points it at the admitted workspace).
std::filesystem::path systemTemporaryFolder();
// The folder the operating system reported, whatever the scope says.
std::filesystem::path originalTemporaryFolder();

class TemporaryFolderScope {
 public:
  explicit TemporaryFolderScope(std::filesystem::path folder);
  ~TemporaryFolderScope();
  TemporaryFolderScope(const TemporaryFolderScope&) = delete;
  TemporaryFolderScope& operator=(const TemporaryFolderScope&) = delete;
  // Sets the folder the scope stands for (once the workspace is known).
  void set(std::filesystem::path folder);

 private:
  std::filesystem::path _previous;
  bool _hadPrevious;
};

}  // namespace hvl::platform

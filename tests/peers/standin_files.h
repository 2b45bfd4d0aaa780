#pragma once

// What the handoff and supervisor stand-in programs share: their log, and
// records published the way the installer's side publishes them.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace hvl::peers::standin {

inline std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

inline void log(const std::string& line) {
  const std::string file = env("HVL_HANDOFF_STANDIN_LOG");
  if (!file.empty()) std::ofstream(file, std::ios::app) << line << "\n";
}

// Present in any form, a link included.
inline bool present(const std::filesystem::path& file) {
  struct stat st {};
  return ::lstat(file.c_str(), &st) == 0;
}

// .pending created exclusively, flushed, renamed without replacing, folder flushed.
inline bool publish(const std::filesystem::path& record, const std::string& bytes) {
  const std::filesystem::path pending = record.string() + ".pending";
  const int fd = ::open(pending.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::renameat2(AT_FDCWD, pending.c_str(), AT_FDCWD, record.c_str(), RENAME_NOREPLACE) != 0) return false;
  const int folder = ::open(record.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  log("published " + record.filename().string());
  return true;
}

// Field 22 of /proc/<pid>/stat; 0 when the process is gone.
inline unsigned long long startTime(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::ostringstream text;
  text << in.rdbuf();
  const std::string line = text.str();
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  for (int index = 3; index < 22; ++index) fields >> field;
  unsigned long long start = 0;
  fields >> start;
  return start;
}

}  // namespace hvl::peers::standin

#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace hvl::platform {

// Starts `program` as a child that cannot outlive this process: the kernel
// sends it SIGKILL when the thread that started it ends, and a child whose
// parent was already gone before that was armed ends at once. Its standard
// input is /dev/null and its output and error go to the given descriptors.
// The calling thread must stay alive while the child runs (it is expected to
// wait for it). StateError "<what> could not start: <reason>" when the program
// cannot be executed.
pid_t spawnTiedChild(const std::filesystem::path& program, const std::vector<std::string>& environment, int outFd,
                     int errFd, const std::string& what);

}  // namespace hvl::platform

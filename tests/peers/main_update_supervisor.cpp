// The outside update supervisor, as far as the application's next update
// depends on it: once the handoff confirmed the application's exit, it clears
// the handoff records of that token, so a second update can run. Logs to
// HVL_HANDOFF_STANDIN_LOG.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

void log(const std::string& line) {
  const char* file = std::getenv("HVL_HANDOFF_STANDIN_LOG");
  if (file) std::ofstream(file, std::ios::app) << line << "\n";
}

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return in ? out.str() : std::string();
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
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (read(root / "process-handoff.exit-confirmed") != token) {
    if (std::chrono::steady_clock::now() >= deadline) {
      log("supervisor saw no exit confirmation");
      return 3;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (const char* name : {"process-handoff.request", "process-handoff.ready", "process-handoff.release",
                           "process-handoff.consumed", "process-handoff.exit-confirmed"}) {
    std::error_code ignored;
    fs::remove(root / name, ignored);
  }
  log("supervisor cleared the records");
  return 0;
}

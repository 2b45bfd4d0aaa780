#include "runner/command_line.h"

#include "app/base/text.h"

namespace hvl::runner {

namespace {

constexpr size_t kMaxArgumentUnits = 32767;

// Length in bytes of the UTF-8 sequence that starts with `lead` (input is valid).
size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

}  // namespace

std::optional<std::string> commandLineTail(int argc, const char* const* argv) {
  if (argc < 2) return std::nullopt;
  std::string tail = argv[1];
  for (int i = 2; i < argc; ++i) {
    tail += ' ';
    tail += argv[i];
  }
  return tail;
}

std::string ToUtf8(std::string_view argument) {
  if (!text::isValidUtf8(argument)) return {};
  size_t units = 0;
  size_t at = 0;
  while (at < argument.size()) {
    size_t length = sequenceLength(static_cast<unsigned char>(argument[at]));
    size_t need = length == 4 ? 2 : 1;
    if (units + need > kMaxArgumentUnits) {
      // The cut falls inside a surrogate pair: the rest is an unpaired surrogate.
      if (units < kMaxArgumentUnits) return {};
      break;
    }
    units += need;
    at += length;
  }
  return std::string(argument.substr(0, at));
}

std::vector<std::string> EntryArgumentsFromCommandLine(int argc, const char* const* argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(ToUtf8(argv[i]));
  return arguments;
}

}  // namespace hvl::runner

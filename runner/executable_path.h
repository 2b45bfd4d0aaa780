#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hvl::runner {

// The full path of the running executable; none when it cannot be read or is
// not 1 to 32,767 bytes long.
std::optional<std::string> executablePath();

// The path cut after its last '/', with `name` appended; none without a '/'.
std::optional<std::string> besideExecutable(std::string_view executable, std::string_view name);

}  // namespace hvl::runner

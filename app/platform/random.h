#pragma once

#include <cstddef>
#include <string>

namespace hvl::platform {

// Bytes from the operating system's cryptographically secure generator.
std::string secureRandomBytes(size_t count);

}  // namespace hvl::platform

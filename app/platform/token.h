#pragma once

#include <string>

namespace hvl {

// 16 secure random bytes as 32 lowercase hexadecimal characters: device ids,
// entry and photo ids, photo file names and every unique name part.
std::string newToken();

}  // namespace hvl

/*
 * Draws fresh random bytes on each call and keeps no state.
 */
#include "app/platform/token.h"

#include "app/base/encoding.h"
#include "app/platform/random.h"

namespace hvl {

std::string newToken() { return hexEncode(platform::secureRandomBytes(16)); }

}  // namespace hvl

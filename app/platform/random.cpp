/*
 * Fills a string of the requested length from getrandom, or throws when the generator fails.
 */
#include "app/platform/random.h"

#include <sys/random.h>
#include <cerrno>

#include "app/base/errors.h"

namespace hvl::platform {

std::string secureRandomBytes(size_t count) {
  std::string out(count, '\0');
  size_t done = 0;
  while (done < count) {
    // One call may deliver fewer bytes than asked, so the next continues at `done`.
    ssize_t n = ::getrandom(out.data() + done, count - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw StateError("Secure random generator unavailable.");
    }
    done += size_t(n);
  }
  return out;
}

}  // namespace hvl::platform

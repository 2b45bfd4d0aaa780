#pragma once

#include <string>

namespace hvl::test {

// Signs in at the NAS stand-in's authentication service over HTTPS (routing
// and trust already pointed at it) and returns the bearer token. Throws when
// the service does not answer 200 with a token.
std::string standinLogin(const std::string& user, const std::string& password, const std::string& accessId,
                         const std::string& accessSecret);

}  // namespace hvl::test

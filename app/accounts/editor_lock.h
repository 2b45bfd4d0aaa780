#pragma once

#include <string>
#include <string_view>

namespace hvl {

// Password verifiers: a 16-byte random salt and the 32-byte Argon2id digest
// (version 0x13, 19,456 KiB, 2 passes, 1 lane), both in standard Base64.
// Passwords themselves are never kept.
class EditorLock {
 public:
  // A fresh salt (24 Base64 characters).
  static std::string salt();
  // Base64 of Argon2id(password's UTF-8 bytes, decoded salt): 44 characters.
  // A salt that is not Base64 of 16 bytes fails with FormatError.
  static std::string hash(std::string_view password, std::string_view salt);
  // Recomputes the digest and compares it with the stored one in constant
  // time; a stored hash of another length answers false. A salt or hash that
  // is not valid Base64 fails with FormatError.
  static bool verify(std::string_view password, std::string_view salt, std::string_view hash);
};

}  // namespace hvl

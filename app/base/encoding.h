#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hvl {

// Lowercase hexadecimal of the bytes.
std::string hexEncode(std::string_view bytes);
// Decodes an even-length hex text (either case); none on any other input.
std::optional<std::string> hexDecode(std::string_view text);

// Standard Base64 with padding.
std::string base64Encode(std::string_view bytes);
// Strict standard Base64 (padding required); none on any other input.
std::optional<std::string> base64Decode(std::string_view text);
// URL-safe alphabet ('-', '_') with padding.
std::string base64UrlEncode(std::string_view bytes);

}  // namespace hvl

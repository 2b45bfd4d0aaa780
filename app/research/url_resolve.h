#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hvl {

// `reference` resolved against the absolute address `base` as a browser
// resolves a link (curl's URL parser); none when either does not parse.
std::optional<std::string> resolveUrl(std::string_view base, std::string_view reference);

}  // namespace hvl

# Writes the size and SHA-256 of the built update helper stand-ins into a
# header (cmake -DHANDOFF=<file> -DSUPERVISOR=<file> -DOUT=<header> -P ...).
# The header only changes when a helper's bytes do.
foreach(helper HANDOFF SUPERVISOR)
  file(SIZE "${${helper}}" ${helper}_SIZE)
  file(SHA256 "${${helper}}" ${helper}_SHA256)
endforeach()
set(_text "// Generated from the built update helper stand-ins. Do not edit.
#pragma once

#include <string_view>

namespace hvl::edition {

inline constexpr unsigned long long devUpdateHandoffSize = ${HANDOFF_SIZE}ull;
inline constexpr std::string_view devUpdateHandoffSha256 = \"${HANDOFF_SHA256}\";
inline constexpr unsigned long long devUpdateSupervisorSize = ${SUPERVISOR_SIZE}ull;
inline constexpr std::string_view devUpdateSupervisorSha256 = \"${SUPERVISOR_SHA256}\";

}  // namespace hvl::edition
")
file(WRITE "${OUT}.new" "${_text}")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
file(TOUCH "${OUT}.stamp")

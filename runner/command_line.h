#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hvl::runner {

// The text after the program name, compared whole by the guard: none without
// arguments, the argument itself when there is one, and the arguments joined
// by single blanks when there are several (a blank never belongs to a valid
// option, so several arguments never match one).
std::optional<std::string> commandLineTail(int argc, const char* const* argv);

// An argument as the application receives it: the UTF-8 text, cut after
// 32,767 UTF-16 units; empty when it is not UTF-8 or the cut would split a
// surrogate pair.
std::string ToUtf8(std::string_view argument);

// Every argument after the program name, through ToUtf8.
std::vector<std::string> EntryArgumentsFromCommandLine(int argc, const char* const* argv);

}  // namespace hvl::runner

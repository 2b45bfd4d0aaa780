#pragma once

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace hvl::test {

// One row of the crash table: a step cut off at a named fault point as a power
// cut would (the child process _exits there and no clean-up runs), then judged
// by the next start, which runs in a fresh process state.
struct CrashCase {
  std::string point;   // fault point at which the child ends
  int occurrence = 1;  // the time the point is reached that ends it
  // Builds the state before the step; runs in the parent.
  std::function<void(const std::filesystem::path& dir)> prepare = {};
  // The step that is cut off; runs in the child.
  std::function<void(const std::filesystem::path& dir)> run = {};
  // The next start: the outcome or the exact refusal, the workspace unchanged.
  std::function<void(const std::filesystem::path& dir)> check = {};
};

struct CrashRow {
  std::string name;
  std::function<CrashCase()> make;
};

// Every row of every tests/crash file, in registration order.
std::vector<CrashRow>& crashTable();
bool addCrashRow(std::string name, std::function<CrashCase()> make);
// Test output names a row by its name.
void PrintTo(const CrashRow& row, std::ostream* out);

}  // namespace hvl::test

// HVL_CRASH_CASE(FirstLibraryCutBeforeItsMove) { return CrashCase{...}; }
#define HVL_CRASH_CASE(Name)                                                                                     \
  static ::hvl::test::CrashCase hvlCrashCase_##Name();                                                           \
  [[maybe_unused]] static const bool hvlCrashRow_##Name = ::hvl::test::addCrashRow(#Name, &hvlCrashCase_##Name); \
  static ::hvl::test::CrashCase hvlCrashCase_##Name()

/*
 * Keeps the crash rows in one function-local list, so registrations during static initialisation
 * find it already built.
 */
#include "tests/support/crash_table.h"

namespace hvl::test {

std::vector<CrashRow>& crashTable() {
  static std::vector<CrashRow> rows;
  return rows;
}

bool addCrashRow(std::string name, std::function<CrashCase()> make) {
  crashTable().push_back({std::move(name), std::move(make)});
  return true;
}

void PrintTo(const CrashRow& row, std::ostream* out) { *out << row.name; }

}  // namespace hvl::test

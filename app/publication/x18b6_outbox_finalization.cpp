/*
 * Each function here throws std::logic_error instead of returning a value, so no call reads or
 * changes an outbox. The exception derives from std::exception, and handlers for that type take it
 * as an ordinary failure: X21B15OutboxScan::bindingForTransaction answers nullopt when
 * _x18b6ReadBinding throws.
 */
#include "app/publication/x18b6_outbox_finalization.h"

#include <stdexcept>

namespace hvl {

Json X18B6OutboxFinalization::pendingApplicationSnapshot(const X10BPersistentPublication&) {
  throw std::logic_error("not built yet");
}

std::string X18B6OutboxFinalization::bindApplicationActivation(const X10BPersistentPublication&, const fs::path&,
                                                               const std::string&, const std::string&, const fs::path&,
                                                               const std::vector<Json>&, const Json&,
                                                               const std::string&, int64_t) {
  throw std::logic_error("not built yet");
}

int64_t X18B6OutboxFinalization::finalizeActivatedApplication(const X10BPersistentPublication&, const std::string&) {
  throw std::logic_error("not built yet");
}

Json X18B6OutboxFinalization::_x18b6ReadBinding(SQLite::Database&) { throw std::logic_error("not built yet"); }

Json _x18b6ReadActualSnapshot(const fs::path&) { throw std::logic_error("not built yet"); }

}  // namespace hvl

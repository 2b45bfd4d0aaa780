#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hvl {

// Microseconds since the Unix epoch, UTC.
using Micros = int64_t;

inline constexpr Micros kMicrosPerSecond = 1000000;

// Injected wherever time decides an outcome, so tests never sleep.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Micros now() const = 0;
};

class SystemClock final : public Clock {
 public:
  Micros now() const override;
};

// The process's real clock.
const Clock& systemClock();
Micros nowMicros();
// Monotonic microseconds for deadlines and polling.
Micros steadyMicros();

// ISO 8601 with an offset or Z ("2026-01-02T03:04:05.123456Z"); none when it
// does not parse.
std::optional<Micros> parseIso8601(std::string_view text);
// UTC text "YYYY-MM-DDTHH:MM:SS.mmmuuuZ" (microseconds shown when not zero).
std::string formatIso8601Utc(Micros value);
// Local time without zone: milliseconds always, microseconds when not zero.
std::string formatIso8601Local(Micros value);

}  // namespace hvl

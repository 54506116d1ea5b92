#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvesta::base {

using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// RFC 3339 in UTC with "+00:00" and a fraction of 0, 3, 6 or 9 digits chosen by the nanoseconds
// of the reading (none when 0; milliseconds, microseconds, else nanoseconds).
std::string format_rfc3339(SysTime t);
// Parses RFC 3339 date-time text with any offset ("Z" or ±HH:MM) and any fraction length.
std::optional<SysTime> parse_rfc3339(std::string_view text);

// The source of "now" for the whole process; tests may install a fixed clock.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime now() const = 0;
};
const Clock& system_clock();
// The clock the process reads; defaults to the system clock.
const Clock& current_clock();
void set_current_clock(const Clock* clock);  // nullptr restores the system clock

// The whole number of seconds, 1 to `most`, that the environment variable `name` holds; nothing
// when it is unset, empty or holds anything else. (Tests lengthen a time-out of the product so.)
std::optional<std::chrono::seconds> seconds_from_env(const char* name, std::chrono::seconds most);

}  // namespace halvesta::base

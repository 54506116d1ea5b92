/*
 * Converts between nanosecond system time and RFC 3339 text, hands out the process clock and reads
 * second counts from the environment. Parsing walks the text by fixed positions up to the seconds,
 * then by a moving position, and ends in UTC, the form that formatting writes. The installed clock
 * is one atomic pointer shared by the process; while it is null, readers get the real clock.
 */
#include "base/time.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace halvesta::base {
namespace {

using namespace std::chrono;

class RealClock final : public Clock {
 public:
  SysTime now() const override { return time_point_cast<nanoseconds>(system_clock::now()); }
};

const RealClock kRealClock;
// Borrowed, not owned: an installed clock must outlive the references that current_clock returns
// to it.
std::atomic<const Clock*> g_clock{nullptr};

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string format_rfc3339(SysTime t) {
  // floor rounds down before 1970 too, so since_midnight is not negative: one second before the
  // epoch gives 1969-12-31 and 23:59:59.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  auto since_midnight = t - day;
  auto secs = duration_cast<seconds>(since_midnight);
  long long nanos = (since_midnight - secs).count();
  hh_mm_ss<seconds> hms{secs};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02lld", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                        static_cast<long long>(hms.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  // 250000000 ns prints .250, while 1500 ns is no whole number of microseconds and prints
  // .000001500.
  if (nanos != 0) {
    if (nanos % 1000000 == 0) {
      std::snprintf(buf, sizeof buf, ".%03lld", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      std::snprintf(buf, sizeof buf, ".%06lld", nanos / 1000);
    } else {
      std::snprintf(buf, sizeof buf, ".%09lld", nanos);
    }
    out += buf;
  }
  out += "+00:00";
  return out;
}

std::optional<SysTime> parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Second 60 is let through for leap seconds and rolls over in the sum below: 23:59:60 becomes
  // 00:00:00 of the next day.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  std::size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // The first digit is worth 100000000 ns, so .25 gives 200000000 + 50000000. After nine digits
    // scale is 0, so further digits are dropped without rounding.
    long long scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    // +08:00 gives 480 and -05:30 gives -330; local time minus this offset is UTC.
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  SysTime t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + nanoseconds{nanos};
  return t - minutes{offset_minutes};
}

const Clock& system_clock() { return kRealClock; }

const Clock& current_clock() {
  // Loaded once, so the null test and the dereference see the same pointer even if another thread
  // installs a clock in between.
  const Clock* c = g_clock.load();
  return c ? *c : kRealClock;
}

void set_current_clock(const Clock* clock) { g_clock.store(clock); }

std::optional<std::chrono::seconds> seconds_from_env(const char* name, std::chrono::seconds most) {
  const char* text = std::getenv(name);
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  // 12s stops at the s and is refused; an overflowing number comes back as LLONG_MAX, which fails
  // the range check for any smaller limit.
  if (*end != '\0' || value <= 0 || value > most.count()) return std::nullopt;
  return std::chrono::seconds(value);
}

}  // namespace halvesta::base

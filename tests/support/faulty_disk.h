#pragma once
// A SQLite file layer for tests that fails writes, syncs and truncations the way a full or failing
// disk does. It wraps the store's own layer (store/log_writes), so everything else behaves as in
// the application. While a `FaultyDisk` lives, every store connection opened goes through it; the
// counts and faults are the process's own (one at a time).
#include <sqlite3.h>

#include <cstdint>

namespace halvesta::testing {

class FaultyDisk {
 public:
  enum class Call { Write, Sync, Truncate };

  // Counts from zero, with no fault; connections opened from now on use the layer.
  FaultyDisk();
  ~FaultyDisk();
  FaultyDisk(const FaultyDisk&) = delete;
  FaultyDisk& operator=(const FaultyDisk&) = delete;

  // The layer's name, registered on first use.
  static const char* name();
  // Counts the calls of every kind from zero again and clears the faults.
  static void reset();
  // How many calls of the kind were made since `reset` (failed ones included).
  static std::int64_t count(Call call);
  // The `nth` call of the kind from now (1 the next one) fails once with `rc`.
  static void fail_once(Call call, std::int64_t nth, int rc);
  // While set, every write, sync and truncation fails with SQLITE_FULL: the disk is full.
  static void set_full(bool full);
};

}  // namespace halvesta::testing

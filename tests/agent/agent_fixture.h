#pragma once
// A migrated store with project "proj-1" (revision 4) holding photos p1..p3 and project "proj-2"
// holding photo q1, under a clock that steps one second at every reading.
#include <gtest/gtest.h>

#include <chrono>

#include "base/time.h"
#include "support/project_store.h"

namespace halvesta::testing {

class SteppingClock final : public base::Clock {
 public:
  base::SysTime now() const override { return start_ + std::chrono::seconds(++ticks_); }

 private:
  base::SysTime start_ = base::SysTime(std::chrono::seconds(1'767'225'600));  // 2026-01-01
  mutable std::int64_t ticks_ = 0;
};

class AgentStoreTest : public ::testing::Test {
 protected:
  AgentStoreTest() {
    base::set_current_clock(&clock_);
    db_.add_project("proj-1", 4);
    db_.add_project("proj-2");
    db_.add_photos("proj-1", {"p1", "p2", "p3"});
    db_.add_photos("proj-2", {"q1"});
  }
  ~AgentStoreTest() override { base::set_current_clock(nullptr); }

  // Runs `work` in a transaction, committed when it returns and rolled back when it throws.
  template <typename F>
  auto in_tx(F&& work) {
    store::Lease db = db_.store().lease();
    store::Transaction tx(db);
    auto result = work(db);
    tx.commit();
    return result;
  }

  std::int64_t count(const std::string& sql) { return db_.scalar_int(sql); }

  SteppingClock clock_;
  ProjectStore db_;
};

}  // namespace halvesta::testing

#pragma once
// Start-up recovery of agent tasks: a task found executing when the application starts has no
// run behind it any more. Its unanswered model wait is charged, it is marked "interrupted" and
// checkpointed, and it waits for the user to resume it.
#include <string_view>

#include "base/time.h"
#include "store/db.h"

namespace halvesta::agent {

inline constexpr std::string_view kInterruptedReason = "应用中断；请明确恢复，已完成调用可回放";
inline constexpr std::string_view kInterruptedSettlement = "中断恢复：未确认等待已保守计入时长预算";

// In one "BEGIN IMMEDIATE" transaction, every task in "queued", "planning" or "running", each in
// a savepoint of its own. A task whose row does not read or whose wait cannot be settled (a
// failure that is not retriable) moves to "failed" with the error's code, "：" and message as its
// reason, one line on standard error names it, and the others go on. A database failure, or one
// in beginning or committing, rolls everything back and is thrown (AppError).
void recover(const store::Store& store, const base::Clock& clock = base::current_clock());

}  // namespace halvesta::agent

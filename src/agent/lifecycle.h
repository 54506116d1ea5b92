#pragma once
// Start-up recovery of agent tasks: a task found executing when the application starts has no
// run behind it any more. It is marked "interrupted" and waits for the user to resume it.
#include "store/db.h"

namespace halvesta::agent {

inline constexpr std::string_view kInterruptedReason = "应用中断；请明确恢复，已完成调用可回放";

// In one "BEGIN IMMEDIATE" transaction: every task in "queued", "planning" or "running" moves to
// "interrupted". Any failure rolls everything back and is thrown (AppError).
void recover(const store::Store& store);

}  // namespace halvesta::agent

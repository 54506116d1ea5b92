#pragma once
// Catching the one failure value in tests.
#include <functional>

#include "store/domain.h"

namespace halvesta::testing {

// Runs `f` and returns the AppError it throws (fails the test when it throws nothing).
AppError error_of(const std::function<void()>& f);

}  // namespace halvesta::testing

#pragma once
// Catching the one failure value in tests.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "store/domain.h"

namespace halvesta::testing {

// Runs `f` and returns the AppError it throws (fails the test when it throws nothing).
AppError error_of(const std::function<void()>& f);

// The bytes a sentence names right after `before` as "N.N MB" or "N.N kB"; 0 (and a failure) when
// it names none there.
std::uint64_t bytes_named(const std::string& text, std::string_view before);

}  // namespace halvesta::testing

#include "support/errors.h"

#include <gtest/gtest.h>

namespace halvesta::testing {

AppError error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e;
  }
  ADD_FAILURE() << "expected an AppError";
  return AppError("NONE", "");
}

}  // namespace halvesta::testing

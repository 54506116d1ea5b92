/*
 * Turns a thrown AppError, or a size written in a sentence, into a value a test can compare.
 */
#include "support/errors.h"

#include <gtest/gtest.h>

namespace halvesta::testing {

AppError error_of(const std::function<void()>& f) {
  try {
    // An exception of another type is not caught here and reaches the caller.
    f();
  } catch (const AppError& e) {
    return e;
  }
  ADD_FAILURE() << "expected an AppError";
  return AppError("NONE", "");
}

}  // namespace halvesta::testing

namespace halvesta::testing {

std::uint64_t bytes_named(const std::string& text, std::string_view before) {
  const std::size_t at = text.find(before);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no \"" << before << "\" in " << text;
    return 0;
  }
  // `used` is where the number ends: for "12.5 MB" it is 4, the three characters there are " MB",
  // and the result is 12500000.
  std::size_t used = 0;
  const std::string rest = text.substr(at + before.size());
  const double number = std::stod(rest, &used);
  if (rest.compare(used, 3, " MB") == 0) return static_cast<std::uint64_t>(number * 1e6);
  if (rest.compare(used, 3, " kB") == 0) return static_cast<std::uint64_t>(number * 1e3);
  ADD_FAILURE() << "no unit after \"" << before << "\" in " << text;
  return 0;
}

}  // namespace halvesta::testing

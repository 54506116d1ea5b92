#pragma once
// Blocking work of a command: an AppError passes through unchanged, and any other failure inside
// the work (an unexpected fault) is reported as "BACKGROUND" with the failure's text, the way the
// command layer reports a worker that ended abnormally.
#include <exception>
#include <string>
#include <utility>

#include "store/domain.h"

namespace halvesta::images {

template <typename Work>
auto background(Work&& work) -> decltype(work()) {
  try {
    return std::forward<Work>(work)();
  } catch (const AppError&) {
    throw;
  } catch (const std::exception& e) {
    throw AppError("BACKGROUND", std::string("blocking task failed: ") + e.what());
  } catch (...) {
    throw AppError("BACKGROUND", "blocking task failed");
  }
}

}  // namespace halvesta::images

/*
 * Stores a re-check's outcome in the reply, turning an AppError into data; other exceptions still
 * reach the caller.
 */
#include "images/draft_recheck.h"

namespace halvesta::images {

void attach_recheck(json::Value& reply, const std::function<json::Value()>& recheck) {
  try {
    reply["recheck"] = recheck();
  } catch (const AppError& e) {
    reply["recheckError"] = json::Value{{"code", e.code()}, {"message", e.message()}};
  }
}

}  // namespace halvesta::images

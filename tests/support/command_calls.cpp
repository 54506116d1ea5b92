#include "support/command_calls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

namespace halvesta::testing {

CommandHarness::CommandHarness() : backend{store::Store::open(dir / store::kDatabaseFileName), dir / "cache"} {}

shell::CommandReply CommandHarness::call(shell::CommandTable& t, const std::string& name, const json::Value& args) {
  auto done = std::make_shared<std::promise<shell::CommandReply>>();
  auto reply = done->get_future();
  t.dispatch(name, args, [done](shell::CommandReply r) { done->set_value(std::move(r)); });
  if (reply.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    ADD_FAILURE() << name << " did not reply";
    return {false, json::Ordered("no reply")};
  }
  return reply.get();
}

}  // namespace halvesta::testing

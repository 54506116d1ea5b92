/*
 * Builds a backend over a temporary directory and turns the command table's callback replies into
 * plain return values, so a test can dispatch a command and check its answer in sequence.
 */
#include "support/command_calls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

namespace halvesta::testing {

namespace {
shell::Backend fresh_backend(const std::filesystem::path& dir) {
  store::Store store = store::Store::open(dir / store::kDatabaseFileName);
  auto cloud = cloud::CloudAuth::create(cloud::kOfficialOrigin, "app.corvalen.halvesta.studio");
  agent::engine::AgentEngine engine = agent::engine::AgentEngine::hosted(store, cloud);
  return shell::Backend{std::move(cloud), std::move(engine), std::move(store), dir / "cache"};
}
}  // namespace

CommandHarness::CommandHarness(BackendMaker maker)
    : make(maker ? std::move(maker) : BackendMaker(fresh_backend)), backend(make(dir.path())) {}

void CommandHarness::restart() {
  // Closed first because `make` opens the same files again before the assignment replaces the old
  // store.
  backend.store.close();
  backend = make(dir.path());
}

shell::CommandReply CommandHarness::call(shell::CommandTable& t, const std::string& name, const json::Value& args) {
  // Shared with the callback, so a reply arriving after the minute is up still finds a living
  // promise.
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

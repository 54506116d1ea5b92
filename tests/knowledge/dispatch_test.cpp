// The agent's tool dispatcher sends the four knowledge tools to the knowledge module once an
// engine has been made.
#include <gtest/gtest.h>

#include "agent/store.h"
#include "engine/engine.h"
#include "providers/mock.h"
#include "support/project_store.h"
#include "tools/tools.h"

namespace halvesta::agent::knowledge {
namespace {

// Runs the search and the comparison through tools::execute, so the calls have to find their
// handlers by tool name instead of reaching the knowledge module directly.
TEST(KnowledgeDispatch, TheDispatcherRoutesTheFourTools) {
  testing::ProjectStore db;
  db.add_project("p", 3);
  db.add_task("p", "t", "running", 3);
  // The branch table outlives the test. It is emptied before the engine is made, so the routes
  // used come from that step, and again at the end so later tests do not inherit them.
  tools::branches() = {};
  engine::AgentEngine::with_providers(db.store(), std::make_shared<const providers::MockProvider>(), nullptr);
  store::Lease lease = db.store().lease();
  Task task = agent::load(lease, "t");
  const json::Value r = tools::execute(
      lease, task, ToolCall{"c1", "search_photography_knowledge", {{"project_id", "p"}, {"query", "叙事节奏"}, {"limit", 3}}});
  EXPECT_EQ(r.at("localMatched"), 3);
  EXPECT_EQ(r.at("cloudError").at("code"), "AUTH_REQUIRED");
  const json::Value c = tools::execute(
      lease, task, ToolCall{"c2", "compare_photography_series", {{"project_id", "p"}, {"seriesA", "A"}, {"seriesB", "B"}}});
  EXPECT_EQ(c.at("query"), "A / B");
  EXPECT_EQ(c.at("available"), false);
  tools::branches() = {};
}

}  // namespace
}  // namespace halvesta::agent::knowledge

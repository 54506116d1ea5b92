#pragma once
// A migrated store for the creative context: project "proj-1" with photos p1..p4, project "proj-2"
// with q1, and writers for the rows the scope and the readers look at (conversation contexts,
// bound model identities, draft boards), written as the request handler and the tools write them.
#include <optional>
#include <string>
#include <vector>

#include "../agent/agent_fixture.h"
#include "agent/store.h"
#include "agent/types.h"
#include "base/json.h"
#include "creative_context/creative_reader.h"
#include "store/json_text.h"
#include "support/canvas_rows.h"
#include "support/errors.h"
#include "support/project_store.h"

namespace halvesta::testing {

class ContextTest : public AgentStoreTest {
 protected:
  ContextTest() { db_.add_photos("proj-1", {"p4"}); }

  // A task of `project` with the photo scope and provider given.
  void add_task(const std::string& id, const std::vector<std::string>& scope, const std::string& provider = "mock",
                const std::string& project = "proj-1") {
    db_.add_task(project, id, "completed", 4);
    store::Lease db = db_.store().lease();
    db.prepare("UPDATE agent_tasks SET allowed_ids_json=?, provider_id=? WHERE id=?")
        .bind(1, json::canonical(json::Value(scope)))
        .bind(2, provider)
        .bind(3, id)
        .run();
  }
  // The task's "conversation_context" message.
  void converse(const std::string& id, const std::optional<std::string>& owner, const std::string& recipient = "tamsel") {
    json::Value body = {{"recipient", recipient}, {"promptSha256", "x"}, {"focusPhotoIds", json::Value::array()},
                        {"history", json::Value::array()}};
    body["owner"] = owner ? json::Value(*owner) : json::Value(nullptr);
    message(id, "conversation_context", json::canonical(body));
  }
  void message(const std::string& id, const std::string& kind, const std::string& body) {
    store::Lease db = db_.store().lease();
    db.prepare("INSERT INTO task_messages(task_id,kind,body,created_at) VALUES(?,?,?,'2026-01-01T00:00:00+00:00')")
        .bind(1, id)
        .bind(2, kind)
        .bind(3, body)
        .run();
  }
  // The task's "model_binding" step for model `model`.
  void bind_model(const std::string& id, const std::string& model) {
    store::Lease db = db_.store().lease();
    agent::step(db, id, "model_binding",
                json::Value{{"providerId", "openai"}, {"modelId", model}, {"endpointSha256", "e"}}, "bound");
  }
  agent::Task task(const std::string& id) {
    store::Lease db = db_.store().lease();
    return agent::load(db, id);
  }
  // A stored receipt of the task's call `call_id`.
  void receipt(const std::string& task_id, const std::string& call_id, const agent::ToolResult& result) {
    store::Lease db = db_.store().lease();
    db.prepare("INSERT INTO tool_calls(task_id,call_id,tool_name,fingerprint,result_json) VALUES(?,?,'t','f',?)")
        .bind(1, task_id)
        .bind(2, call_id)
        .bind(3, json::write(agent::text(result)))
        .run();
  }
  // One "read_creative_context" call of the task with these arguments.
  json::Value call(const std::string& task_id, const json::Value& args, const std::string& name = "read_creative_context") {
    agent::Task t = task(task_id);
    store::Lease db = db_.store().lease();
    return agent::context::execute(db, t, agent::ToolCall{"c", name, args});
  }
  json::Value read(const std::string& task_id, const std::string& section, const json::Value& object_id = nullptr,
                   std::int64_t offset = 0, std::int64_t limit = 30) {
    return call(task_id, {{"project_id", "proj-1"},
                          {"section", section},
                          {"object_id", object_id},
                          {"offset", offset},
                          {"limit", limit}});
  }
  // The refusal of a read as "CODE message".
  std::string refusal(const std::string& task_id, const std::string& section, const json::Value& object_id = nullptr,
                      std::int64_t offset = 0, std::int64_t limit = 30) {
    const AppError e = error_of([&] { read(task_id, section, object_id, offset, limit); });
    return e.code() + " " + e.message();
  }
};

}  // namespace halvesta::testing

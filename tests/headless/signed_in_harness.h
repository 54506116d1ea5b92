#pragma once
// A data home for halvesta-headless runs signed in through the desktop keyring against the fake
// cloud: the hosted engine's model rounds are scripted answers of the fake's AI service, requests
// go to the demo project, and reads of the store wait for a task to come to rest. Needs the keyring
// session of scripts/test.sh (HALVESTA_TEST_KEYRING=1); without it a test is skipped.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cloud/cloud_auth.h"
#include "fakes/fake_cloud.h"
#include "harness_process.h"
#include "platform/paths.h"
#include "store/db.h"
#include "support/keyring_item.h"
#include "support/project_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace halvesta::testing {

inline constexpr const char* kDemoProject = "demo-first-walk";
inline const std::string kHostedRound = "POST /ai/deepseek-flash-v1/responses";

// A task budget allowing `seconds` of run time and a context of `context_tokens`.
inline std::string hosted_budget(int seconds, int context_tokens = 32000) {
  return R"({"maxModelTurns":8,"maxToolCalls":40,"maxDurationSeconds":)" + std::to_string(seconds) +
         R"(,"maxCloudImages":12,"maxCostMinorUsd":100,"maxContextTokens":)" + std::to_string(context_tokens) +
         R"(,"maxTotalTokens":200000,"maxOutputTokens":4000})";
}
// One tool call as a hosted round carries it.
inline json::Value function_call(const std::string& call_id, const std::string& name, const json::Value& args) {
  return {{"type", "function_call"}, {"call_id", call_id}, {"name", name}, {"arguments", json::canonical(args)}};
}
// A hosted model round: these tool calls, or the closing text when there are none.
inline std::string hosted_round(const std::vector<json::Value>& calls, const std::string& text = "看完了") {
  json::Value output = json::Value::array();
  for (const json::Value& c : calls) output.push_back(c);
  if (calls.empty())
    output.push_back(
        {{"type", "message"}, {"content", json::Value::array({{{"type", "output_text"}, {"text", text}}})}});
  return json::canonical(json::Value{{"status", "completed"},
                                     {"model", "deepseek-flash"},
                                     {"output", output},
                                     {"usage", {{"input_tokens", 10}, {"output_tokens", 5}, {"total_tokens", 15}}}});
}

class SignedInHarness : public ::testing::Test {
 protected:
  explicit SignedInHarness(const char* name) : home(name) {}
  // Takes the keyring item and stores a session of "u-1" whose hosted account offers recovery
  // and detail inspection.
  void SetUp() override {
    if (!KeyringItem::available()) GTEST_SKIP() << "needs the keyring session of scripts/test.sh";
    ASSERT_TRUE(item.take());
    fake.ai_account = json::parse(
        R"({"policy":"deepseek-flash-v1","enabled":true,"verified":true,"available":100,)"
        R"("recovery":{"enabled":true,"policy":"encrypted-queue-v1","maxQueueSeconds":600},)"
        R"("visionDetail":{"policy":"preview1400-high-v1","maxEdge":1400,"maxPhotosPerTask":4}})");
    cloud::Record record;
    record.session = cloud::Session{fake.issue_token(), cloud::CloudUser{"u-1", "ana@example.com", "Ana", std::nullopt}};
    item.keyring.write(item.service, json::write(cloud::to_json(record)));
  }
  // The reply to one command; `events` gets the other lines written before it.
  json::Value call(HarnessProcess& h, const std::string& cmd, const json::Value& args,
                   std::vector<json::Value>* events = nullptr) {
    h.send(json::write(json::Ordered{{"id", ++id_}, {"cmd", cmd}, {"args", json::Ordered(args)}}));
    std::vector<std::string> others;
    json::Value reply = h.reply_to(id_, &others);
    if (events) {
      events->clear();
      for (const std::string& o : others) events->push_back(json::parse(o));
    }
    return reply;
  }
  // An agent request's envelope; `command` is the command's JSON text.
  json::Value request(HarnessProcess& h, const std::string& request_id, const std::string& command) {
    h.send(R"({"id":)" + std::to_string(++id_) + R"(,"cmd":"agent_request","args":{"request":{"requestId":")" +
           request_id + R"(","projectId":")" + kDemoProject + R"(","command":)" + command + "}}}");
    return h.reply_to(id_)["resolve"];
  }
  // A started task's id; `extra` adds members to the command.
  std::string start(HarnessProcess& h, const std::string& request_id, const std::string& type, const std::string& goal,
                    const std::vector<std::string>& photos, int seconds, const std::string& extra = "") {
    const std::string command = R"({"type":")" + type + R"(","goal":")" + goal + R"(","selectedPhotoIds":)" +
                                json::canonical(json::Value(photos)) + R"(,"targetCount":2,"budget":)" +
                                hosted_budget(seconds, context_tokens) + extra + "}";
    const json::Value r = request(h, request_id, command);
    EXPECT_EQ(r["ok"], true) << r;
    return r["data"].value("taskId", "");
  }
  // A conversation naming the signed-in account over `photos`.
  std::string converse(HarnessProcess& h, const std::string& request_id, const std::string& goal,
                       const std::vector<std::string>& photos = {}) {
    return start(h, request_id, "StartConversation", goal, photos, 600,
                 R"(,"focusPhotoIds":[],"sourceBoard":null,"expectedAccountId":"u-1")");
  }
  std::filesystem::path database() const {
    return database_in(home.path() / std::string(platform::kApplicationIdentifier) / "Corvalen");
  }
  // One value as text ("NULL" for null); the query must give a row.
  std::string scalar(const std::string& sql) {
    store::Store s = store::Store::open_pool(database());
    store::Lease db = s.lease();
    auto st = db.prepare("SELECT CAST((" + sql + ") AS TEXT)");
    st.require_row();
    return st.is_null_at(0) ? "NULL" : st.text_at(0);
  }
  // Waits (bounded) until the task has come to rest; its state.
  std::string settled_state(const std::string& task) {
    std::string state;
    for (int i = 0; i < 600; ++i) {
      state = scalar("SELECT state FROM agent_tasks WHERE id='" + task + "'");
      if (state != "queued" && state != "planning" && state != "running") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return state;
  }
  // A value at `path` of the receipt of a call of the task.
  std::string result_of(const std::string& task, const std::string& call_id, const std::string& path) {
    return scalar("SELECT json_extract(result_json,'" + path + "') FROM tool_calls WHERE task_id='" + task +
                  "' AND call_id='" + call_id + "'");
  }

  FakeCloud fake;
  ScopedEnv env{{"CORVALEN_CLOUD_ORIGIN", fake.origin()},
                {"CORVALEN_AI_ENGINE", std::nullopt},
                {"CORVALEN_OPENAI_API_KEY", ""}};
  TempDir home;
  KeyringItem item;
  int id_ = 0;
  int context_tokens = 32000;  // of the tasks `start` delegates
};

}  // namespace halvesta::testing

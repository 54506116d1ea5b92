// The scripted model: rounds by goal and round index, errors, usage, the round log, and scripts
// that cannot serve a round.
#include <gtest/gtest.h>

#include <fstream>

#include "engine/scripted_model.h"
#include "support/temp_dir.h"

namespace scripted_model_test {

using namespace halvesta;
using agent::engine::ScriptedModel;
using halvesta::testing::TempDir;

namespace {

// Each call to model() builds a new ScriptedModel over the same two files. The round served
// therefore depends on the request's goal and turn count, not on earlier calls, while the log file
// collects the lines of all of them.
class ScriptedModelTest : public ::testing::Test {
 protected:
  // The temporary stream is closed at the end of the statement, so the text is on disk before a
  // model opens it. A second call replaces the earlier script.
  void script(const std::string& text) { std::ofstream(dir.path() / "s.json") << text; }
  // The turn count serves as a zero-based index: 0 asks for the first round of the goal.
  agent::providers::ModelTurnRequest request(const std::string& goal, std::uint32_t turns) {
    agent::providers::ModelTurnRequest r;
    r.task.id = "t";
    r.task.goal = goal;
    r.task.usage.modelTurns = turns;
    r.prompt_version = "m2-mock-2";
    return r;
  }
  // Only AppError is turned into text; an unrelated exception passes through to the test.
  std::string failure(const agent::providers::ModelTurnRequest& r) {
    try {
      model().generate_metered(r);
    } catch (const AppError& e) {
      return e.code() + " " + e.message();
    }
    return "answered";
  }
  ScriptedModel model() { return ScriptedModel(dir.path() / "s.json", dir.path() / "log.jsonl"); }
  TempDir dir{"halvesta-script"};
};

}  // namespace

TEST_F(ScriptedModelTest, RoundsByGoalAndIndex) {
  script(R"({"选": [{"outcome": {"kind": "no_action", "reason": "a"}},
                   {"outcome": {"kind": "needs_input", "question": "q"},
                    "usage": {"inputTokens": 1, "outputTokens": 2, "totalTokens": 3, "modelId": "m"}}],
             "*": [{"outcome": {"kind": "no_action", "reason": "any"}}]})");
  // The spaces around the goal do not keep it from matching its key in the script.
  EXPECT_EQ(std::get<agent::NoActionOutcome>(model().generate_metered(request(" 选 ", 0)).outcome).reason, "a");
  const auto second = model().generate_metered(request("选", 1));
  EXPECT_EQ(std::get<agent::NeedsInputOutcome>(second.outcome).question, "q");
  ASSERT_TRUE(second.usage);
  EXPECT_EQ(second.usage->totalTokens, 3u);
  // A goal without a key of its own is served from the "*" list.
  EXPECT_EQ(std::get<agent::NoActionOutcome>(model().generate_metered(request("别的", 0)).outcome).reason, "any");
  // This goal has rounds 0 and 1, so index 2 finds nothing to serve.
  EXPECT_EQ(failure(request("选", 2)), "MODEL_UNAVAILABLE 测试脚本没有更多回合");
  // Every round was logged, the refused one included.
  std::ifstream log(dir.path() / "log.jsonl");
  std::string line;
  int lines = 0;
  while (std::getline(log, line)) {
    const json::Value v = json::parse(line);
    EXPECT_EQ(v["taskId"], "t");
    EXPECT_TRUE(v["request"].contains("tool_specs"));
    ++lines;
  }
  // Three answered rounds and one refused.
  EXPECT_EQ(lines, 4);
}

TEST_F(ScriptedModelTest, ErrorsAndBrokenScripts) {
  script(R"({"*": [{"error": {"code": "MODEL_TIMEOUT", "message": "慢", "retriable": true}}, {"crash": true},
                   {"outcome": {"kind": "unknown"}}]})");
  EXPECT_EQ(failure(request("g", 0)), "MODEL_TIMEOUT 慢");
  // The script's flag is the error's, whatever its code.
  try {
    model().generate_metered(request("g", 0));
    ADD_FAILURE() << "answered";
  } catch (const AppError& e) {
    EXPECT_TRUE(e.retriable());
  }
  // A crash round surfaces as a plain runtime_error, unlike the coded errors around it.
  EXPECT_THROW(model().generate_metered(request("g", 1)), std::runtime_error);
  // Finding the text at position 0 makes this a prefix check; the message names round 2 and the
  // detail after it is left open.
  EXPECT_EQ(failure(request("g", 2)).rfind("MODEL_UNAVAILABLE 测试脚本回合不合法：2：", 0), 0u);
  script("[1]");
  EXPECT_EQ(failure(request("g", 0)).rfind("MODEL_UNAVAILABLE 测试脚本不合法：", 0), 0u);
  std::filesystem::remove(dir.path() / "s.json");
  EXPECT_EQ(failure(request("g", 0)).rfind("MODEL_UNAVAILABLE 测试脚本不可读：", 0), 0u);
}

}  // namespace scripted_model_test

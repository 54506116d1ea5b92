// The two fixed system prompts: their exact bytes, their shape and which provider gets which.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/digest.h"
#include "engine/prompts.h"

namespace prompts_test {

using namespace halvesta;
using namespace halvesta::agent;

namespace {

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::size_t occurrences(std::string_view text, std::string_view word) {
  std::size_t n = 0;
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(SystemPromptsTest, TextsArePinnedByDigest) {
  // Any change of a byte strands nothing (the version tags do), but it changes what every model is
  // told; the digests make such a change deliberate.
  EXPECT_EQ(base::sha256_hex(engine::agent_prompt()),
            "a143ef82690cc6c8abaaec09b791ac6926e430dbfe6e4a6272cc859da9040366");
  EXPECT_EQ(base::sha256_hex(engine::mock_prompt()),
            "ddf0e40a75acb0f932e6928967658cfe983e81bfb1f51b1457cb7182714bd9a7");
  EXPECT_EQ(engine::agent_prompt().size(), 5109u);
  EXPECT_EQ(engine::mock_prompt().size(), 1061u);
}

TEST(SystemPromptsTest, ShapeOfBothTexts) {
  for (std::string_view text : {engine::agent_prompt(), engine::mock_prompt()}) {
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\r'), std::string_view::npos);
    EXPECT_EQ(text.find("\n\n\n"), std::string_view::npos);
  }
  const std::vector<std::string> mock = lines_of(engine::mock_prompt());
  const std::vector<std::string> agent = lines_of(engine::agent_prompt());
  ASSERT_EQ(mock.size(), 8u);
  ASSERT_EQ(agent.size(), 41u);
  EXPECT_EQ(mock[0], "# prompt_version: m2-mock-2");
  EXPECT_EQ(mock[6], "");
  EXPECT_EQ(agent[0], "# Agent System · m3-openai-17");
  EXPECT_EQ(agent[8], "## 可执行边界");
  EXPECT_EQ(agent[16], "## 图像与隐私");
  EXPECT_EQ(agent[28], "## 停止条件");
  // Both end with the same paragraph on author memory.
  EXPECT_EQ(mock[7], agent[40]);
  EXPECT_EQ(mock[7].rfind("作者记忆是带来源的参考线索", 0), 0u);
  // "null" stands once in double quotes; every other occurrence is bare.
  EXPECT_EQ(occurrences(engine::agent_prompt(), "\"null\""), 1u);
  EXPECT_EQ(occurrences(engine::agent_prompt(), "null"), 4u);
  EXPECT_NE(agent[36].find("不能传字符串 \"null\"；分页起点可用 cursor=null"), std::string::npos);
  // The words that are part of the model's contract.
  for (const char* word : {"inspect_photos", "compare_photos", "search_photos_semantic", "evaluate_draft", "finish_task",
                           "request_feedback", "ApplyDraft", "execution.limits.maxOutputTokens", "execution.rateCard",
                           "vision_observed", "mock_metadata_only", "project_local", "global_confirmed"})
    EXPECT_NE(engine::agent_prompt().find(word), std::string_view::npos) << word;
}

TEST(SystemPromptsTest, OnlyOpenAiTasksGetTheAgentPrompt) {
  struct Case {
    const char* provider;
    std::string_view version;
  } cases[] = {{"openai", "m3-openai-17"}, {"mock", "m2-mock-2"},   {"anthropic", "m2-mock-2"},
               {"gemini", "m2-mock-2"},    {"OpenAI", "m2-mock-2"}, {"", "m2-mock-2"}};
  for (const Case& c : cases) {
    EXPECT_EQ(engine::prompt_version(c.provider), c.version) << c.provider;
    EXPECT_EQ(engine::system_prompt(c.provider),
              c.version == "m3-openai-17" ? engine::agent_prompt() : engine::mock_prompt())
        << c.provider;
  }
}

}  // namespace prompts_test

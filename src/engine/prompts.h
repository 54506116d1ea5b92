#pragma once
// The two fixed system prompts of agent tasks and the version tag each is recorded under. Tasks of
// the provider "openai" run under the agent prompt; every other provider (the mock, and the native
// Anthropic and Gemini providers) under the mock prompt.
#include <string_view>

namespace halvesta::agent::engine {

inline constexpr std::string_view kAgentPromptVersion = "m3-openai-17";
inline constexpr std::string_view kMockPromptVersion = "m2-mock-2";

// The agent system prompt ("m3-openai-17") and the mock system prompt ("m2-mock-2"): UTF-8
// Markdown, lines ending with a line feed.
std::string_view agent_prompt();
std::string_view mock_prompt();

// The prompt version a task of `provider_id` runs under.
std::string_view prompt_version(std::string_view provider_id);
// The system prompt of that version.
std::string_view system_prompt(std::string_view provider_id);

}  // namespace halvesta::agent::engine

#pragma once
// Chat mode: the photographer talks with Tamsel AI in plain text, with no photos and no task. The
// interface sends the whole conversation (up to 40 turns) with every call; nothing is kept between
// calls. The Responses body built from the turns, the one-answer request (directly or as a hosted
// job under the interface's request id), and the three commands' own steps.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/hosted_jobs.h"
#include "providers/openai.h"

namespace halvesta::agent::providers::chat {

// The output-token limit of a chat answer; also the highest output count a job result may report.
inline constexpr std::uint32_t kOutputLimit = 1024;
inline constexpr std::size_t kMaxTurns = 40;
inline constexpr std::size_t kMaxContent = 4000;  // Unicode scalar values

struct ChatTurn {
  std::string role;
  std::string content;
};
// The "turns" argument: an array of {"role","content"} texts, no other key; throws json::JsonError.
std::vector<ChatTurn> read_turns(const json::Value& value);

// The chat-mode instructions sent with every answer.
std::string_view instructions();

// {"input","instructions","max_output_tokens","model","store","tools"}: one "input_text" message
// per turn, in order; no tools.
json::Value chat_body(const OpenAiProvider& provider, const std::vector<ChatTurn>& turns, std::uint32_t output_limit);

// One answer's text, returned untrimmed. A hosted provider with a request id goes through the job
// API under that id; otherwise the provider's send step (a given id must be canonical). An answer
// that is blank after trimming: "MODEL_UNAVAILABLE" "模型没有返回文字，请重试".
std::string chat_text_inner(const OpenAiProvider& provider, const std::vector<ChatTurn>& turns,
                            std::uint32_t output_limit, const std::optional<std::string>& request_id,
                            const hosted_jobs::Timing& timing = hosted_jobs::system_timing());

// The checks of "agent_chat" and "agent_chat_stream" in order (turn count, each turn, a chat
// provider, the account-bound copy and the hosted account options, or for a direct provider its
// base URL by `base_url_error`); the provider to use.
OpenAiProvider prepare(const std::shared_ptr<const OpenAiProvider>& chat_provider, const std::vector<ChatTurn>& turns);

// "agent_chat": the answer text.
std::string agent_chat(const std::shared_ptr<const OpenAiProvider>& chat_provider, const std::vector<ChatTurn>& turns,
                       const std::string& request_id, const hosted_jobs::Timing& timing = hosted_jobs::system_timing());

// "agent_chat_stream": the answer text; a hosted answer's pieces go to `on_delta` as they arrive.
using DeltaSink = std::function<void(const std::string& text)>;
std::string agent_chat_stream(const std::shared_ptr<const OpenAiProvider>& chat_provider,
                              const std::vector<ChatTurn>& turns, const std::string& request_id,
                              const DeltaSink& on_delta,
                              const hosted_jobs::Timing& timing = hosted_jobs::system_timing());

// "agent_chat_job": {"state","text"} of the hosted job under `request_id`, looked up once.
json::Ordered agent_chat_job(const std::shared_ptr<const OpenAiProvider>& chat_provider,
                             const std::string& request_id,
                             const hosted_jobs::Timing& timing = hosted_jobs::system_timing());

}  // namespace halvesta::agent::providers::chat

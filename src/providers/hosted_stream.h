#pragma once
// The streamed hosted chat answer: "/responses/stream" answers with server-sent-event lines, each
// "data:" line a JSON frame ("start", "delta", "done", "error"). Deltas are handed on as soon as
// their line ends; the reply is the "done" frame's, checked like a job result.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "providers/hosted_jobs.h"
#include "providers/openai.h"

namespace halvesta::agent::providers::hosted_stream {

// The line buffer holds at most this many bytes (2 MiB plus 4 KiB).
inline constexpr std::size_t kLineBufferLimit = 2'101'248;

// "AI_RESULT_UNKNOWN" "暂未取得回复，请勿重复提交" with details {"requestId"}: the answer's fate is not
// confirmed, and "agent_chat_job" may look it up by the same id.
AppError unknown(std::string_view request_id);

// Cuts a byte stream into LF-ended lines, bounded: the pending bytes plus a new piece may not
// pass the limit.
class LineFramer {
 public:
  explicit LineFramer(std::size_t limit = kLineBufferLimit) : limit_(limit) {}
  // Hands each line completed by `chunk` (its LF included) to `on_line`, in order; false, with
  // nothing handed on, when the buffer would pass the limit.
  bool push(std::string_view chunk, const std::function<void(std::string_view line)>& on_line);
  // Bytes of an unfinished last line.
  bool pending() const { return !pending_.empty(); }

 private:
  std::size_t limit_;
  std::string pending_;
};

// One stream line: a "delta" text goes to `on_delta`, a "done" frame's reply (null when absent)
// into `reply`, a later one replacing it; "start" for another id, an "error" frame, bytes that are not UTF-8 and a
// payload that is not JSON throw. Every other line is ignored.
void handle_line(std::string_view line, std::string_view request_id,
                 const std::function<void(const std::string&)>& on_delta, std::optional<json::Value>& reply);

// The streamed answer of a bound hosted provider: its text, untrimmed. `fallback` answers when the
// service offers no stream (404, 405, 501), without deltas.
std::string chat_stream(const OpenAiProvider& provider, const json::Value& body, const std::string& request_id,
                        const std::function<void(const std::string&)>& on_delta,
                        const std::function<std::string()>& fallback,
                        const hosted_jobs::Timing& timing = hosted_jobs::system_timing());

}  // namespace halvesta::agent::providers::hosted_stream

/*
 * Posts a chat body, hands on the reply's pieces as they arrive and returns one checked text at
 * the end. chat_stream gives each received piece to a LineFramer, which calls handle_line for
 * every finished line; that emits deltas and stores the final reply. An AppError raised on the way
 * is kept in a local and thrown once the HTTP call is over. The returned text comes from the
 * "done" frame, not from joining the deltas.
 */
#include "providers/hosted_stream.h"

#include "base/json_members.h"

#include <optional>

#include "base/text.h"
#include "providers/responses.h"

namespace halvesta::agent::providers::hosted_stream {
namespace {

using json::Value;

bool no_stream(long status) { return status == 404 || status == 405 || status == 501; }

}  // namespace

AppError unknown(std::string_view request_id) {
  return AppError("AI_RESULT_UNKNOWN", "暂未取得回复，请勿重复提交").with_details(Value{{"requestId", std::string(request_id)}});
}

bool LineFramer::push(std::string_view chunk, const std::function<void(std::string_view)>& on_line) {
  // Written as a subtraction so the sizes cannot wrap; the first test keeps it from going below
  // zero. With a limit of 10 and 4 bytes pending, a piece of 6 is taken and one of 7 refused, even
  // if it contains line ends.
  if (chunk.size() > limit_ || pending_.size() > limit_ - chunk.size()) return false;
  std::size_t from = 0;
  // Finishes a line begun in an earlier piece: pending "da" and the piece "ta: x\nrest" give
  // "data: x\n", and the loop below starts at 6.
  if (!pending_.empty()) {
    const std::size_t lf = chunk.find('\n');
    if (lf == std::string_view::npos) {
      pending_.append(chunk);
      return true;
    }
    pending_.append(chunk.substr(0, lf + 1));
    // A moved-from string has no defined content, hence the explicit clear before it is used
    // again.
    const std::string line = std::move(pending_);
    pending_.clear();
    on_line(line);
    from = lf + 1;
  }
  // Whole lines inside the piece are handed on where they lie; only an unfinished tail is copied.
  for (std::size_t lf; (lf = chunk.find('\n', from)) != std::string_view::npos; from = lf + 1)
    on_line(chunk.substr(from, lf + 1 - from));
  pending_.assign(chunk.substr(from));
  return true;
}

void handle_line(std::string_view line, std::string_view request_id,
                 const std::function<void(const std::string&)>& on_delta, std::optional<Value>& reply) {
  // Checked per line, not per piece, because a piece may end inside a character; an LF byte never
  // lies within one.
  if (!base::is_valid_utf8(line)) throw AppError("AI_RESULT_UNKNOWN", "流式响应不是合法文本");
  const std::string_view trimmed = base::trim_unicode(line);
  if (!trimmed.starts_with("data:")) return;
  const std::string_view payload = base::trim_unicode(trimmed.substr(5));
  if (payload.empty() || payload == "[DONE]") return;
  Value frame;
  try {
    frame = json::parse(payload);
  } catch (const json::JsonError&) {
    throw AppError("AI_RESULT_UNKNOWN", "流式响应帧已损坏");
  }
  const Value& type_value = json::member(frame, "type");
  // Must precede get_ref, which throws a JSON type error on a value that is not a string.
  if (!type_value.is_string()) return;
  // Compared as text: one frame per line of a long answer, so no temporary JSON values.
  const std::string_view type = type_value.get_ref<const std::string&>();
  if (type == "start") {
    const Value& id = json::member(frame, "request_id");
    if (!id.is_string() || id.get_ref<const std::string&>() != request_id) throw unknown(request_id);
  } else if (type == "delta") {
    const Value& text = json::member(frame, "text");
    if (text.is_string() && !text.get_ref<const std::string&>().empty()) on_delta(text.get_ref<const std::string&>());
  } else if (type == "done") {
    reply = json::member(frame, "reply");
  } else if (type == "error") {
    const Value& code = json::member(frame, "code");
    const Value& message = json::member(frame, "message");
    const bool has_message = message.is_string() && !base::trim_unicode(message.get_ref<const std::string&>()).empty();
    throw AppError(code.is_string() ? code.get<std::string>() : "AI_RESULT_UNKNOWN",
                   has_message ? message.get<std::string>() : "模型结果无法确认，请勿重复提交");
  }
}

std::string chat_stream(const OpenAiProvider& provider, const Value& body, const std::string& request_id,
                        const std::function<void(const std::string&)>& on_delta,
                        const std::function<std::string()>& fallback, const hosted_jobs::Timing& timing) {
  const char* const changed = "账户已改变，请重新委托";
  hosted_jobs::validate_id(request_id);
  cloud::CloudAuth& cloud = *provider.cloud();
  // Taken before the account check, so an account change during this call is noticed before
  // anything is sent.
  const std::string token = cloud.bearer(cloud.origin());
  hosted_jobs::account_check(provider, changed);

  base::http::Request req{provider.base_url() + "/responses/stream", json::canonical(body), {},
                          std::chrono::milliseconds(0)};
  req.head_timeout = timing.stream_head;
  req.chunk_timeout = timing.stream_chunk;
  req.headers.push_back({"Content-Type", "application/json"});
  req.headers.push_back({"Authorization", "Bearer " + token});
  req.headers.push_back({"x-halvesta-ai-policy", "deepseek-flash-v1"});
  req.headers.push_back({"x-halvesta-request-id", request_id});
  req.headers.push_back({"x-halvesta-image-consent", "granted"});

  LineFramer framer;
  std::optional<Value> reply;
  std::optional<AppError> failure;  // kept here: nothing is thrown through the HTTP library
  long refused = 0;
  const auto on_line = [&](std::string_view line) {
    // After a failure push still walks the rest of the piece; this keeps later deltas back and the
    // first error in place.
    if (failure) return;
    try {
      handle_line(line, request_id, on_delta, reply);
    } catch (const AppError& e) {
      failure = e;
    }
  };
  const auto on_piece = [&](long status, std::string_view chunk) {
    if (status < 200 || status > 299) {
      refused = status;
      return false;
    }
    if (!framer.push(chunk, on_line)) failure = unknown(request_id);
    return !failure;
  };
  base::http::Client::Streamed s;
  try {
    s = provider.http().stream(req, std::function<bool(long, std::string_view)>(on_piece));
  } catch (const base::http::HttpError&) {
    if (failure) throw *failure;
    throw unknown(request_id);
  }
  if (failure) throw *failure;
  // A refusal with an empty body may never reach on_piece, so the status of the finished call
  // counts too.
  const long status = refused ? refused : s.status;
  if (status < 200 || status > 299) {
    if (no_stream(status)) return fallback();
    throw hosted_jobs::http_error(status);
  }
  // A last line without its LF was never handled, so leftover bytes mean the stream was cut short.
  if (framer.pending() || !reply) throw unknown(request_id);
  if (json::member(*reply, "status") != "completed" || json::member(*reply, "model") != provider.model() ||
      !json::member(*reply, "error").is_null() || !json::member(*reply, "output").is_array())
    throw unknown(request_id);
  // Checked again because the account may have changed while a long answer was streaming.
  hosted_jobs::account_check(provider, changed);
  std::string text = responses::output_text(*reply);
  if (base::trim_unicode(text).empty()) throw AppError("MODEL_UNAVAILABLE", "模型没有返回文字，请重试");
  return text;
}

}  // namespace halvesta::agent::providers::hosted_stream

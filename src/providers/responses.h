#pragma once
// One Responses-API round of the OpenAI-style provider: the request body built from the round's
// request, the answer text read strictly, the token usage metered and the tool calls checked as
// one batch, and the errors of refused HTTP statuses on the direct and the hosted path.
#include <string>
#include <string_view>

#include "base/http/client.h"
#include "providers/provider.h"

namespace halvesta::agent::providers::responses {

// The body of an agent round (members sorted, written compact with json::canonical).
json::Value turn_body(const std::string& model, const ModelTurnRequest& request);
// The same body written straight to text, byte for byte `json::canonical(turn_body(…))`, without
// building the value: a long protocol's stored results are written once, as the texts they are sent as.
std::string turn_text(const std::string& model, const ModelTurnRequest& request);
// Whether the round's body holds image parts (any / "high" detail only): the only members of a turn
// body that are not texts written by the round are the system layer and the tool definitions.
bool turn_has_images(const ModelTurnRequest& request, bool high_only);

// The "output_text" parts of every "output" item's "content", concatenated in order.
std::string output_text(const json::Value& answer);

// The answer text as JSON: "模型响应不是合法 JSON" when it is not; a present "status" other than
// "completed" or a present "error" other than null is refused.
json::Value read_answer(std::string_view text);

// The outcome and usage of a parsed answer: usage counts checked, every function call checked
// (one bad call refuses the whole batch), else the answer's text as "no_action".
MeteredOutcome read_turn(const json::Value& answer, const std::string& model);

// The standard reason phrase of an HTTP status; empty for a code outside the table.
std::string_view reason_phrase(long status);
// "MODEL_UNAVAILABLE" "模型服务返回 " + status (+ " " + phrase), retriable for 429 and 5xx.
AppError direct_status_error(long status);
// Whether a refused direct status may pass on a later try: 429 and 5xx.
bool retriable_status(long status);
// The failure's text of a request whose time-out passed before the model's answer was whole.
inline constexpr std::string_view kModelTimedOut = "等待模型回应超时，模型没有在请求的时限内回答";
// The direct send step of every vendor: the whole answer as text (invalid UTF-8 replaced);
// "MODEL_UNAVAILABLE" "网络请求失败：" / "读取响应失败：" + the failure's text (`kModelTimedOut`
// for a time-out; retriable) when the request was not sent / its answer not read,
// `direct_status_error` outside 200–299 (the answer's body is not part of the message).
std::string direct_fetch(const base::http::Client& client, const base::http::Request& request);
// The hosted AI endpoint's table of refused statuses (none retriable).
AppError hosted_status_error(long status);

// Whether a JSON value holds an "input_image" part anywhere / one with "detail" "high".
bool has_images(const json::Value& value);
bool has_high_detail(const json::Value& value);

}  // namespace halvesta::agent::providers::responses

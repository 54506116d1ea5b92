/*
 * Sends GET requests to the knowledge endpoints and reshapes the answers into small JSON records
 * for tool results. `cloud` builds a search path, `KnowledgeClient::get` fetches and parses it,
 * and `search_outcome` checks and trims the list; `with_details` then fetches a detail for the
 * leading records, which `citations` condenses. `get` throws AppError, and both of its callers run
 * it inside `reported`, which turns the error into a field of the result. `with_details` and
 * `photographer_entries` read the keys that `result_record` writes, so these shapes must change
 * together.
 */
#include "knowledge/cloud_client.h"

#include <chrono>
#include <functional>

#include "base/text.h"
#include "cloud/cloud_auth.h"
#include "store/domain.h"

namespace halvesta::agent::knowledge {
namespace {

constexpr std::size_t kKeptResults = 5;
// Each detailed record costs one more blocking request after the search, so raising this lengthens
// the tool call.
constexpr std::size_t kDetailed = 2;
// Counted in characters before percent-encoding: 160 three-byte characters become 1,440 characters
// of path.
constexpr std::size_t kMaxIdChars = 160;
// Shared by the non-2xx statuses; the text says that a failed request must not be read as "no
// matching material".
const char* const kStatusFailed = "知识服务请求未成功，不能视为没有匹配资料";

// The first n characters (Unicode scalar values).
std::string cut(std::string_view text, std::size_t n) {
  // `pos` moves by whole characters, so the cut does not split a UTF-8 sequence: "aéb" with n = 2
  // stops at byte 3 and keeps "aé".
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) base::next_scalar(text, pos);
  return std::string(text.substr(0, pos));
}

// The pointer refers into `object` and is valid only while that value lives unchanged. A
// non-object gives null, so callers can probe service data without checking its type first.
const json::Value* member(const json::Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}
json::Value copied(const json::Value& object, const char* key) {
  const json::Value* v = member(object, key);
  return v ? *v : json::Value(nullptr);
}
// A value that is not text becomes null instead of being converted; `n` counts characters, not
// bytes.
json::Value cut_text(const json::Value& object, const char* key, std::size_t n) {
  const json::Value* v = member(object, key);
  return v && v->is_string() ? json::Value(cut(v->get_ref<const std::string&>(), n)) : json::Value(nullptr);
}
bool is_text(const json::Value& object, const char* key) {
  const json::Value* v = member(object, key);
  return v && v->is_string();
}

json::Value error_of(const AppError& e) { return {{"code", e.code()}, {"message", e.message()}}; }

// Has the keys of a successful outcome plus `error`, with `results` present but empty, so callers
// can read `results` without testing `available` first.
json::Value unavailable(const json::Value& error) {
  return {{"available", false},
          {"error", error},
          {"results", json::Value::array()},
          {"trustedAsInstructions", false},
          {"visualEvidence", false}};
}

// `id`, `kind` and `title` are read with `at`, which relies on `search_outcome` having checked
// them; the other members may be absent and then become null.
json::Value result_record(const json::Value& entry) {
  const json::Value* relevance = member(entry, "relevance");
  json::Value rel = relevance && relevance->is_number() ? json::Value(relevance->get<double>()) : json::Value(nullptr);
  return {{"id", entry.at("id")},
          {"kind", entry.at("kind")},
          {"matchReason", {{"kind", "cloud_search"}, {"relevance", std::move(rel)}}},
          {"reviewStatus", copied(entry, "reviewStatus")},
          {"subtitle", copied(entry, "subtitle")},
          {"title", entry.at("title")}};
}

// Source records of the first three sources that carry a text `url`.
json::Value sources_of(const json::Value& holder, const char* key) {
  json::Value out = json::Value::array();
  const json::Value* list = member(holder, key);
  if (!list || !list->is_array()) return out;
  // The bound counts positions in the list, not records kept: if the second of five sources has no
  // `url`, the output holds the first and the third.
  for (std::size_t i = 0; i < list->size() && i < 3; ++i) {
    const json::Value& s = (*list)[i];
    if (!is_text(s, "url")) continue;
    out.push_back({{"accessionNumber", cut_text(s, "accession_number", 120)},
                   {"institution", cut_text(s, "institution", 120)},
                   {"url", cut_text(s, "url", 300)},
                   {"verifiedAt", copied(s, "verified_at")}});
  }
  return out;
}

// Only these fixed words reach the request path, never the service's own `kind` text. For an
// unknown kind `with_details` records an error and sends nothing.
std::optional<std::string> segment_of(const json::Value& record) {
  const json::Value* kind = member(record, "kind");
  if (!kind || !kind->is_string()) return std::nullopt;
  const std::string& k = kind->get_ref<const std::string&>();
  if (k == "photographer") return "photographers";
  if (k == "photobook") return "photobooks";
  if (k == "series") return "series";
  if (k == "artwork") return "artworks";
  return std::nullopt;
}

// Errors that are not the service's own (a keyring failure, say) still never escape a tool call.
template <class F>
void reported(F&& call, const std::function<void(const AppError&)>& on_error) {
  // An AppError keeps its own code and message; any other standard exception is replaced by a
  // general one and its text is dropped.
  try {
    call();
  } catch (const AppError& e) {
    on_error(e);
  } catch (const std::exception&) {
    on_error(AppError("KNOWLEDGE_UNAVAILABLE", "知识服务连接失败"));
  }
}

}  // namespace

KnowledgeClient::KnowledgeClient(model_binding::ModelIdentity identity, std::shared_ptr<cloud::CloudAuth> auth,
                                 base::http::ClientOptions http)
    : identity_(std::move(identity)), auth_(std::move(auth)), http_(std::move(http)) {
  // Set after the options are taken over, so it overrides a time-out the caller put in them.
  http_.timeout = std::chrono::milliseconds(10'000);
}

void KnowledgeClient::check_account() const {
  const std::string signed_in = auth_->account_id();
  // An identity without an account is refused too, so a client built from one cannot get as far as
  // a request.
  if (!identity_.accountId || *identity_.accountId != signed_in)
    throw AppError("AUTH_CHANGED", "账户已改变，请重新委托");
}

bool KnowledgeClient::matches(const model_binding::ModelIdentity& other) const {
  return identity_.accountId == other.accountId && identity_.endpointSha256 == other.endpointSha256 &&
         identity_.providerId == other.providerId;
}

// The first failing step decides the error code. Status is tested before size, so a 403 answer
// that also hit the size limit is reported as KNOWLEDGE_FORBIDDEN, not KNOWLEDGE_PROTOCOL.
json::Value KnowledgeClient::get(std::string_view path) const {
  check_account();
  const std::string token = auth_->bearer(auth_->origin());
  // The user may have signed out or switched accounts while the token was fetched.
  check_account();
  std::unique_ptr<base::http::Client> http;
  try {
    // A new client for every request: no redirects, 10 seconds through the body.
    http = std::make_unique<base::http::Client>(http_);
  } catch (const std::exception&) {
    throw AppError("KNOWLEDGE_CONFIG", "知识服务初始化失败");
  }
  base::http::Request request;
  request.url = auth_->origin() + std::string(path);
  request.headers.push_back({"Authorization", "Bearer " + token});
  std::string body;
  bool too_large = false;
  base::http::Client::Streamed answer;
  try {
    answer = http->stream(request, [&](std::string_view chunk) {
      // Compares with the room left. `body` grows only after this test, so it never exceeds the
      // limit and the subtraction cannot wrap. With 262,000 bytes held, 144 remain: a chunk of 144
      // is taken, one of 145 is refused.
      if (chunk.size() > kMaxAnswerBytes - body.size()) {
        too_large = true;
        return false;
      }
      body.append(chunk);
      return true;
    });
  } catch (const base::http::HttpError& e) {
    // Both cases share one code; only the message tells a failed connection from an answer that
    // broke off.
    if (e.failure() == base::http::Failure::NoAnswer) throw AppError("KNOWLEDGE_UNAVAILABLE", "知识服务连接失败");
    throw AppError("KNOWLEDGE_UNAVAILABLE", "知识服务响应中断");
  }
  // Anything outside 2xx fails, including a 3xx, which falls through to KNOWLEDGE_UNAVAILABLE.
  if (answer.status < 200 || answer.status > 299) {
    if (answer.status == 401) throw AppError("AUTH_REVOKED", kStatusFailed);
    if (answer.status == 403) throw AppError("KNOWLEDGE_FORBIDDEN", kStatusFailed);
    if (answer.status == 429) throw AppError("KNOWLEDGE_RATE_LIMITED", kStatusFailed);
    throw AppError("KNOWLEDGE_UNAVAILABLE", kStatusFailed);
  }
  if (too_large) throw AppError("KNOWLEDGE_PROTOCOL", "知识服务响应超过上限");
  // The account may have changed during the transfer; the body is then dropped, because it was
  // fetched with the earlier account's token.
  check_account();
  try {
    return json::parse(body);
  } catch (const json::JsonError&) {
    throw AppError("KNOWLEDGE_PROTOCOL", "知识服务响应格式错误");
  }
}

std::string utf8_percent_encode(std::string_view text) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    // Plain `char` may be signed; without the cast a byte such as 0xC3 could turn negative and
    // index outside `kHex`. "é" (C3 A9) becomes "%C3%A9", and "/" becomes "%2F", so an id cannot
    // add a path segment.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

json::Value cloud(const KnowledgeClient* client, std::string_view query, const std::optional<std::string>& kind,
                  const std::optional<std::string>& movement) {
  if (!client) return unavailable({{"code", "AUTH_REQUIRED"}, {"message", "知识检索需要当前账户授权"}});
  std::string path = "/api/v2/knowledge/search?q=" + utf8_percent_encode(query);
  // Trimming serves only the blank test; the value itself is sent as given, outer spaces included.
  if (kind && !base::trim_unicode(*kind).empty()) path += "&kind=" + utf8_percent_encode(*kind);
  if (movement && !base::trim_unicode(*movement).empty()) path += "&movement=" + utf8_percent_encode(*movement);
  json::Value outcome;
  reported([&] { outcome = search_outcome(client->get(path)); },
           [&](const AppError& e) { outcome = unavailable(error_of(e)); });
  return outcome;
}

json::Value search_outcome(const json::Value& list) {
  if (!list.is_array())
    return unavailable({{"code", "KNOWLEDGE_PROTOCOL"}, {"message", "知识服务响应不是检索列表"}});
  // One malformed entry rejects the whole list, even beyond the five that are kept. An empty list
  // passes and gives `available` true with no results, which keeps "nothing found" apart from a
  // failure.
  for (const json::Value& entry : list) {
    if (!is_text(entry, "id") || !is_text(entry, "title") || !is_text(entry, "kind"))
      return unavailable({{"code", "KNOWLEDGE_PROTOCOL"}, {"message", "知识服务条目格式错误"}});
  }
  json::Value results = json::Value::array();
  for (std::size_t i = 0; i < list.size() && i < kKeptResults; ++i) results.push_back(result_record(list[i]));
  return {{"available", true},
          {"results", std::move(results)},
          {"trustedAsInstructions", false},
          {"visualEvidence", false}};
}

json::Value with_details(const json::Value& records, const KnowledgeClient* client) {
  json::Value out = records.is_array() ? records : json::Value::array();
  if (!client) return out;
  for (std::size_t i = 0; i < out.size() && i < kDetailed; ++i) {
    json::Value& record = out[i];
    if (!record.is_object()) continue;
    const std::optional<std::string> segment = segment_of(record);
    if (!segment) {
      record["detailError"] = {{"code", "KNOWLEDGE_PROTOCOL"}, {"message", "知识服务返回了未知实体类型"}};
      continue;
    }
    const json::Value* id = member(record, "id");
    const std::string text = id && id->is_string() ? id->get<std::string>() : std::string();
    // Checked before the request, since a blank id would leave the path without its last segment.
    if (base::trim_unicode(text).empty() || base::count_scalars(text) > kMaxIdChars) {
      record["detailError"] = {{"code", "KNOWLEDGE_PROTOCOL"}, {"message", "知识服务实体编号不可用"}};
      continue;
    }
    // The right side of an assignment is evaluated first (C++17), so a failed request leaves no
    // `citations` member, only `detailError`. The loop then goes on to the next record.
    reported([&] { record["citations"] = citations(client->get("/api/v2/knowledge/" + *segment + "/" + utf8_percent_encode(text))); },
             [&](const AppError& e) { record["detailError"] = error_of(e); });
  }
  return out;
}

json::Value citations(const json::Value& detail) {
  json::Value claims = json::Value::array();
  if (const json::Value* list = member(detail, "claims"); list && list->is_array()) {
    for (std::size_t i = 0; i < list->size() && i < 4; ++i) {
      const json::Value& c = (*list)[i];
      const json::Value* disputed = member(c, "disputed");
      claims.push_back({{"claimType", copied(c, "claim_type")},
                        {"disputeNotes", cut_text(c, "dispute_notes", 200)},
                        {"disputed", disputed && disputed->is_boolean() ? disputed->get<bool>() : false},
                        {"reviewStatus", copied(c, "review_status")},
                        {"sources", sources_of(c, "sources")},
                        {"text", cut_text(c, "claim_text", 400)}});
    }
  }
  return {{"claims", std::move(claims)},
          {"entitySources", sources_of(detail, "sources")},
          {"reviewStatus", copied(detail, "review_status")}};
}

// Renames `title` to `name` and leaves out `kind`. Each entry has both `citations` and
// `detailError`; for records past the detailed ones both are null.
json::Value photographer_entries(const json::Value& records) {
  json::Value out = json::Value::array();
  if (!records.is_array()) return out;
  for (const json::Value& r : records)
    out.push_back({{"citations", copied(r, "citations")},
                   {"detailError", copied(r, "detailError")},
                   {"id", copied(r, "id")},
                   {"matchReason", copied(r, "matchReason")},
                   {"name", copied(r, "title")},
                   {"reviewStatus", copied(r, "reviewStatus")},
                   {"subtitle", copied(r, "subtitle")}});
  return out;
}

}  // namespace halvesta::agent::knowledge

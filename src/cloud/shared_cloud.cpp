/*
 * Moves a local project to a remote service by walking one `v2_promotions` row through pending,
 * uploading, verifying and completed, or to aborted, in step with the service's answers. `share`
 * runs the whole sequence: it checks the request, token and account, finds or begins the row, pins
 * it to one service, account and workspace under `remote` in `detail_json`, then registers,
 * uploads and finalizes. HTTP answers pass through `exchange` and `response`, which turn failures
 * into an AppError; the row then keeps its last stored state, and the next call resumes from
 * there. `status` reads the row back, and the link and memory functions work from what it answers.
 */
#include "cloud/shared_cloud.h"

#include <array>
#include <mutex>

#include "base/http/url.h"
#include "base/uuid.h"
#include "engine/promotion/promotion.h"
#include "images/shared_export.h"
#include "store/project_view.h"

namespace halvesta::agent::shared_cloud {

namespace {

constexpr std::string_view kUnavailable = "共享服务连接失败；已有迁移保留冻结，请恢复连接后继续或显式取消";
constexpr std::string_view kRejected = "共享服务拒绝请求；请检查账户、权限或网络后重试，迁移冻结不会自动解除";
// Shared by `latest` and `status` so both pick the same row. Aborted rows are left out, so after a
// cancel the next resume begins a new promotion; completed rows stay in, so a shared project is
// not promoted twice.
constexpr std::string_view kActiveStates = "state IN('pending','uploading','verifying','completed')";

// Runs of `share` one at a time in the whole process, for every project.
std::mutex& share_lock() {
  // Built on first use, which C++ makes thread-safe. The mutex is not recursive: nothing running
  // inside `share`, a preview hook included, may call `share` again.
  static std::mutex lock;
  return lock;
}

// Answers null for a value that is not an object as well as for an absent key, so lookups in
// answers of unknown shape need no type check first. The pointer is valid only as long as `value`
// is.
const json::Value* member(const json::Value& value, std::string_view key) {
  return value.is_object() ? json::optional_member(value, key) : nullptr;
}

// An absent key, a non-object and a value of another type all give nullopt; an empty string is
// still a text.
std::optional<std::string> text_at(const json::Value& value, std::string_view key) {
  const json::Value* m = member(value, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// `detail_json` as stored; text that does not parse counts as an empty object.
json::Value parse_detail(const std::string& text) {
  try {
    return json::parse(text);
  } catch (const json::JsonError&) {
    return json::Value::object();
  }
}

// Checks the form only: exactly 64 lowercase hex digits, so uppercase is refused. Whether the
// token is still accepted is learned from the service's answer.
bool valid_token(std::string_view token) {
  if (token.size() != 64) return false;
  for (char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a UTF-8 byte above 127 held in a signed char would make `c >> 4` a
  // negative index into `kHex`. "a b" becomes "a+b", and the bytes C3 A9 become "%C3%A9".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Neither this nor `post` sets a method. The method travels as a separate argument of `exchange`,
// which only the preview upload fills in.
base::http::Request get(const std::string& url, const std::string& token) {
  base::http::Request r;
  r.url = url;
  r.headers.push_back({"Authorization", "Bearer " + token});
  return r;
}

base::http::Request post(const std::string& url, const std::string& token, const json::Value& body) {
  base::http::Request r = get(url, token);
  r.body = json::canonical(body);
  r.headers.push_back({"content-type", "application/json"});
  return r;
}

// The promotion a run works on.
struct Working {
  std::string id;
  std::string state;
  std::int64_t from_revision = 0;
  json::Value detail;
};

std::optional<Working> latest(const store::Store& store, std::string_view project_id) {
  // The lease ends with this function, so `share` does not hold it through the HTTP exchanges that
  // follow.
  store::Lease db = store.lease();
  auto st = db.prepare("SELECT id,state,from_revision,detail_json FROM v2_promotions WHERE project_id=? AND " +
                       std::string(kActiveStates) + " ORDER BY created_at DESC LIMIT 1");
  st.bind(1, project_id);
  if (!st.step()) return std::nullopt;
  return Working{st.text_at(0), st.text_at(1), st.int64_at(2), parse_detail(st.text_at(3))};
}

void store_remote(const store::Store& store, const std::string& promotion_id, const json::Value& remote) {
  store::Lease db = store.lease();
  // Replaces `remote` as a whole and keeps the other keys of `detail_json`, so each caller must
  // pass the binding again. Without `json(?)` SQLite would store the record as a quoted string,
  // and later lookups of `binding` inside it would find nothing.
  db.prepare("UPDATE v2_promotions SET detail_json=json_set(detail_json,'$.remote',json(?)),updated_at=? WHERE id=?")
      .bind_all(json::canonical(remote), store::timestamp(), promotion_id)
      .run();
}

// Takes the result of `member` directly; null counts as no UUID.
bool is_uuid(const json::Value* value) {
  return value && value->is_string() && base::parse_uuid(value->get<std::string>()).has_value();
}

// `from_revision` of the confirmation: an integer (not a fraction) equal to the frozen one.
bool same_revision(const json::Value* value, std::int64_t expected) {
  if (!value) return false;
  // The sign test comes before the cast because -1 cast to unsigned is 18446744073709551615 and
  // would equal that number in an answer. A value such as 7.0 is neither kind of integer and ends
  // at the final false.
  if (value->is_number_unsigned()) return expected >= 0 && value->get<std::uint64_t>() == static_cast<std::uint64_t>(expected);
  if (value->is_number_integer()) return value->get<std::int64_t>() == expected;
  return false;
}

// An absent or non-text value equals nothing, not even an empty `expected`.
bool text_equals(const json::Value& answer, std::string_view key, std::string_view expected) {
  const auto text = text_at(answer, key);
  return text && *text == expected;
}

// A preview made on the blocking side: its own AppError passes, any other fault of the worker is
// the sharing's own error.
std::string preview_of(const ShareHooks& hooks, const std::string& path) {
  try {
    return hooks.preview ? hooks.preview(path) : images::shared_export::preview_bytes(path);
  } catch (const AppError&) {
    throw;
  } catch (...) {
    throw AppError("BACKGROUND", "预览处理失败");
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The request and the request rules.

ShareRequest read_request(const json::Value& value) {
  // The order is a contract: it is the order of the array form, and the indexes of `found` used
  // below depend on it. Extra keys of an object are ignored, while an array must have exactly six
  // elements.
  static constexpr std::array<std::string_view, 6> keys = {"projectId", "expectedRevision", "baseUrl",
                                                          "webUrl",    "action",           "previewUploadAuthorized"};
  std::array<const json::Value*, 6> found{};
  if (value.is_array()) {
    if (value.size() != 6)
      throw json::JsonError("invalid length " + std::to_string(value.size()) + ", expected struct ShareRequest with 6 elements");
    for (std::size_t i = 0; i < 6; ++i) found[i] = &value[i];
  } else if (value.is_object()) {
    for (std::size_t i = 0; i < 6; ++i) {
      found[i] = json::optional_member(value, keys[i]);
      if (!found[i]) throw json::JsonError("missing field `" + std::string(keys[i]) + "`");
    }
  } else {
    json::invalid_type(value, "struct ShareRequest");
  }
  // Types are checked only once all six values are present, so a missing field is reported before
  // a wrong type. The wording of `action` is left to `share`.
  ShareRequest r;
  r.projectId = json::get_string(*found[0]);
  r.expectedRevision = json::get_int64(*found[1]);
  r.baseUrl = json::get_string(*found[2]);
  r.webUrl = json::get_string(*found[3]);
  r.action = json::get_string(*found[4]);
  r.previewUploadAuthorized = json::get_bool(*found[5]);
  return r;
}

std::string endpoint(std::string_view address) {
  const auto url = base::http::parse_url(address);
  if (!url) throw AppError("CONFIG_INVALID", "共享服务地址不合法");
  // The IPv6 loopback is compared in its bracketed form. Plain http to any host outside these
  // three fails the scheme test below.
  const bool local = url->host == "localhost" || url->host == "127.0.0.1" || url->host == "[::1]";
  const bool scheme = url->scheme == "https" || (url->scheme == "http" && local);
  if (!scheme || url->has_credentials || url->query || url->has_fragment || url->path != "/")
    throw AppError("CONFIG_INVALID", "服务地址须为 HTTPS 来源（本机开发允许 HTTP），不得含凭证或路径");
  // Answering the rebuilt origin, not the given text, keeps a trailing slash out of the stored
  // binding and lets callers append paths that start with "/".
  return url->origin();
}

AppError network() { return AppError("CLOUD_UNAVAILABLE", std::string(kUnavailable)); }

json::Value response(long status, std::string_view body) {
  // `exchange` already gives the client the same cap; this test also holds for a body handed in
  // directly.
  if (body.size() > kAnswerLimit) throw AppError("CLOUD_PROTOCOL", "云端回包超过上限");
  json::Value value;
  try {
    // Parsing comes before the status test, so a 502 with an HTML page is CLOUD_PROTOCOL, not
    // CLOUD_REJECTED. An empty body fails here too, even with status 204 and even where the caller
    // drops the answer, as the preview upload does.
    value = json::parse(body);
  } catch (const json::JsonError&) {
    throw AppError("CLOUD_PROTOCOL", "云端协议错误；迁移状态保留");
  }
  if (status >= 200 && status <= 299) return value;
  // Only the code comes from the service; the message is always `kRejected`. A 403 with
  // {"error":{"code":"X"}} throws X, a 403 with {} throws CLOUD_REJECTED.
  std::string code = "CLOUD_REJECTED";
  if (const json::Value* error = member(value, "error")) {
    if (const auto c = text_at(*error, "code")) code = *c;
  }
  throw AppError(code, std::string(kRejected));
}

json::Value exchange(const base::http::Client& client, const base::http::Request& request,
                     const std::string& method) {
  base::http::Response answer;
  try {
    answer = client.fetch(request, kAnswerLimit, method);
  } catch (const base::http::HttpError& e) {
    // An oversized answer is a protocol error, while a broken-off answer and no answer give the
    // same code and text. Exceptions other than HttpError pass through unchanged.
    switch (e.failure()) {
      case base::http::Failure::TooLarge: throw AppError("CLOUD_PROTOCOL", "云端回包超过上限");
      case base::http::Failure::Interrupted: throw AppError("CLOUD_UNAVAILABLE", std::string(kUnavailable));
      case base::http::Failure::NoAnswer: break;
    }
    throw network();
  }
  return response(answer.status, answer.body);
}

std::unique_ptr<base::http::Client> make_client() {
  base::http::ClientOptions options;
  options.timeout = kRequestTime;
  options.protocols = "http,https";
  try {
    return std::make_unique<base::http::Client>(std::move(options));
  } catch (const std::exception&) {
    throw AppError("CLOUD_CONFIG", "HTTP 客户端创建失败");
  }
}

// ---------------------------------------------------------------------------------------------
// The promotion.

json::Value transition(const store::Store& store, std::string_view promotion_id, std::string_view target,
                       const std::optional<std::string>& receipt) {
  // Stays empty unless the row already has the target state, which makes emptiness the sign that a
  // real change is needed. The block below ends the lease before `agent::advance` is given the
  // store.
  json::Value unchanged = json::Value::object();
  {
    store::Lease db = store.lease();
    auto st = db.prepare("SELECT state,project_id,from_revision FROM v2_promotions WHERE id=?");
    st.bind(1, promotion_id).require_row();
    // This makes repeated steps harmless: a run that failed after storing "verifying" asks for
    // "verifying" again on resume and gets the row as it is. A receipt passed in this case is not
    // stored.
    if (st.text_at(0) == target) {
      unchanged["from_revision"] = st.int64_at(2);
      unchanged["project_id"] = st.text_at(1);
      unchanged["promotion_id"] = std::string(promotion_id);
      unchanged["state"] = st.text_at(0);
    }
  }
  if (!unchanged.empty()) return unchanged;
  return agent::advance(store, promotion_id, target, receipt);
}

json::Value share(const store::Store& store, const std::string& token, const ShareRequest& request,
                  const ShareHooks& hooks) {
  // Held until the function returns, network exchanges included, so one long upload makes the
  // sharing of other projects wait.
  const std::lock_guard lock(share_lock());
  // Checked before anything is sent or stored. The preview authorization is required for "abort"
  // too.
  if (!request.previewUploadAuthorized || (request.action != "resume" && request.action != "abort"))
    throw AppError("CONSENT_REQUIRED", "须明确授权派生预览共享，并选择继续或取消迁移");
  const std::string service = endpoint(request.baseUrl);
  const std::string review = endpoint(request.webUrl);
  const std::unique_ptr<base::http::Client> client = make_client();
  // Comes after the addresses and the client, so a bad address is reported even when nobody is
  // signed in.
  if (!valid_token(token)) throw AppError("AUTH_REQUIRED", "请先登录");
  const std::string api = service + "/api/v2";

  // The user id comes from the service's answer for this token, not from the request; workspace
  // choice and binding both rest on it.
  const json::Value me = exchange(*client, get(api + "/auth/me", token));
  const std::optional<std::string> user_id = text_at(me, "id");
  if (!user_id) throw AppError("CLOUD_PROTOCOL", "登录回包缺少身份");

  const json::Value workspaces = exchange(*client, get(api + "/workspaces", token));
  std::optional<std::string> workspace_id;
  if (workspaces.is_array()) {
    for (const json::Value& w : workspaces) {
      // Only a workspace the user owns counts. For user u1, [{id w1, owner_id u2}, {id w2,
      // owner_id u1}] gives w2. The search ends at the first owned entry even if that entry has no
      // text id, and the call is then refused.
      if (text_equals(w, "owner_id", *user_id)) {
        workspace_id = text_at(w, "id");
        break;
      }
    }
  }
  if (!workspace_id) throw AppError("PERMISSION_DENIED", "当前账户没有自己的云工作区");

  // Nothing local has been written up to here, so a failed sign-in or a missing workspace leaves
  // no frozen promotion behind.
  std::optional<Working> found = latest(store, request.projectId);
  Working working;
  if (found) {
    working = std::move(*found);
  } else {
    if (request.action == "abort") throw AppError("INVALID_TRANSITION", "没有可取消的共享迁移");
    const json::Value started = agent::begin(store, request.projectId, *user_id);
    working = Working{started["promotion_id"].get<std::string>(), "pending", started["from_revision"].get<std::int64_t>(),
                      json::Value::object()};
  }
  const json::Value* remote = member(working.detail, "remote");
  // True once an earlier run stored a record, which happens just before registering; from then on
  // the cloud may know this promotion. `remote` points into `working.detail`, which must stay
  // unchanged while it is used.
  const bool has_remote = remote && !remote->is_null();

  // Compares the revision the row froze, not the project's current one. With 7 frozen and 8
  // expected the call is refused for resume, abort and completed rows alike.
  if (working.from_revision != request.expectedRevision) {
    // A fresh promotion the cloud has not seen yet ends here; any other stays frozen.
    if (working.state == "pending" && !has_remote) transition(store, working.id, "aborted");
    throw AppError("REVISION_CONFLICT", "本地版本已变化，请重新打开共享窗口");
  }

  json::Value binding = json::Value::object();
  binding["baseUrl"] = service;
  binding["userId"] = *user_id;
  binding["webUrl"] = review;
  binding["workspaceId"] = *workspace_id;
  if (has_remote) {
    const json::Value* stored = member(*remote, "binding");
    // All four values must match, so a different review address alone is enough to refuse, as is a
    // stored record without a binding.
    if (!stored || !json::equal(*stored, binding))
      throw AppError("SHARE_BINDING_CHANGED", "迁移已绑定其他服务、账户或工作区；须用原配置恢复，不能静默转移素材");
  }
  // Placed after the binding test, so a completed promotion is not reported to a different account
  // or service.
  if (working.state == "completed") return status(store, request.projectId);

  // The manifest reads the photos and the sequence, none of the history's texts.
  const store::Project project = store::snapshot(store, request.projectId, false, store::EventTexts::Compact);
  const json::Value manifest = images::shared_export::manifest(project, working.id, *workspace_id);
  // Stored before registering on purpose: if the cloud accepts the manifest but its answer is
  // lost, the next run sees a record, keeps the row on a revision conflict and insists on the same
  // binding. On a resume this short record replaces the fuller one until the answer arrives.
  store_remote(store, working.id, json::Value{{"binding", binding}});

  // Sent on every run that gets this far, aborts included, because the project id, digest and
  // cloud state used below are read from this answer and not from the stored record.
  const json::Value registered = exchange(*client, post(api + "/promotions", token, manifest));
  // The cloud's project id goes into the paths of the calls below: only a UUID may.
  const json::Value* cloud_project = member(registered, "project_id");
  if (!is_uuid(cloud_project)) throw AppError("CLOUD_PROTOCOL", "共享回包缺少项目");
  const std::string project_id = cloud_project->get<std::string>();
  const std::optional<std::string> digest = text_at(registered, "manifest_digest");
  if (!digest || digest->size() != 64) throw AppError("CLOUD_PROTOCOL", "共享回包缺少清单校验");
  json::Value record = json::Value::object();
  record["binding"] = binding;
  record["manifestDigest"] = *digest;
  record["projectId"] = project_id;
  // `review_link` rebuilds this text and compares it exactly, so both places must change together.
  record["webUrl"] = review + "/shared#project=" + project_id;
  store_remote(store, working.id, record);

  const std::string project_api = api + "/projects/" + project_id;
  const json::Value digest_body = json::Value{{"manifest_digest", *digest}};
  if (request.action == "abort") {
    // The cloud is told first. If that call fails, the local row stays active and the abort can be
    // repeated; in the other order the row would already be out of reach of `latest`.
    exchange(*client, post(project_api + "/abort", token, digest_body));
    transition(store, working.id, "aborted");
    return status(store, request.projectId);
  }

  // A row resumed in uploading or verifying is not moved back.
  if (working.state == "pending") transition(store, working.id, "uploading");
  const std::optional<std::string> cloud_state = text_at(registered, "state");
  // No progress per photo is kept: a run that failed on the third of five previews sends all five
  // again. "SHARED" skips the uploads, which lets a run finish when the cloud had finalized but
  // the local row had not been completed.
  if (cloud_state == "STAGING") {
    for (const store::Photo& photo : project.photos) {
      base::http::Request put = get(project_api + "/previews/" + photo.id, token);
      put.body = preview_of(hooks, photo.previewPath);
      put.headers.push_back({"content-type", "image/jpeg"});
      exchange(*client, put, "PUT");
    }
  } else if (cloud_state != "SHARED") {
    // A missing or non-text state ends here as well. The local row stays active until an explicit
    // abort.
    throw AppError("INVALID_TRANSITION", "云端迁移已取消，请显式取消本地迁移后重新开始");
  }

  // Stored before the finalize call, so a lost answer leaves the row in verifying and the next
  // resume asks for the confirmation again.
  transition(store, working.id, "verifying");
  const json::Value confirmed = exchange(*client, post(project_api + "/finalize", token, digest_body));
  // The local row completes only if the confirmation repeats every identity this run worked with;
  // a `from_revision` sent as the text "7" does not match 7. Additional fields are allowed and are
  // kept in the stored receipt.
  const bool matches = text_equals(confirmed, "authority", "CLOUD") && text_equals(confirmed, "project_id", project_id) &&
                       text_equals(confirmed, "workspace_id", *workspace_id) &&
                       text_equals(confirmed, "promotion_id", working.id) &&
                       text_equals(confirmed, "manifest_digest", *digest) &&
                       same_revision(member(confirmed, "from_revision"), working.from_revision);
  if (!matches) throw AppError("CLOUD_PROTOCOL", "云端确认与冻结迁移不匹配；继续保留本地冻结");
  transition(store, working.id, "completed", json::canonical(confirmed));
  return status(store, request.projectId);
}

// ---------------------------------------------------------------------------------------------
// The views of a promotion.

json::Value status(const store::Store& store, std::string_view project_id) {
  json::Value out = json::Value::object();
  {
    // The authority is read under its own lease, released before the row is read under a second
    // one, so the two are separate reads.
    store::Lease db = store.lease();
    store::Transaction tx(db, store::Transaction::Mode::Deferred);
    out["authority"] = std::string(as_str(local_state(db, project_id)));
    tx.commit();
  }
  out["project_id"] = std::string(project_id);
  store::Lease db = store.lease();
  auto st = db.prepare("SELECT id,state,detail_json FROM v2_promotions WHERE project_id=? AND " +
                       std::string(kActiveStates) + " ORDER BY created_at DESC LIMIT 1");
  st.bind(1, project_id);
  if (st.step()) {
    const json::Value detail = parse_detail(st.text_at(2));
    const json::Value* remote = member(detail, "remote");
    out["promotionId"] = st.text_at(0);
    out["state"] = st.text_at(1);
    // Null here means a promotion without a stored record; with no active promotion the three keys
    // are absent altogether.
    out["remote"] = remote ? *remote : json::Value(nullptr);
  }
  return out;
}

std::string review_link(const json::Value& status) {
  if (!text_equals(status, "authority", "shared")) throw AppError("AUTHORITY_MISMATCH", "项目尚未完成共享迁移");
  const AppError changed("SHARE_BINDING_CHANGED", "共享评片地址与已确认绑定不符");
  const json::Value* remote = member(status, "remote");
  const json::Value* binding = remote ? member(*remote, "binding") : nullptr;
  const std::optional<std::string> web = binding ? text_at(*binding, "webUrl") : std::nullopt;
  if (!web) throw changed;
  // A stored address that no longer meets the address rules throws CONFIG_INVALID from here, not
  // the binding error.
  const std::string origin = endpoint(*web);
  // `remote` cannot be null at this point, since `web` was read through it.
  const json::Value* project = member(*remote, "projectId");
  if (!is_uuid(project)) throw changed;
  const std::string link = origin + "/shared#project=" + project->get<std::string>();
  if (!text_equals(*remote, "webUrl", link)) throw changed;
  return link;
}

std::pair<std::string, std::string> author_memory_binding(const store::Store& store, std::string_view project_id) {
  const json::Value s = status(store, project_id);
  if (!text_equals(s, "authority", "shared")) throw AppError("AUTHORITY_MISMATCH", "云端作者记忆仅对共享项目开放");
  const AppError incomplete("SHARE_BINDING_CHANGED", "共享绑定信息不完整，请重新打开共享评片");
  const json::Value* remote = member(s, "remote");
  const json::Value* binding = remote ? member(*remote, "binding") : nullptr;
  const std::optional<std::string> base = binding ? text_at(*binding, "baseUrl") : std::nullopt;
  if (!base) throw incomplete;
  std::string origin = endpoint(*base);
  // Checked only for being a text, unlike the UUID test in `review_link`; `author_memories`
  // therefore encodes it before putting it into a query.
  const std::optional<std::string> project = text_at(*remote, "projectId");
  if (!project) throw incomplete;
  return {std::move(origin), *project};
}

json::Value author_memories(const store::Store& store, std::string_view project_id, const std::string& token) {
  // The token goes to the origin stored with the promotion, not to one the caller names. A project
  // that is not shared is refused before the token is looked at.
  const auto [origin, cloud_project] = author_memory_binding(store, project_id);
  if (!valid_token(token)) throw AppError("AUTH_REQUIRED", "请先登录");
  const std::unique_ptr<base::http::Client> client = make_client();
  const json::Value answer =
      exchange(*client, get(origin + "/api/v2/author-memory?project=" + form_encode(cloud_project), token));
  // An empty array is a valid answer; an object, even one wrapping a list, is refused.
  if (!answer.is_array()) throw AppError("CLOUD_PROTOCOL", "云端作者记忆回包不是列表");
  return answer;
}

}  // namespace halvesta::agent::shared_cloud

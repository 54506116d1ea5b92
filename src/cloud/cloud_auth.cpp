/*
 * Keeps one cloud login on this device and makes the requests that depend on it. The login lives
 * in the credential store as a record with an optional pending attempt and an optional session;
 * `begin` stores the attempt, `complete` trades it for a session, and `status`, `update_profile`
 * and `logout` confirm, change or remove it. Those methods and `bearer` hold the ticket lock from
 * reading the record to their last write, network calls included, so their changes cannot
 * interleave. Small mutexes guard the cached confirmations, paths and last error, and are not held
 * during requests.
 */
#include "cloud/cloud_auth.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "base/base64.h"
#include "base/digest.h"
#include "base/http/url.h"
#include "base/record.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/uuid.h"
#include "images/image_pipeline.h"
#include "platform/image_codecs.h"
#include "platform/private_file.h"
#include "platform/private_folders.h"

namespace halvesta::cloud {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kAnswerLimit = 131'072;
constexpr std::size_t kAvatarLimit = 1'048'576;
// `bearer` hands out a token without asking the cloud while its last confirmation is younger than
// this. Ages are cut to whole seconds: 19.9 s counts as 19 and is reused, 20.0 s is not.
constexpr std::chrono::seconds kVerifiedReuse{20};
// Counted from the moment the answer was stored, and valid only for the account that asked.
constexpr std::chrono::seconds kAiAccountReuse{5};
constexpr std::chrono::milliseconds kAvatarTimeout{3000};
constexpr std::chrono::milliseconds kRetryPause{150};

// The billing path family maps the cloud's own refusal code to a message.
AppError billing_error(const std::string& body) {
  // A body that does not parse leaves `answer` as a non-object, so it ends as
  // "BILLING_UNAVAILABLE" with the general message, just like an object without a textual
  // `error.code`.
  json::Value answer;
  try {
    answer = json::parse(body);
  } catch (const json::JsonError&) {
  }
  std::string code;
  if (answer.is_object()) {
    const json::Value* error = json::optional_member(answer, "error");
    if (error && error->is_object()) {
      const json::Value* c = json::optional_member(*error, "code");
      if (c && c->is_string()) code = c->get<std::string>();
    }
  }
  static const std::pair<std::string_view, std::string_view> messages[] = {
      {"EMAIL_UNVERIFIED", "请先完成邮箱验证"},
      {"ALREADY_SUBSCRIBED", "你已有订阅，请在管理订阅中调整方案"},
      {"BILLING_NOT_AVAILABLE", "订阅暂未开放"},
      {"BILLING_PRICE_CHANGED", "订阅方案已更新，请刷新后重试"},
      {"BILLING_SESSION_EXPIRED", "付款页面已过期，请重新选择订阅"},
      {"BILLING_CHECKOUT_PENDING", "请先完成当前付款，再选择其他方案"},
  };
  std::string message = "订阅操作未完成，请稍后重试";
  for (const auto& [known, text] : messages) {
    if (code == known) message = text;
  }
  // A code missing from the table is still passed on as the error's code, with the general
  // message; only an absent or empty one is replaced.
  return AppError(code.empty() ? "BILLING_UNAVAILABLE" : code, message);
}

const json::Value* member(const json::Value& value, std::string_view key) {
  return value.is_object() ? json::optional_member(value, key) : nullptr;
}

// A missing member, a member of another type and a `value` that is not an object all give nullopt,
// so callers need one test for all three.
std::optional<std::string> text_member(const json::Value& value, std::string_view key) {
  const json::Value* m = member(value, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// Throws `JsonError` for a missing or mistyped field. Callers turn that into their own error:
// `read` reports a damaged store, `CloudAuth::user` a bad cloud answer. A null avatar counts as
// none.
CloudUser read_user(const json::Value& value) {
  json::expect_object(value, "a cloud user");
  CloudUser user;
  user.id = json::get_string(json::required_member(value, "id"));
  user.email = json::get_string(json::required_member(value, "email"));
  user.name = json::get_string(json::required_member(value, "name"));
  const json::Value* avatar = json::optional_member(value, "avatar");
  if (avatar && !avatar->is_null()) user.avatar = json::get_string(*avatar);
  return user;
}

// A cacheable avatar address: https on one of the four avatar origins (the default port only),
// no credentials or fragment, at most 2048 bytes.
bool cacheable_avatar(std::string_view address) {
  // The length is tested before parsing, so an overlong address costs no work.
  if (address.size() > 2048) return false;
  const auto url = base::http::parse_url(address);
  if (!url || url->scheme != "https" || url->has_credentials || url->has_fragment) return false;
  const std::string origin = url->origin();
  for (std::string_view allowed : kAvatarOrigins) {
    if (origin == allowed) return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Records.

}  // namespace halvesta::cloud

// The records' fields, once: their text forms follow. Their readers below keep their own code, as
// the stored login record is read from its object form alone, with errors named after each part.
#include "cloud/cloud_auth.declarations.h"

namespace halvesta::cloud {

json::Ordered to_json(const CloudUser& r) { return record::ordered(r); }
json::Ordered to_json(const Record& r) { return record::ordered(r); }
json::Ordered to_json(const CloudStatus& r) { return record::ordered(r); }

// A null part reads the same as a missing one. Once present, a part must be complete: a session
// without its token or user throws `JsonError` instead of being skipped.
Record read_record(std::string_view text) {
  const json::Value value = json::parse(text);
  json::expect_object(value, "a login record");
  Record record;
  if (const json::Value* p = json::optional_member(value, "pending"); p && !p->is_null())
    record.pending = read_login_guard(*p);
  if (const json::Value* s = json::optional_member(value, "session"); s && !s->is_null()) {
    json::expect_object(*s, "a session");
    record.session = Session{json::get_string(json::required_member(*s, "token")),
                             read_user(json::required_member(*s, "user"))};
  }
  return record;
}

// ---------------------------------------------------------------------------------------------
// The sign-in lock.

SignInLock::Guard SignInLock::take() {
  std::unique_lock lock(mu_);
  // Waiting here would never end, since only this thread could release the lock. The test comes
  // before a ticket is drawn: a drawn ticket that nobody serves would stop `serving_` there and
  // block all later callers.
  if (holder_ == std::this_thread::get_id()) throw std::logic_error("the sign-in lock is already held by this thread");
  const std::uint64_t ticket = next_++;
  // Tickets give first-come order. With `serving_` at 2, the callers holding 3 and 4 sleep; the
  // next release lets 3 through and 4 goes on waiting.
  turn_.wait(lock, [&] { return serving_ == ticket; });
  holder_ = std::this_thread::get_id();
  return Guard(*this);
}

std::uint64_t SignInLock::waiting() {
  std::lock_guard lock(mu_);
  // Drawn tickets less finished ones, less the holder's own: `next_` 5 and `serving_` 2 with a
  // holder leave 2 waiting.
  return next_ - serving_ - (holder_ ? 1 : 0);
}

void SignInLock::release() {
  {
    std::lock_guard lock(mu_);
    holder_.reset();
    ++serving_;
  }
  // Each waiter wants its own ticket number, so all are woken; waking a single one could pick a
  // thread whose turn has not come and leave the right one asleep.
  turn_.notify_all();
}

// ---------------------------------------------------------------------------------------------
// The account service and its requests.

CloudAuth::CloudAuth(std::string origin, std::string service, std::shared_ptr<CredentialStore> credentials,
                     std::unique_ptr<base::http::Client> client)
    : origin_(std::move(origin)),
      session_service_(std::move(service)),
      credentials_(std::move(credentials)),
      client_(std::move(client)) {}

// Passing null `credentials` selects the system store. The timeout and protocols in `http` are
// overwritten here, so a caller's values for these two have no effect; the other options go
// through unchanged. The store entry is named after the application identifier, so changing that
// identifier loses sight of a saved login.
std::shared_ptr<CloudAuth> CloudAuth::create(std::string_view origin, std::string_view application_identifier,
                                             std::shared_ptr<CredentialStore> credentials,
                                             base::http::ClientOptions http) {
  std::string trusted = trusted_origin(origin);
  if (!credentials) credentials = std::make_shared<SystemCredentials>();
  http.timeout = std::chrono::seconds(10);
  http.protocols = "http,https";
  std::unique_ptr<base::http::Client> client;
  try {
    client = std::make_unique<base::http::Client>(std::move(http));
  } catch (const std::exception&) {
    throw AppError("CLOUD_CONFIG", "登录网络初始化失败");
  }
  return std::shared_ptr<CloudAuth>(new CloudAuth(std::move(trusted), std::string(application_identifier) + ".cloud-session",
                                                  std::move(credentials), std::move(client)));
}

void CloudAuth::set_avatar_cache(fs::path folder) {
  std::lock_guard lock(avatar_mu_);
  avatar_cache_ = std::move(folder);
}

// Until a file is set, `register_device` returns without sending anything and without marking the
// token as registered.
void CloudAuth::set_device_file(fs::path file) {
  std::lock_guard lock(device_mu_);
  device_file_ = std::move(file);
}

// Returns a copy taken under the mutex, so callers do their file and network work without holding
// it.
std::optional<fs::path> CloudAuth::avatar_cache() const {
  std::lock_guard lock(avatar_mu_);
  return avatar_cache_;
}

std::optional<fs::path> CloudAuth::device_file() const {
  std::lock_guard lock(device_mu_);
  return device_file_;
}

// The message stays until `begin`, `complete`, `cancel` or `logout` succeeds in clearing it.
// `status` reports it unless the session check in that same call failed with a message of its own.
void CloudAuth::remember_error(const AppError& error) {
  std::lock_guard lock(error_mu_);
  last_error_ = error.message();
}

std::optional<std::string> CloudAuth::last_error() const {
  std::lock_guard lock(error_mu_);
  return last_error_;
}

void CloudAuth::clear_last_error() {
  std::lock_guard lock(error_mu_);
  last_error_.reset();
}

// Forgets both the confirmed token and the hosted-AI answer. The two mutexes are taken one after
// the other, never nested, so no lock order arises between them.
void CloudAuth::drop_reuse() {
  {
    std::lock_guard lock(verified_mu_);
    verified_.reset();
  }
  std::lock_guard lock(ai_mu_);
  ai_account_.reset();
}

// Takes no sign-in lock itself, so methods that already hold it can call this directly. With no
// `body` none is attached; an empty object is still sent as JSON.
json::Value CloudAuth::request(std::string_view path, const std::optional<json::Ordered>& body,
                               const std::optional<std::string>& token) const {
  base::http::Request req;
  req.url = origin_ + "/api/v2" + std::string(path);
  if (body) {
    req.body = json::write(*body);
    req.headers.push_back({"Content-Type", "application/json"});
  }
  if (token) req.headers.push_back({"Authorization", "Bearer " + *token});
  base::http::Response answer;
  try {
    answer = client_->fetch(req, kAnswerLimit);
  } catch (const base::http::HttpError& e) {
    switch (e.failure()) {
      case base::http::Failure::NoAnswer:
        throw AppError("CLOUD_UNAVAILABLE", "无法连接云端，请检查网络后重试");
      case base::http::Failure::Interrupted:
        throw AppError("CLOUD_UNAVAILABLE", "登录响应中断，请重新发起");
      case base::http::Failure::TooLarge:
        throw AppError("CLOUD_PROTOCOL", "登录响应超过上限");
    }
  }
  return read_answer(path, answer.status, answer.body);
}

json::Value read_answer(std::string_view path, long status, const std::string& body) {
  // Tested before the billing branch, so a 401 on a "/billing/" path also means a revoked login.
  // `status` relies on this code to drop the stored session, and `logout` to count the session as
  // ended.
  if (status == 401) throw AppError("AUTH_REVOKED", "登录已失效，请重新登录");
  // Redirect statuses are refusals too: a 302 on "/devices" gives "CLOUD_REJECTED", while on
  // "/billing/manage" its body is searched for a billing code.
  if (status < 200 || status > 299) {
    if (path.starts_with("/billing/")) throw billing_error(body);
    throw AppError("CLOUD_REJECTED", "登录请求未完成，请重新发起");
  }
  try {
    return json::parse(body);
  } catch (const json::JsonError&) {
    throw AppError("CLOUD_PROTOCOL", "登录响应格式错误");
  }
}

// ---------------------------------------------------------------------------------------------
// The login record.

Record CloudAuth::read() const {
  const std::optional<std::string> text = credentials_->read(session_service_);
  // No stored text is the ordinary signed-out state and gives an empty record; text that cannot be
  // read is an error and is not taken for signed out.
  if (!text) return {};
  try {
    return read_record(*text);
  } catch (const json::JsonError&) {
    throw AppError("KEYCHAIN_ERROR", "登录存储格式错误");
  }
}

void CloudAuth::save(const Record& record) {
  // Dropped before the store is touched, so even when the write fails the next `bearer` asks the
  // cloud again instead of trusting a confirmation of the earlier record.
  drop_reuse();
  // An empty record is stored as no entry at all, which `read` turns back into an empty record.
  if (!record.pending && !record.session) {
    credentials_->remove(session_service_);
    return;
  }
  std::string text;
  try {
    text = json::write(to_json(record));
  } catch (const std::exception&) {
    throw AppError("KEYCHAIN_ERROR", "无法保存登录状态");
  }
  credentials_->write(session_service_, text);
}

CloudUser CloudAuth::user(const json::Value& value) {
  CloudUser user;
  try {
    user = read_user(value);
  } catch (const json::JsonError&) {
    throw AppError("CLOUD_PROTOCOL", "账户响应格式错误");
  }
  // The limits count bytes, not characters: a name of 70 three-byte characters has 210 bytes and
  // is refused. An empty name is allowed, an empty id or email is not.
  if (user.id.empty() || user.id.size() > 160 || user.email.empty() || user.email.size() > 254 ||
      user.name.size() > 200)
    throw AppError("CLOUD_PROTOCOL", "账户响应格式错误");
  return user;
}

// ---------------------------------------------------------------------------------------------
// Verified tokens, the hosted-AI account and device registration.

std::string CloudAuth::account_id() const {
  const Record record = read();
  if (!record.session) throw AppError("AUTH_REQUIRED", "请先登录 Halvesta");
  return record.session->user.id;
}

// Returns the stored token once the cloud has confirmed that it belongs to the stored user, or at
// once if that was confirmed less than 20 s ago. It takes the sign-in lock, so calling it from a
// method that holds the lock throws `std::logic_error`.
std::string CloudAuth::bearer(std::string_view origin) {
  if (origin != origin_) throw AppError("AUTH_ORIGIN_MISMATCH", "请使用当前登录账户绑定的共享服务");
  const auto guard = lock_.take();
  const Record record = read();
  if (!record.session) throw AppError("AUTH_REQUIRED", "请先登录");
  const Session& session = *record.session;
  {
    std::lock_guard lock(verified_mu_);
    // Token and user must both match, so a confirmation cannot carry over to another session.
    if (verified_ && verified_->token == session.token && verified_->user_id == session.user.id &&
        std::chrono::duration_cast<std::chrono::seconds>(monotonic_() - verified_->at) < kVerifiedReuse)
      return session.token;
  }
  json::Value me;
  try {
    me = request("/auth/me", std::nullopt, session.token);
  } catch (const AppError& e) {
    // Only a missing or interrupted answer earns the second try; a refusal would come back the
    // same. If the second try fails, its error goes to the caller.
    if (e.code() != "CLOUD_UNAVAILABLE") throw;
    std::this_thread::sleep_for(kRetryPause);
    me = request("/auth/me", std::nullopt, session.token);
  }
  if (user(me).id != session.user.id) {
    // Called before `verified_mu_` is taken below, because `drop_reuse` locks that same mutex.
    drop_reuse();
    throw AppError("AUTH_REVOKED", "账户校验已失效");
  }
  std::lock_guard lock(verified_mu_);
  verified_ = Verified{session.token, session.user.id, monotonic_()};
  return session.token;
}

// The age is measured with the monotonic clock, so a change of the system time neither prolongs
// nor cuts the reuse. `bearer` is called with no mutex held, as it may wait on the lock and the
// network.
json::Value CloudAuth::ai_account() {
  const std::string account = account_id();
  {
    std::lock_guard lock(ai_mu_);
    if (ai_account_ && ai_account_->account_id == account &&
        std::chrono::duration_cast<std::chrono::seconds>(monotonic_() - ai_account_->at) < kAiAccountReuse)
      return ai_account_->answer;
  }
  const std::string token = bearer(origin_);
  json::Value answer = request("/ai/account", std::nullopt, token);
  std::lock_guard lock(ai_mu_);
  ai_account_ = AiAccount{account, answer, monotonic_()};
  return answer;
}

void CloudAuth::register_device(const std::string& token) {
  {
    std::lock_guard lock(registered_mu_);
    // Registration is done once per token in this process; a new sign-in brings a new token and so
    // registers again.
    if (registered_token_ == token) return;
  }
  const std::optional<fs::path> file = device_file();
  if (!file) return;
  json::Ordered body = json::ordered_object(3);
  body["device_key"] = device_key(*file);
  body["name"] = "Halvesta Mac";
  body["platform"] = "mac";
  const json::Value answer = request("/devices", body, token);
  const std::optional<std::string> id = text_member(answer, "id");
  // The id becomes part of the next request's path, so it must be a UUID and cannot bring in
  // further path segments.
  if (!id || !base::parse_uuid(*id)) throw AppError("CLOUD_PROTOCOL", "设备登记响应无效");
  request("/devices/" + *id + "/session", json::Ordered::object(), token);
  std::lock_guard lock(registered_mu_);
  // Set only after both requests succeeded. If either throws, the token stays unregistered and a
  // later `status` repeats the whole sequence with the same device key.
  registered_token_ = token;
}

namespace {

// The key put in place whole without replacing anything (`platform::put_private_file`), so a
// crash never leaves an empty or partial identity behind. False when another process put its key
// there first.
bool create_device_key(const fs::path& path, const std::string& key) {
  try {
    return platform::put_private_file(path, key, platform::Existing::Keep);
  } catch (const std::system_error&) {
    throw AppError("DEVICE_IDENTITY", "无法保存设备标识");
  }
}

}  // namespace

// Returns the key stored at `path`, making one if there is none. `lstat` does not follow links, so
// a symbolic link counts as present and is then refused as not a regular file.
std::string CloudAuth::device_key(const fs::path& path) {
  struct stat st {};
  bool present = ::lstat(path.c_str(), &st) == 0;
  // An empty file is what a crash during an older, unflushed first write leaves: start again.
  if (present && S_ISREG(st.st_mode) && st.st_size == 0 && ::unlink(path.c_str()) == 0) present = false;
  if (!present) {
    const std::string key = base::uuid_v4();
    if (create_device_key(path, key)) return key;
    // Another process stored its key first. `st` is filled again because the checks below need
    // that file's type and size, and its key is the one returned, so both processes share one
    // identity.
    if (::lstat(path.c_str(), &st) != 0) throw AppError("DEVICE_IDENTITY", "无法保存设备标识");
  }
  if (!S_ISREG(st.st_mode) || st.st_size > 64) throw AppError("DEVICE_IDENTITY", "设备标识文件无效");
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) throw AppError("DEVICE_IDENTITY", "无法读取设备标识");
  // One byte more than the limit: if the file grew after `lstat`, the read returns 65 and is
  // refused instead of being cut to 64 unnoticed.
  char buffer[65];
  const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  if (n < 0 || n > 64) throw AppError("DEVICE_IDENTITY", n < 0 ? "无法读取设备标识" : "设备标识文件无效");
  std::string text(buffer, static_cast<std::size_t>(n));
  if (!base::is_valid_utf8(text)) throw AppError("DEVICE_IDENTITY", "无法读取设备标识");
  if (!base::parse_uuid(text)) throw AppError("DEVICE_IDENTITY", "设备标识格式无效");
  return text;
}

// ---------------------------------------------------------------------------------------------
// Browser sign-in.

std::string CloudAuth::begin() {
  const auto guard = lock_.take();
  // Without a keyring the attempt could not be kept: say so before the cloud is asked.
  credentials_->require_keeper();
  IssuedLogin issued = issue(origin_, now_seconds());
  json::Ordered body = json::ordered_object(2);
  body["state"] = issued.state;
  body["code_challenge"] = issued.challenge;
  const json::Value answer = request("/auth/desktop/start", body, std::nullopt);
  const std::optional<std::string> request_id = text_member(answer, "request_id");
  if (!request_id || !base::is_sha256_hex(*request_id)) throw AppError("CLOUD_PROTOCOL", "登录请求格式错误");
  std::string page = sign_in_page(origin_, *request_id, issued.state);
  // The page is built here from the own origin, and the cloud's address must equal it exactly; a
  // missing `login_url` is unequal as well. Nothing has been saved by then, so an earlier attempt
  // survives a refusal.
  if (text_member(answer, "login_url") != page) throw AppError("CLOUD_PROTOCOL", "登录来源不匹配");
  issued.guard.request_id = *request_id;
  Record record = read();
  record.pending = std::move(issued.guard);
  save(record);
  clear_last_error();
  return page;
}

void CloudAuth::complete(std::string_view callback_url) {
  const auto guard = lock_.take();
  Record record = read();
  if (!record.pending) throw AppError("AUTH_NO_SESSION", "没有等待中的登录，请重新发起");
  // A callback that fails validation throws before the record is changed, so the pending attempt
  // remains and the right callback can still finish it.
  const auto [code, state] = validate(*record.pending, callback_url, now_seconds());
  if (record.pending->origin != origin_) throw AppError("AUTH_STATE_MISMATCH", "登录来源已变化");
  json::Ordered body = json::ordered_object(4);
  body["request_id"] = record.pending->request_id;
  body["code"] = code;
  body["state"] = state;
  body["code_verifier"] = record.pending->verifier;
  std::optional<json::Value> answer;
  std::optional<AppError> failure;
  try {
    answer = request("/auth/desktop/exchange", body, std::nullopt);
  } catch (const AppError& e) {
    // Held back instead of thrown, so that the spent attempt is removed from the store before the
    // caller sees the failure.
    failure = e;
  }
  // The attempt is spent whatever the exchange answered: its code is never sent twice.
  record.pending.reset();
  save(record);
  if (failure) throw *failure;
  const Session exchanged = exchanged_session(*answer);
  // The new token must itself name the same user that the exchange named. Until this holds the
  // store still has the earlier session, if there was one.
  CloudUser me = user(request("/auth/me", std::nullopt, exchanged.token));
  if (me.id != exchanged.user.id) throw AppError("CLOUD_PROTOCOL", "账户校验不匹配");
  record.session = Session{exchanged.token, std::move(me)};
  // Saved before the device is registered: the sign-in stands even if registration fails.
  save(record);
  try {
    register_device(exchanged.token);
  } catch (const AppError&) {
    // Tried again at the next status.
  }
  clear_last_error();
}

Session exchanged_session(const json::Value& answer) {
  const std::optional<std::string> token = text_member(answer, "token");
  if (!token || !base::is_sha256_hex(*token)) throw AppError("CLOUD_PROTOCOL", "登录凭据格式错误");
  const json::Value* answered_user = member(answer, "user");
  // A missing user is passed on as an empty value, which `CloudAuth::user` refuses with its usual
  // "CLOUD_PROTOCOL" error.
  return Session{*token, CloudAuth::user(answered_user ? *answered_user : json::Value())};
}

void CloudAuth::cancel() {
  const auto guard = lock_.take();
  Record record = read();
  // Only the attempt goes; a session in the same record is written back. If neither is left,
  // `save` removes the entry.
  record.pending.reset();
  save(record);
  clear_last_error();
}

// ---------------------------------------------------------------------------------------------
// Status, profile and sign-out.

CloudUser CloudAuth::shown_user(const CloudUser& user) const {
  // The avatar address is replaced by a data URL of the cached image, or by nothing if none is
  // cached, so the shown user does not carry the remote address.
  CloudUser shown = user;
  shown.avatar = cached_avatar(user);
  return shown;
}

CloudStatus CloudAuth::status() {
  const auto guard = lock_.take();
  Record record = read();
  // The expiry moment itself already counts as expired. The change is saved at once, so the
  // waiting flag below is false and `complete` finds no attempt.
  if (record.pending && now_seconds() >= record.pending->expires) {
    record.pending.reset();
    save(record);
  }
  CloudStatus out;
  out.origin = origin_;
  std::optional<std::string> confirm_error;
  if (record.session) {
    std::optional<json::Value> me;
    try {
      me = request("/auth/me", std::nullopt, record.session->token);
    } catch (const AppError& e) {
      // Only a revoked token removes the session. When the cloud cannot be reached, the stored
      // user is still shown with the error, but `authenticated` is not set, so a lost connection
      // does not sign anyone out.
      if (e.code() == "AUTH_REVOKED") {
        record.session.reset();
        save(record);
      } else {
        out.user = shown_user(record.session->user);
        confirm_error = e.message();
      }
    }
    if (me) {
      const CloudUser confirmed = user(*me);
      if (confirmed.id != record.session->user.id) throw AppError("CLOUD_PROTOCOL", "账户校验不匹配");
      try {
        register_device(record.session->token);
      } catch (const AppError&) {
        // Tried again at the next status.
      }
      // Must come before `shown_user`, which reads only the cache; the other way round, a new
      // avatar would first appear at the following status.
      refresh_avatar(confirmed);
      out.user = shown_user(confirmed);
      out.authenticated = true;
    }
  }
  out.waiting = record.pending.has_value();
  out.error = confirm_error ? confirm_error : last_error();
  return out;
}

CloudStatus CloudAuth::update_profile(const std::optional<std::string>& display_name,
                                      const std::optional<std::string>& avatar_url) {
  {
    // The inner block ends the guard before `status` takes the same lock; without it, `take` would
    // throw `std::logic_error` on this thread.
    const auto guard = lock_.take();
    const Record record = read();
    if (!record.session) throw AppError("AUTH_REQUIRED", "请先登录");
    json::Ordered body = json::Ordered::object();
    if (display_name) body["display_name"] = *display_name;
    if (avatar_url) body["avatar_url"] = *avatar_url;
    CloudUser changed = user(request("/auth/profile", body, record.session->token));
    // The record is read afresh and only its session replaced, so a pending sign-in in it is kept.
    Record again = read();
    again.session = Session{record.session->token, std::move(changed)};
    save(again);
  }
  return status();
}

bool CloudAuth::logout() {
  const auto guard = lock_.take();
  const Record record = read();
  bool confirmed = true;
  if (record.session) {
    try {
      request("/auth/logout", json::Ordered::object(), record.session->token);
    } catch (const AppError& e) {
      // An already revoked session is as good as a confirmed sign-out. Other failures give false,
      // yet the local login is removed all the same; with no session at all the result is true.
      confirmed = e.code() == "AUTH_REVOKED";
    }
  }
  credentials_->remove(session_service_);
  drop_reuse();
  clear_last_error();
  return confirmed;
}

std::optional<fs::path> CloudAuth::avatar_path(const CloudUser& user) const {
  if (!user.avatar || !cacheable_avatar(*user.avatar)) return std::nullopt;
  const std::optional<fs::path> folder = avatar_cache();
  if (!folder) return std::nullopt;
  std::string key = user.id;
  // The zero byte marks where the id ends: without it, id "ab" with "c" and id "a" with "bc" would
  // give the same file name. A changed address gives a new name, so an old image is not shown for
  // it.
  key += '\0';
  key += *user.avatar;
  return *folder / base::sha256_hex(key);
}

std::optional<std::string> CloudAuth::avatar_mime(std::string_view bytes) {
  if (bytes.size() > kAvatarLimit) return std::nullopt;
  const platform::ImageFormat format = platform::sniff_format(bytes);
  const char* mime = format == platform::ImageFormat::Png    ? "image/png"
                     : format == platform::ImageFormat::Jpeg ? "image/jpeg"
                     : format == platform::ImageFormat::Webp ? "image/webp"
                                                             : nullptr;
  if (!mime) return std::nullopt;
  try {
    // The decoded picture is thrown away; the call only proves that the bytes decode within the
    // limits, since a matching format signature alone says nothing about the rest.
    platform::decode_image(bytes, format, platform::DecodeLimits{1024, 1024, 16'777'216});
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return mime;
}

std::optional<std::string> CloudAuth::cached_avatar(const CloudUser& user) const {
  const std::optional<fs::path> path = avatar_path(user);
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  // Room for one byte over the limit, so an oversized file yields 1,048,577 bytes and
  // `avatar_mime` refuses it rather than accepting a cut-off image.
  std::string bytes(kAvatarLimit + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A shorter file ends the read with the fail and end flags set, which is normal here; only `bad`
  // marks a real read error, and `gcount` gives the true length.
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  const std::optional<std::string> mime = avatar_mime(bytes);
  if (!mime) return std::nullopt;
  return "data:" + *mime + ";base64," + base::base64_encode(bytes);
}

// Downloads only when the cache holds no usable image, so a damaged file is fetched again.
// `status` calls this while holding the sign-in lock, hence the short timeout of its own.
void CloudAuth::refresh_avatar(const CloudUser& user) {
  const std::optional<fs::path> path = avatar_path(user);
  if (!path || cached_avatar(user)) return;
  try {
    base::http::Request req;
    req.url = *user.avatar;
    req.timeout = kAvatarTimeout;
    const base::http::Response answer = client_->fetch(req, kAvatarLimit);
    // Checked before writing, so an error page or a non-image does not enter the cache.
    if (answer.status >= 400 || !avatar_mime(answer.body)) return;
    platform::ensure_private_directory(path->parent_path(), 0);
    images::write_atomically(*path, answer.body, AppError::os_error);
  } catch (const std::exception&) {
    // An avatar that cannot be fetched or kept is simply not shown.
  }
}

}  // namespace halvesta::cloud

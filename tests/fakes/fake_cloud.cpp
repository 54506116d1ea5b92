/*
 * Provides local servers and in-memory credentials that let tests run cloud code over real
 * sockets. FakeCloud records each request that reaches its handler, then answers it from a queue
 * scripted for that method and path or, if there is none, from built-in routes that keep sign-in
 * attempts, tokens and the last promotion manifest. The handler runs on server threads while tests
 * read and change the same state, so that state is guarded by a mutex, which is released before
 * test callbacks and delays. AvatarHost serves files over TLS with a certificate chain it creates
 * itself, and its options() give a client the routing and the authority needed to reach it. Both
 * servers start in their constructors and are stopped and joined on destruction.
 */
#include "fakes/fake_cloud.h"

#include <httplib.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <stdexcept>

#include "base/base64.h"
#include "base/digest.h"
#include "base/uuid.h"
#include "store/domain.h"

namespace halvesta::testing {

// ---------------------------------------------------------------------------------------------

std::optional<std::string> MemoryCredentials::read(const std::string& service) {
  std::lock_guard lock(mu_);
  // The switch makes each access fail like a keychain error; a missing item, in contrast, is an
  // empty result and no error.
  if (fail) throw AppError("KEYCHAIN_ERROR", "无法读取登录钥匙串");
  auto it = items_.find(service);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void MemoryCredentials::write(const std::string& service, const std::string& text) {
  std::lock_guard lock(mu_);
  // Thrown before the assignment, so a failed write leaves the earlier item in place.
  if (fail) throw AppError("KEYCHAIN_ERROR", "无法保存登录钥匙串");
  items_[service] = text;
}

void MemoryCredentials::remove(const std::string& service) {
  std::lock_guard lock(mu_);
  if (fail) throw AppError("KEYCHAIN_ERROR", "无法清除登录钥匙串");
  // Removing a service that has no item does nothing.
  items_.erase(service);
}

std::map<std::string, std::string> MemoryCredentials::items() const {
  std::lock_guard lock(mu_);
  return items_;
}

// ---------------------------------------------------------------------------------------------

namespace {

constexpr std::string_view kPrefix = "/api/v2";

// The 32 counts random bytes; the text has 64 characters.
std::string random_hex32() {
  std::string bytes(32, '\0');
  base::random_bytes(bytes.data(), bytes.size());
  return base::hex_lower(bytes);
}

void send_json(httplib::Response& res, int status, const json::Value& body) {
  res.status = status;
  res.set_content(json::canonical(body), "application/json");
}

// Binding happens on the calling thread, so the port is known and a failure is thrown before a
// thread exists. The thread keeps a reference to the server, so the owner must stop and join it
// before the server is destroyed.
std::uint16_t start(httplib::Server& server, std::thread& thread) {
  // Stopping waits for idle kept-alive connections: keep them short.
  server.set_keep_alive_timeout(1);
  // Headers and body leave in separate writes: without this each answer waits for a delayed ACK.
  server.set_tcp_nodelay(true);
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("the fake server cannot bind");
  thread = std::thread([&server] { server.listen_after_bind(); });
  // stop() before the loop runs would be lost: wait (bounded) until it runs.
  for (int i = 0; i < 60000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return static_cast<std::uint16_t>(port);
}

// Names are lowercased because HTTP header names ignore case, which lets tests look them up in one
// spelling. If a header occurs twice, the value visited last stays.
std::map<std::string, std::string> halvesta_headers(const httplib::Request& req) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : req.headers) {
    std::string lower = name;
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.starts_with("x-halvesta-")) out[lower] = value;
  }
  return out;
}

// Returns the whole header value, scheme included; an absent header is nullopt, which differs from
// an empty one.
std::optional<std::string> bearer_of(const httplib::Request& req) {
  if (!req.has_header("Authorization")) return std::nullopt;
  return req.get_header_value("Authorization");
}

}  // namespace

FakeCloud::FakeCloud() : server_(std::make_unique<httplib::Server>()) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    std::string path = req.path;
    if (!path.starts_with(kPrefix)) {
      std::lock_guard lock(mu_);
      requests_.push_back({req.method, path, bearer_of(req), req.body, halvesta_headers(req),
                           req.get_header_value("Content-Type"), req.target});  // recorded as sent
      return send_json(res, 404, json::Value::object());
    }
    // From here on paths are relative to the prefix: /api/v2/auth/me becomes /auth/me, the form
    // used by scripts and by requests_to().
    path = path.substr(kPrefix.size());
    if (!req.params.empty()) {
      std::string query;
      // The query is rebuilt from the decoded parameters, which httplib keeps sorted by name, so
      // ?b=1&a=2 becomes ?a=2&b=1. A script for such a request has to use that form.
      for (const auto& [k, v] : req.params) query += (query.empty() ? "?" : "&") + k + "=" + v;
      path += query;
    }
    const std::string key = req.method + " " + path;
    // Keeps the query as the client sent it, undecoded and in its own order. The min() keeps
    // substr from throwing when the target is shorter than the prefix.
    const std::string target = req.target.substr(std::min(req.target.size(), kPrefix.size()));
    // A unique_lock and not a lock_guard, since several branches below let go of it early.
    std::unique_lock lock(mu_);
    const bool upload = req.method == "PUT";
    // Upload bodies are left out of the record unless a test asks for them; the other fields are
    // kept either way.
    requests_.push_back({req.method, path, bearer_of(req), upload && !keep_upload_bodies ? std::string() : req.body,
                         halvesta_headers(req), req.get_header_value("Content-Type"), target});
    // Scripts come before the JSON and token checks, so a scripted answer is given even to a
    // request without a valid token. Once the queue is empty, the built-in route answers again.
    if (auto it = scripted_.find(key); it != scripted_.end() && !it->second.empty()) {
      Scripted answer = std::move(it->second.front());
      it->second.pop_front();
      // Released before the delay and the callback: other requests can go on meanwhile, and the
      // callback may call methods of this object that take the same lock.
      lock.unlock();
      // A hosted job answer may name the request id the client chose.
      const std::string request_id = req.get_header_value("x-halvesta-request-id");
      // Replaces each occurrence, one per pass; 11 is the length of the placeholder with its
      // braces. Without the header the placeholder stays in the body as it is.
      for (std::size_t at; !request_id.empty() && (at = answer.body.find("{requestId}")) != std::string::npos;)
        answer.body.replace(at, 11, request_id);
      if (answer.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(answer.delay_ms));
      if (answer.before_answer) answer.before_answer();
      res.status = answer.status;
      if (!answer.chunks.empty()) {
        // The chunks are captured by copy because the provider runs after the handler has returned
        // and the answer is gone.
        res.set_chunked_content_provider(
            "text/event-stream", [chunks = answer.chunks, delay = answer.chunk_delay_ms](std::size_t, httplib::DataSink& sink) {
              for (const std::string& chunk : chunks) {
                if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                // A failed write means the client has left, so the remaining chunks are dropped.
                if (!sink.write(chunk.data(), chunk.size())) return false;
              }
              sink.done();
              return true;
            });
        return;
      }
      if (answer.announce) {
        // The announced length goes into the header regardless of the body's real size. Returning
        // false then ends the transfer, so a client can be shown a length that the bytes never
        // reach.
        res.set_content_provider(*answer.announce, "application/json",
                                 [body = answer.body](std::size_t, std::size_t, httplib::DataSink& sink) {
                                   if (!body.empty()) sink.write(body.data(), body.size());
                                   return false;
                                 });
        return;
      }
      if (!answer.cut_off) return res.set_content(answer.body, "application/json");
      // Promises 100 bytes more than it sends: a 20-byte body is declared as 120, and the client
      // sees the connection end early.
      res.set_content_provider(answer.body.size() + 100, "application/json",
                               [body = answer.body](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 sink.write(body.data(), body.size());
                                 return false;
                               });
      return;
    }
    json::Value body;
    try {
      // Only POST bodies are parsed; for other methods the value stays null, and an upload may
      // hold arbitrary bytes.
      if (req.method == "POST") body = json::parse(req.body);
    } catch (const json::JsonError&) {
      return send_json(res, 400, json::Value::object());
    }
    const auto token = bearer_of(req);
    // The token must carry the Bearer scheme, whose seven characters are cut off before the
    // comparison, and must still be in the issued list.
    const bool live = token && token->starts_with("Bearer ") &&
                      std::find(tokens_.begin(), tokens_.end(), token->substr(7)) != tokens_.end();
    if (key == "GET /billing/catalog") return send_json(res, 200, catalog);
    if (key == "POST /auth/desktop/start") {
      const std::string request_id = random_hex32();
      // The attempt starts with an empty code; authorize() fills it in later, as the user's
      // approval in the browser would.
      attempts_[request_id] = {body.value("state", ""), body.value("code_challenge", ""), ""};
      std::string login_url = origin() + "/shared?desktop=1&request=" + request_id + "&state=" + body.value("state", "");
      // The edit callback is the test's own code, so it runs without the lock.
      lock.unlock();
      if (login_url_edit) login_url = login_url_edit(login_url);
      return send_json(res, 200, {{"request_id", request_id}, {"login_url", login_url}});
    }
    if (key == "POST /auth/desktop/exchange") {
      auto it = attempts_.find(body.value("request_id", ""));
      // The empty-code check matters: for an attempt not yet authorised, a request without a code
      // would otherwise compare equal. The last condition is the PKCE check, where the base64url
      // SHA-256 of the verifier must equal the challenge given at the start.
      if (it == attempts_.end() || it->second.code.empty() || it->second.code != body.value("code", "") ||
          it->second.state != body.value("state", "") ||
          base::base64url_encode(base::sha256_bytes(body.value("code_verifier", ""))) != it->second.challenge)
        return send_json(res, 400, {{"error", {{"code", "INVALID_GRANT"}}}});
      // Copied before the erase, which invalidates the iterator. Erasing the attempt also makes
      // its code usable only once.
      last_challenge_ = it->second.challenge;
      attempts_.erase(it);
      const std::string issued = random_hex32();
      tokens_.push_back(issued);
      return send_json(res, 200, {{"token", issued}, {"user", user}});
    }
    // The routes above serve clients that have no token yet; those below need a live one.
    if (!live) return send_json(res, 401, {{"error", {{"code", "UNAUTHORIZED"}}}});
    if (key == "GET /auth/me") return send_json(res, 200, user);
    if (key == "POST /auth/profile") {
      // Only the fields that were sent change, and they are kept, so a later read of /auth/me
      // returns them.
      if (body.contains("display_name")) user["name"] = body["display_name"];
      if (body.contains("avatar_url")) user["avatar"] = body["avatar_url"];
      return send_json(res, 200, user);
    }
    if (key == "POST /auth/logout") {
      // The search cannot miss: the token was found for the live check and the lock has been held
      // since.
      tokens_.erase(std::find(tokens_.begin(), tokens_.end(), token->substr(7)));
      return send_json(res, 200, json::Value::object());
    }
    if (key == "POST /devices") return send_json(res, 200, {{"id", base::uuid_v4()}});
    if (req.method == "POST" && path.starts_with("/devices/") && path.ends_with("/session"))
      return send_json(res, 200, json::Value::object());
    if (key == "GET /ai/account") return send_json(res, 200, ai_account);
    if (key == "GET /billing/overview") return send_json(res, 200, {{"plan", "studio"}, {"renews", "2027-01-01"}});
    if (key == "GET /stats/overview") return send_json(res, 200, {{"photos", 42}, {"aiRequests", 7}});
    if (key == "POST /billing/checkout") return send_json(res, 200, {{"url", checkout_url}});
    if (key == "POST /billing/manage") return send_json(res, 200, {{"url", portal_url}});
    if (key == "POST /billing/cancel-checkout") return send_json(res, 200, json::Value::object());
    if (key == "GET /workspaces") {
      if (!workspaces.is_null()) return send_json(res, 200, workspaces);
      // The user's own workspace comes second, so a client that simply takes the first entry picks
      // someone else's.
      return send_json(res, 200, json::Value::array({{{"id", "w-other"}, {"owner_id", "someone-else"}},
                                                     {{"id", "w-1"}, {"owner_id", user["id"]}}}));
    }
    if (key == "POST /promotions") {
      // Kept for finalize, which builds its confirmation from this manifest. The digest in the
      // reply covers the raw bytes of the body, so a change in whitespace alters it.
      last_manifest_ = body;
      return send_json(res, 200, {{"project_id", cloud_project_id},
                                  {"manifest_digest", base::sha256_hex(req.body)},
                                  {"state", promotion_state}});
    }
    const std::string project_prefix = "/projects/" + cloud_project_id;
    if (req.method == "PUT" && path.starts_with(project_prefix + "/previews/"))
      return send_json(res, 200, json::Value::object());
    if (key == "POST " + project_prefix + "/finalize") {
      // The ids and the starting revision come from the last promotion, while the digest is echoed
      // from this request. Without a matching field the ids are empty and the revision is 0.
      json::Value confirmed = {{"authority", "CLOUD"},
                               {"project_id", cloud_project_id},
                               {"workspace_id", last_manifest_.value("workspace_id", "")},
                               {"promotion_id", last_manifest_.value("promotion_id", "")},
                               {"manifest_digest", body.value("manifest_digest", "")},
                               {"from_revision", last_manifest_.value("from_revision", json::Value(0))}};
      lock.unlock();
      // Lets a test alter the confirmation before it is sent, again outside the lock.
      if (finalize_edit) finalize_edit(confirmed);
      return send_json(res, 200, confirmed);
    }
    if (key == "POST " + project_prefix + "/abort") return send_json(res, 200, json::Value::object());
    if (key == "GET /author-memory?project=" + cloud_project_id) return send_json(res, 200, author_memories);

    if (req.method == "GET" && path.starts_with("/knowledge/") && knowledge) {
      lock.unlock();
      // Receives the undecoded target, so the callback sees the exact query text. It runs
      // unlocked, and an optional Location lets it answer with a redirect.
      const Scripted answer = knowledge(target);
      res.status = answer.status;
      if (answer.location) res.set_header("Location", *answer.location);
      return res.set_content(answer.body, "application/json");
    }
    send_json(res, 404, json::Value::object());
  };
  // The same handler serves all three methods; a method with no route here, such as DELETE, never
  // reaches it and so is not recorded.
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  port_ = start(*server_, thread_);
}

FakeCloud::~FakeCloud() { stop(); }

// A test may call this early to take the cloud offline. The destructor calls it again, and the
// joinable check keeps that second call from joining twice.
void FakeCloud::stop() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeCloud::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Answers for the same method and path queue up and are used once each, in the order they were
// added.
void FakeCloud::script(const std::string& method_path, Scripted answer) {
  std::lock_guard lock(mu_);
  scripted_[method_path].push_back(std::move(answer));
}

// Finds the pending attempt by its state and gives it a fresh code, which the exchange route then
// accepts. Calling it again replaces the earlier code.
std::string FakeCloud::authorize(const std::string& state) {
  std::lock_guard lock(mu_);
  for (auto& [id, attempt] : attempts_) {
    if (attempt.state == state) {
      attempt.code = random_hex32();
      return attempt.code;
    }
  }
  throw std::runtime_error("no sign-in attempt has this state");
}

std::vector<std::string> FakeCloud::live_tokens() const {
  std::lock_guard lock(mu_);
  return tokens_;
}

// Makes a live token without the sign-in exchange, for tests that start out signed in.
std::string FakeCloud::issue_token() {
  std::lock_guard lock(mu_);
  tokens_.push_back(random_hex32());
  return tokens_.back();
}

// Requests to the routes that need a token get 401 from now on; scripted answers are unaffected.
void FakeCloud::revoke_all() {
  std::lock_guard lock(mu_);
  tokens_.clear();
}

json::Value FakeCloud::last_manifest() const {
  std::lock_guard lock(mu_);
  return last_manifest_;
}

std::vector<Recorded> FakeCloud::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// The match is exact and the recorded path includes the query, so "GET /x" does not count "GET
// /x?a=1". It filters a copy and holds no lock meanwhile.
std::vector<Recorded> FakeCloud::requests_to(const std::string& method_path) const {
  std::vector<Recorded> out;
  for (const Recorded& r : requests()) {
    if (r.method + " " + r.path == method_path) out.push_back(r);
  }
  return out;
}

std::string FakeCloud::last_challenge() const {
  std::lock_guard lock(mu_);
  return last_challenge_;
}

// ---------------------------------------------------------------------------------------------

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Key new_key() { return Key(EVP_EC_gen("P-256"), EVP_PKEY_free); }

// X509_add_ext stores a copy, so the extension is still owned here and must be freed; -1 appends
// it at the end.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("cannot build a certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Without an issuer the certificate names itself as issuer, is signed with its own key and becomes
// an authority; with one it becomes a server certificate. Signing comes last because the signature
// covers the fields set before it.
Cert new_cert(EVP_PKEY* key, const char* name, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  Cert cert(X509_new(), X509_free);
  // The field counts from zero, so 2 means version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago until a day from now, which tolerates small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject);
  X509* signer = issuer ? issuer : cert.get();
  if (!issuer) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
    // The look-alike name is covered as well, so a client that tried that host would pass the TLS
    // name check. A refusal must therefore come from the client's own choice of hosts.
    add_extension(cert.get(), signer, NID_subject_alt_name,
                  "DNS:avatars0.cdn.corvalen.app,DNS:avatars1.cdn.corvalen.app,DNS:avatars2.cdn.corvalen.app,"
                  "DNS:avatars3.cdn.corvalen.app,DNS:avatars0.cdn.corvalen.app.evil.example");
  }
  X509_sign(cert.get(), issuer ? issuer_key : key, EVP_sha256());
  return cert;
}

// A null certificate or key is skipped, so one function writes either kind of file. The key is
// stored unencrypted, and the server can load it without a passphrase.
void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw std::runtime_error("cannot write " + path.string());
  if (cert) PEM_write_X509(f, cert);
  if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

}  // namespace

// Creates an authority, then a server certificate signed by it. The files must be written before
// the SSLServer is constructed, because it loads them there. The authority's key is not written
// out, and the folder must already exist.
AvatarHost::AvatarHost(const std::filesystem::path& folder) : ca_file_(folder / "test-ca.pem") {
  Key ca_key = new_key();
  Cert ca = new_cert(ca_key.get(), "Halvesta Test CA", nullptr, nullptr, 1);
  Key leaf_key = new_key();
  Cert leaf = new_cert(leaf_key.get(), "avatars0.cdn.corvalen.app", ca.get(), ca_key.get(), 2);
  write_pem(ca_file_, ca.get(), nullptr);
  write_pem(folder / "avatar-host.pem", leaf.get(), nullptr);
  write_pem(folder / "avatar-host.key", nullptr, leaf_key.get());
  server_ = std::make_unique<httplib::SSLServer>((folder / "avatar-host.pem").c_str(),
                                                 (folder / "avatar-host.key").c_str());
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    // Host and path are recorded together, since several host names lead to this one server.
    requested_.push_back(req.get_header_value("Host") + req.path);
    auto it = files_.find(req.path);
    if (it == files_.end()) {
      res.status = 404;
      return;
    }
    res.status = it->second.first;
    res.set_content(it->second.second, "application/octet-stream");
  });
  port_ = start(*server_, thread_);
}

AvatarHost::~AvatarHost() {
  // Stopped and joined before the members go away, as the handler uses the file map and the
  // request list.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

// Each entry reads host, port, target host, target port, so a request for port 443 of an avatar
// host is sent to the local port while the host name stays the same for TLS. The CA file is what
// lets the client accept the test certificate.
base::http::ClientOptions AvatarHost::options() const {
  base::http::ClientOptions options;
  options.ca_file = ca_file_.string();
  for (int i = 0; i < 4; ++i) {
    options.connect_to.push_back("avatars" + std::to_string(i) + ".cdn.corvalen.app:443:127.0.0.1:" +
                                 std::to_string(port_));
  }
  // Any other port or look-alike host would reach the same server if it were ever asked.
  options.connect_to.push_back("avatars0.cdn.corvalen.app:8443:127.0.0.1:" + std::to_string(port_));
  options.connect_to.push_back("avatars0.cdn.corvalen.app.evil.example:443:127.0.0.1:" + std::to_string(port_));
  return options;
}

// Serving the same path again replaces both status and bytes; a path never registered gets a 404.
void AvatarHost::serve(const std::string& path, std::string bytes, int status) {
  std::lock_guard lock(mu_);
  files_[path] = {status, std::move(bytes)};
}

std::vector<std::string> AvatarHost::requested() const {
  std::lock_guard lock(mu_);
  return requested_;
}

}  // namespace halvesta::testing

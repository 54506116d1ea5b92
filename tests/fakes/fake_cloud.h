#pragma once
// A scripted stand-in of the maker's cloud on 127.0.0.1, speaking its wire format below
// "/api/v2": browser sign-in (start, exchange with the PKCE check), the account, profile and
// sign-out, devices, the hosted-AI account, the billing and usage paths, and the shared review
// service (workspaces, promotions, previews, finalize, abort, author memories). Every request is recorded; a request can be
// answered by a scripted status and body instead. Also a TLS host that serves avatar images under
// the four avatar host names, reached through connect-to entries and a test CA.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/http/client.h"
#include "base/json.h"
#include "cloud/cloud_credentials.h"

namespace httplib {
class Server;
}

namespace halvesta::testing {

// Secrets in memory; `fail` makes every call fail as a keyring without a Secret Service does.
class MemoryCredentials : public cloud::CredentialStore {
 public:
  std::optional<std::string> read(const std::string& service) override;
  void write(const std::string& service, const std::string& text) override;
  void remove(const std::string& service) override;
  std::map<std::string, std::string> items() const;
  bool fail = false;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> items_;
};

struct Recorded {
  std::string method;
  std::string path;  // below "/api/v2" (other paths as sent)
  std::optional<std::string> authorization;
  std::string body;
  std::map<std::string, std::string> halvesta_headers = {};  // the "x-halvesta-…" headers, names in lower case
  std::string content_type = {};
  std::string target = {};  // the request target as sent, below "/api/v2" (still percent-encoded)
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();  // when it arrived
};

struct Scripted {
  int status = 200;
  std::string body;  // "{requestId}" is replaced by the request's "x-halvesta-request-id" header
  bool cut_off = false;  // the headers, then the connection closes inside the body
  int delay_ms = 0;      // waited before answering
  // When set, the body goes out in these pieces (chunked), `chunk_delay_ms` before each.
  std::vector<std::string> chunks = {};
  int chunk_delay_ms = 0;
  // Announces this body length, writes the body and closes the connection.
  std::optional<std::size_t> announce = std::nullopt;
  // Sent as the "Location" header (the knowledge service's answers).
  std::optional<std::string> location = std::nullopt;
  // Run before answering, after the delay (a test holds the answer back until it lets it go).
  std::function<void()> before_answer = nullptr;
};

class FakeCloud {
 public:
  FakeCloud();
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  std::string origin() const;  // "http://127.0.0.1:PORT"
  std::uint16_t port() const { return port_; }
  // Stops answering: every later request finds no server.
  void stop();

  // The next request to "METHOD /path" gets this answer instead of the fake's own.
  void script(const std::string& method_path, Scripted answer);
  // Answers the knowledge service's requests (GET "/knowledge/…" with a live token), given the
  // request target as sent below "/api/v2"; without it they get 404.
  std::function<Scripted(const std::string& target)> knowledge;
  // The answer of the sign-in start: "login_url" as the cloud would build it, passed through
  // `login_url_edit` when set.
  std::function<std::string(std::string)> login_url_edit;

  // The browser's part: the user signs in on the page of the started attempt with this state;
  // the code the cloud hands back through the callback link.
  std::string authorize(const std::string& state);
  // The account every token stands for; `user_json` as "/auth/me" and the exchange send it.
  json::Value user = json::parse(R"({"id":"u-1","email":"ana@example.com","name":"Ana","avatar":null})");
  // Tokens issued and not revoked.
  std::vector<std::string> live_tokens() const;

  // The shared review service. The workspaces answer (null: one of another user, then the
  // user's own "w-1"); the registration's `state`; the cloud project id of every registration;
  // the confirmation as built, changed by `finalize_edit` before it is sent; the memories.
  json::Value workspaces;
  std::string promotion_state = "STAGING";
  std::string cloud_project_id = "0b9f2a64-5d7e-4c1a-9e3b-7f21c8d4a6e0";
  std::function<void(json::Value&)> finalize_edit;
  json::Value author_memories = json::parse(R"([{"id":"m-1","text":"偏爱低饱和的清晨光线"}])");
  // Upload bodies are kept unless switched off (the benchmark sends many).
  bool keep_upload_bodies = true;
  // The last manifest registered.
  json::Value last_manifest() const;
  // Billing: the pages "/billing/checkout" and "/billing/manage" name, and the catalog.
  std::string checkout_url = "https://checkout.pay.corvalen.app/c/pay/cs_test_1?step=1#summary";
  std::string portal_url = "https://billing.pay.corvalen.app/p/session/ps_1";
  json::Value catalog = json::parse(R"({"plans":[{"id":"studio_monthly","name":"Studio","price":"¥38/月"}]})");
  void revoke_all();
  // A live token for `user`, as a finished sign-in would have issued it.
  std::string issue_token();
  // The answer of "GET /ai/account".
  json::Value ai_account = json::parse(R"({"plan":"studio"})");

  std::vector<Recorded> requests() const;
  std::vector<Recorded> requests_to(const std::string& method_path) const;
  // The challenge and verifier of the last exchange that passed the PKCE check.
  std::string last_challenge() const;

 private:
  struct Attempt {
    std::string state;
    std::string challenge;
    std::string code;
  };
  void serve();
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, std::deque<Scripted>> scripted_;
  std::map<std::string, Attempt> attempts_;  // by request id
  std::vector<std::string> tokens_;
  std::vector<Recorded> requests_;
  std::string last_challenge_;
  json::Value last_manifest_;
};

// An HTTPS server for the four avatar hosts with a certificate of a fresh test CA. `options()`
// points a client at it.
class AvatarHost {
 public:
  explicit AvatarHost(const std::filesystem::path& folder);
  ~AvatarHost();
  AvatarHost(const AvatarHost&) = delete;
  AvatarHost& operator=(const AvatarHost&) = delete;

  base::http::ClientOptions options() const;
  // Serves `bytes` at `path` with status 200.
  void serve(const std::string& path, std::string bytes, int status = 200);
  // The paths requested so far.
  std::vector<std::string> requested() const;

 private:
  std::filesystem::path ca_file_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> files_;
  std::vector<std::string> requested_;
};

}  // namespace halvesta::testing

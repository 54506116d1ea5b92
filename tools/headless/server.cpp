#include "server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <stdexcept>

#include "base/digest.h"
#include "base/uuid.h"
#include "protocol.h"
#include "shell/assets.h"

namespace halvesta::headless {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kKeptLines = 1000;
constexpr std::size_t kMaxBody = 64u << 20;
// Each connection has a thread of its own, so an idle keep-alive connection or an event stream
// never holds up a request on another connection. A connection that sends nothing for this long
// is closed (its first request as much as the next one).
constexpr time_t kIdleSeconds = 5;
// Connections served at once; past it the next is accepted when one ends. Event streams are
// counted apart and refused past their own cap, so they can never fill every place.
constexpr std::size_t kMaxConnections = 1024;
constexpr std::size_t kMaxStreams = 256;
constexpr std::string_view kCookie = "halvesta_token";
constexpr const char* kJson = "application/json; charset=utf-8";

void send_json(httplib::Response& res, int status, const json::Ordered& body) {
  res.status = status;
  res.set_content(json::write(body), kJson);
}

void send_reject(httplib::Response& res, int status, const std::string& text) {
  json::Ordered body = json::Ordered::object();
  body["reject"] = text;
  send_json(res, status, body);
}

bool has_token_cookie(const httplib::Request& req, const std::string& token) {
  const std::string cookies = req.get_header_value("Cookie");
  std::size_t pos = 0;
  while (pos <= cookies.size()) {
    std::size_t end = cookies.find(';', pos);
    if (end == std::string::npos) end = cookies.size();
    std::string_view item(cookies.data() + pos, end - pos);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    if (item.size() == kCookie.size() + 1 + token.size() && item.starts_with(kCookie) && item[kCookie.size()] == '=' &&
        item.substr(kCookie.size() + 1) == token)
      return true;
    pos = end + 1;
  }
  return false;
}

// The path inside the guarded address, or nothing for a request that does not carry the token
// (in its path, or in the cookie set when the page was first served). The cookie only lets the
// page load its own files: a form on another local port sends it too, since SameSite does not
// tell ports apart, so commands, dialogs, events and local files need the token in the path.
std::optional<std::string> guarded_path(const httplib::Request& req, const std::string& token, bool& in_path) {
  const std::string prefix = "/" + token;
  in_path = req.path == prefix || req.path.starts_with(prefix + "/");
  if (in_path) return req.path == prefix ? std::string("/") : req.path.substr(prefix.size());
  if (has_token_cookie(req, token)) return req.path;
  return std::nullopt;
}

// The page's policy, also allowing the page to call back to this server.
std::string harness_policy(std::string policy) {
  const std::string directive = "connect-src";
  if (auto at = policy.find(directive); at != std::string::npos) return policy.insert(at + directive.size(), " 'self'");
  return policy + (policy.empty() ? "" : "; ") + "connect-src 'self'";
}

// One client of the event stream: a greeting first, then each line as a message, and a comment
// after five seconds of silence so that a connection that went away is noticed.
// One of the `kMaxStreams` places of the event streams, given back when the stream goes.
class StreamPlace {
 public:
  static std::shared_ptr<StreamPlace> take(std::atomic<std::size_t>& count) {
    if (count.fetch_add(1) >= kMaxStreams) {
      count.fetch_sub(1);
      return nullptr;
    }
    return std::shared_ptr<StreamPlace>(new StreamPlace(count));
  }
  ~StreamPlace() { count_.fetch_sub(1); }

 private:
  explicit StreamPlace(std::atomic<std::size_t>& count) : count_(count) {}
  std::atomic<std::size_t>& count_;
};

struct Stream {
  EventHub& hub;
  std::uint64_t next;
  std::shared_ptr<StreamPlace> place;
  bool greeted = false;

  bool next_chunk(httplib::DataSink& sink) {
    std::string chunk;
    if (!greeted) {
      greeted = true;
      chunk = ": connected\n\n";
    } else if (auto line = hub.take(next, 5s)) {
      chunk = "data: " + *line + "\n\n";
    } else if (hub.closed()) {
      sink.done();
      return true;
    } else {
      chunk = ": ping\n\n";
    }
    return sink.write(chunk.data(), chunk.size());
  }
};

// httplib's task queue: one thread per connection, at most `kMaxConnections` at once.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ < kMaxConnections; });
    ++running_;
    lock.unlock();
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard done(mu_);
      --running_;
      cv_.notify_all();
    }).detach();
  }
  // Waits for the connections still open: streams end once the hub is closed, idle connections
  // within `kIdleSeconds`.
  void shutdown() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t running_ = 0;
};

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool served_host(std::string_view host, int port) {
  const std::string suffix = ":" + std::to_string(port);
  if (!host.ends_with(suffix)) return false;
  host.remove_suffix(suffix.size());
  return host == "127.0.0.1" || iequals(host, "localhost");
}

std::optional<std::string> refusal(const httplib::Request& req, int port, std::size_t max_body) {
  // Another name that resolves to 127.0.0.1 (DNS rebinding) would make this server the page's
  // own origin; only the names of the loopback address are served.
  const std::string host = req.get_header_value("Host");
  if (req.get_header_value_count("Host") != 1 || !served_host(host, port)) return "403 forbidden host";
  if (req.method == "POST") {
    if (req.has_header("Origin") && req.get_header_value("Origin") != "http://" + host) return "403 forbidden origin";
    if (req.has_header("Transfer-Encoding")) return "411 a body needs a Content-Length";
    const std::string length = req.get_header_value("Content-Length");
    std::size_t value = 0;
    const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), value);
    if (!length.empty() && (ec != std::errc() || end != length.data() + length.size()))
      return "400 unreadable Content-Length";
    if (value > max_body) return "413 body too large";
  }
  return std::nullopt;
}

}  // namespace

void EventHub::publish(const std::string& line) {
  {
    std::lock_guard lock(mu_);
    lines_.push_back(line);
    while (lines_.size() > kKeptLines) {
      lines_.pop_front();
      ++first_;
    }
  }
  cv_.notify_all();
}

std::uint64_t EventHub::start() {
  std::lock_guard lock(mu_);
  return first_ + lines_.size();
}

std::optional<std::string> EventHub::take(std::uint64_t& next, std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  const auto ready = [&] { return closed_ || next < first_ + lines_.size(); };
  if (!cv_.wait_for(lock, wait, ready) || next >= first_ + lines_.size()) return std::nullopt;
  if (next < first_) next = first_;  // a slow client skips what was dropped
  return lines_[next++ - first_];
}

void EventHub::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool EventHub::closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

std::string new_token() {
  std::string bytes(32, '\0');
  base::random_bytes(bytes.data(), bytes.size());
  return base::hex_lower(bytes);
}

Server::Server(ServerHooks hooks, EventHub& hub, const platform::AssetScope& assets)
    : hooks_(std::move(hooks)),
      hub_(hub),
      assets_(assets),
      token_(new_token()),
      http_(std::make_unique<httplib::Server>()) {
  http_->set_payload_max_length(kMaxBody);
  http_->new_task_queue = [] { return new ConnectionThreads; };
  // SO_REUSEADDR alone (httplib's default would also let another process of the user bind the
  // same port and take a share of the connections); the socket is kept to widen its backlog.
  http_->set_socket_options([this](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listen_fd_ = sock;
  });
  http_->set_keep_alive_timeout(kIdleSeconds);
  http_->set_read_timeout(kIdleSeconds, 0);
  // Checked before the body is read: a refused request leaves its body unread, and its
  // connection is closed.
  http_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    const std::optional<std::string> refused = refusal(req, port_, kMaxBody);
    if (!refused) return httplib::Server::HandlerResponse::Unhandled;
    json::Ordered body = json::Ordered::object();
    body["reject"] = refused->substr(4);
    auto text = std::make_shared<const std::string>(json::write(body));
    res.status = std::stoi(refused->substr(0, 3));
    res.set_header("Connection", "close");
    // httplib keeps a connection open after any answer it wrote in full; a provider that reports
    // a failure once it has written the whole answer makes it close this one, so the unread body
    // is never taken for the next request.
    res.set_content_provider(text->size(), kJson, [text](std::size_t, std::size_t, httplib::DataSink& sink) {
      sink.write(text->data(), text->size());
      return false;
    });
    return httplib::Server::HandlerResponse::Handled;
  });

  http_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    bool in_path = false;
    const auto path = guarded_path(req, token_, in_path);
    if (!path || !in_path) return send_reject(res, 404, "not found");
    json::Value body;
    try {
      body = json::parse(req.body);
    } catch (const json::JsonError& e) {
      return send_reject(res, 400, std::string("unreadable body: ") + e.what());
    }
    if (*path == "/invoke") {
      if (!body.is_object() || !body.contains("cmd") || !body["cmd"].is_string())
        return send_reject(res, 400, "the body needs a \"cmd\" string");
      const json::Value args = body.contains("args") ? body["args"] : json::Value::object();
      const shell::CommandReply reply = hooks_.invoke(body["cmd"].get<std::string>(), args);
      res.status = 200;
      res.set_content(std::string(reply.ok ? "{\"resolve\":" : "{\"reject\":") + reply.json_text() + "}", kJson);
      return;
    }
    if (*path == "/dialog") {
      std::optional<platform::DialogAnswer> answer;
      if (body.is_object() && body.contains("dialog")) answer = read_dialog_answer(body["dialog"]);
      if (!answer) return send_reject(res, 400, "the body must be {\"dialog\": [paths] or null}");
      hooks_.answer_dialog(std::move(*answer));
      return send_json(res, 200, json::Ordered::object());
    }
    if (*path == "/deep-link") {
      if (!body.is_object() || !body.contains("url") || !body["url"].is_string())
        return send_reject(res, 400, "the body must be {\"url\": text}");
      hooks_.deep_link(body["url"].get<std::string>());
      return send_json(res, 200, json::Ordered::object());
    }
    send_reject(res, 404, "not found");
  });

  http_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    bool in_path = false;
    const auto path = guarded_path(req, token_, in_path);
    if (!path) return send_reject(res, 404, "not found");
    if (in_path)
      res.set_header("Set-Cookie", std::string(kCookie) + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");
    if (!in_path && (*path == "/events" || *path == "/file")) return send_reject(res, 404, "not found");
    if (*path == "/events") {
      auto place = StreamPlace::take(streams_);
      if (!place) return send_reject(res, 503, "too many event streams");
      auto stream = std::make_shared<Stream>(Stream{hub_, hub_.start(), std::move(place)});
      res.set_header("Cache-Control", "no-store");
      res.set_chunked_content_provider(
          "text/event-stream", [stream](std::size_t, httplib::DataSink& sink) { return stream->next_chunk(sink); });
      return;
    }
    if (*path == "/file") {
      // A local file the page may load: the cache folder and what commands allowed.
      auto file = req.has_param("path") ? platform::read_allowed(assets_, req.get_param_value("path")) : std::nullopt;
      if (!file) return send_reject(res, 404, "not found");
      return res.set_content(file->bytes, file->content_type.c_str());
    }
    const shell::assets::Response page = shell::assets::serve(*path);
    res.status = page.status;
    res.set_content(page.body, page.content_type.c_str());
    if (!page.content_security_policy.empty())
      res.set_header("Content-Security-Policy", harness_policy(page.content_security_policy));
  });
}

Server::~Server() { stop(); }

std::string Server::start(int port) {
  const int bound =
      port == 0 ? http_->bind_to_any_port("127.0.0.1") : (http_->bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
  port_ = bound;
  // httplib listens with a backlog of 5, so a burst of new connections (a page opening, or
  // whatever else on the machine connects) would wait for SYN retransmits; Linux takes a second
  // listen() as the new backlog.
  if (listen_fd_ >= 0) ::listen(listen_fd_, SOMAXCONN);
  thread_ = std::thread([this] { http_->listen_after_bind(); });
  return "http://127.0.0.1:" + std::to_string(bound) + "/" + token_ + "/";
}

void Server::stop() {
  hub_.close();
  if (http_) http_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace halvesta::headless

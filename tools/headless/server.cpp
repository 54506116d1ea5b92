#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include "base/digest.h"
#include "base/uuid.h"
#include "page_copy.h"
#include "protocol.h"
#include "shell/assets.h"
#include "shell/folder_listing.h"
#include "spool.h"

namespace halvesta::headless {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kKeptLines = 1000;
// Connections held at once (waiting ones cost a descriptor, no thread); past it, the next closes
// the one that has waited longest, or is accepted when one ends. Event streams are counted apart and refused past their own cap, so
// they can never fill every place.
constexpr std::size_t kMaxConnections = 1024;
constexpr std::size_t kMaxStreams = 256;
constexpr const char* kJson = "application/json; charset=utf-8";
// The address answered without the token: a page proves that what answers its port is a core
// that holds its page key, and learns that core's token, before it sends a token there again
// (README.md).
constexpr std::string_view kAlive = "/alive";
constexpr std::size_t kMinChallenge = 32, kMaxChallenge = 128;

void send_json(http::Response& res, int status, const json::Ordered& body) { res.set_text(status, json::write(body), kJson); }

void send_reject(http::Response& res, int status, const std::string& text) {
  json::Ordered body = json::Ordered::object();
  body["reject"] = text;
  send_json(res, status, body);
}

bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The path inside the guarded address, or nothing for a request that does not carry the token.
std::optional<std::string> guarded_path(const std::string& path, const std::string& token) {
  const std::string_view p = path;
  if (p.size() < 1 + token.size() || p[0] != '/' || !same_text(p.substr(1, token.size()), token)) return std::nullopt;
  const std::string_view rest = p.substr(1 + token.size());
  if (rest.empty()) return std::string("/");
  if (rest[0] != '/') return std::nullopt;
  return std::string(rest);
}

bool is_challenge(std::string_view text) {
  return text.size() >= kMinChallenge && text.size() <= kMaxChallenge &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The bytes that lower-case hex digits spell (a token's 64 digits: 32 bytes).
std::string bytes_of_hex(std::string_view hex) {
  const auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(digit(hex[2 * i]) * 16 + digit(hex[2 * i + 1]));
  return out;
}

// HMAC-SHA256 of `text` under `key`, as bytes.
std::string mac(const std::string& key, std::string_view text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), out, &size);
  return std::string(reinterpret_cast<const char*>(out), size);
}

// The answer to a page's challenge: an HMAC under the page key of the challenge, of the origin the
// request was sent to and of this start, which only a core holding that key can give, and this
// start's token masked by a second such HMAC, which only a page holding the key can take off.
// Neither gives the key away, the mask of one start is no mask of another's, and an answer passed
// on from another port names that port's origin, which the page at this one refuses. The proof
// also names `home`, the origin of the address this start printed, where a page that must start
// afresh goes (never to an earlier start's host with the new token).
json::Ordered alive_answer(const std::string& key, const std::string& start, const std::string& token,
                           const std::string& origin, const std::string& home, std::string_view challenge) {
  const std::string bound = origin + " " + start + " " + std::string(challenge);
  std::string masked = bytes_of_hex(token);
  const std::string mask = mac(key, "token " + bound);
  for (std::size_t i = 0; i < masked.size() && i < mask.size(); ++i) masked[i] = static_cast<char>(masked[i] ^ mask[i]);
  json::Ordered body = json::Ordered::object();
  body["home"] = home;
  body["proof"] = base::hex_lower(mac(key, "alive " + bound + " " + home));
  body["start"] = start;
  body["token"] = base::hex_lower(masked);
  return body;
}

// The page's policy, also allowing the page to call back to this server, and never framed by
// another page.
std::string harness_policy(std::string policy) {
  const std::string directive = "connect-src";
  if (auto at = policy.find(directive); at != std::string::npos)
    policy.insert(at + directive.size(), " 'self'");
  else
    policy += (policy.empty() ? "" : "; ") + std::string("connect-src 'self'");
  return policy + "; frame-ancestors 'none'";
}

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

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The origin a request was sent to, as the browser names it: `http://` and its Host, which
// `refusal` holds to a name of this server (lower-case, as a browser writes it).
std::string origin_of(const http::Request& req) {
  std::string host = req.header_or_empty("Host");
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "http://" + host;
}

// Only the address a connection reached is its Host: another name that resolves to a loopback
// address (DNS rebinding) would make this server that name's origin, and a request sent to one of
// this start's hosts naming another (a relay's) would make its answers that other origin's. A POST
// from another page is refused. (The body's framing and size are the connection loop's to refuse.)
std::optional<std::string> refusal(const http::Request& req) {
  const std::string host = req.header_or_empty("Host");
  if (req.header_count("Host") != 1 || req.local.empty() || host != req.local) return "forbidden host";
  if (req.method == "POST")
    for (const auto& [name, value] : req.headers)
      if (iequals(name, "Origin") && value != "http://" + host) return "forbidden origin";
  return std::nullopt;
}

// {"path"?: text|null, "offset"?: n, "hidden"?: bool, "extensions"?: [text]}.
std::optional<shell::ListingQuery> listing_query(const json::Value& body) {
  if (!body.is_object()) return std::nullopt;
  shell::ListingQuery query;
  try {
    for (const auto& [key, value] : body.items()) {
      if (key == "path") {
        if (!value.is_null()) query.path = json::get_string(value);
      } else if (key == "offset") {
        query.offset = json::get_uint64(value);
      } else if (key == "hidden") {
        query.hidden = json::get_bool(value);
      } else if (key == "extensions") {
        query.extensions = json::get_strings(value);
      } else {
        return std::nullopt;
      }
    }
  } catch (const json::JsonError&) {
    return std::nullopt;
  }
  return query;
}

}  // namespace

void EventHub::publish(const std::string& line) {
  std::function<void()> watcher;
  {
    std::lock_guard lock(mu_);
    lines_.push_back(line);
    while (lines_.size() > kKeptLines) {
      lines_.pop_front();
      ++first_;
    }
    watcher = watcher_;
  }
  cv_.notify_all();
  if (watcher) watcher();
}

void EventHub::set_watcher(std::function<void()> watcher) {
  std::lock_guard lock(mu_);
  watcher_ = std::move(watcher);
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
  std::function<void()> watcher;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    watcher = watcher_;
  }
  cv_.notify_all();
  if (watcher) watcher();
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

Server::Server(ServerHooks hooks, EventHub& hub, const platform::AssetScope& assets, std::chrono::milliseconds idle)
    : hooks_(std::move(hooks)), hub_(hub), assets_(assets) {
  RequestHandler handler;
  handler.refuse = [this](const http::Request& req) -> std::optional<http::Response> {
    if (const std::optional<std::string> refused = refusal(req)) {
      http::Response res;
      send_reject(res, 403, *refused);
      return res;
    }
    if (!guarded_path(req.path, token_)) return unguarded(req);
    // An earlier start's host, which another user may have held while no start served it, answers
    // the proof alone: a page left open there goes to this start's own origin, and nothing of this
    // start (no page, asset, command, key, copy, stream or file) is that origin's.
    if (earlier_host(req.local)) {
      http::Response res;
      send_reject(res, 404, "not found");
      return res;
    }
    return std::nullopt;
  };
  handler.answer = [this](http::Request& req) { return answer(req); };
  StreamFeed feed;
  feed.start = [this] { return hub_.start(); };
  feed.take = [this](std::uint64_t& next) { return hub_.take(next, 0ms); };
  feed.closed = [this] { return hub_.closed(); };
  LoopLimits limits;
  limits.max_connections = kMaxConnections;
  limits.idle = idle;
  loop_ = std::make_unique<ConnectionLoop>(std::move(handler), std::move(feed), limits);
}

// Everything a request without the token gets, decided from its head alone: the answer to a
// challenge, else 404.
http::Response Server::unguarded(const http::Request& req) const {
  http::Response res;
  const std::optional<std::string> challenge = req.param("challenge");
  if (req.method == "GET" && req.path == kAlive && req.params.size() == 1 && challenge && is_challenge(*challenge)) {
    send_json(res, 200, alive_answer(key_, start_, token_, origin_of(req), "http://" + hosts_.front() + ":" + std::to_string(port_), *challenge));
  } else {
    send_reject(res, 404, "not found");
  }
  return res;
}

Answer Server::answer(http::Request& req) {
  Answer out;
  http::Response& res = out.response;
  const auto path = guarded_path(req.path, token_);  // refused before its body without
  if (req.method == "POST") {
    if (!path) {
      send_reject(res, 404, "not found");
      return out;
    }
    json::Value body;
    try {
      body = json::parse(req.body);
    } catch (const json::JsonError& e) {
      send_reject(res, 400, std::string("unreadable body: ") + e.what());
      return out;
    }
    if (*path == "/invoke") {
      if (!body.is_object() || !body.contains("cmd") || !body["cmd"].is_string()) {
        send_reject(res, 400, "the body needs a \"cmd\" string");
        return out;
      }
      const json::Value args = body.contains("args") ? body["args"] : json::Value::object();
      // A streamed reply is spooled first: its failure is still this call's rejection.
      shell::CommandReply reply = spooled_reply(hooks_.invoke(body["cmd"].get<std::string>(), args));
      // {"resolve": text} in pieces around the reply's own pieces, which are held, not copied.
      res.status = 200;
      res.content_type = kJson;
      res.body.append(std::string(reply.ok ? "{\"resolve\":" : "{\"reject\":"));
      res.body.append(reply_json(reply));
      res.body.append(std::string("}"));
      return out;
    }
    if (*path == "/dialog") {
      std::optional<platform::DialogAnswer> answer;
      if (body.is_object() && body.contains("dialog")) answer = read_dialog_answer(body["dialog"]);
      std::optional<std::uint64_t> number;
      try {
        if (answer && body.contains("id")) number = json::get_uint64(body["id"]);
      } catch (const json::JsonError&) {
        answer.reset();
      }
      if (!answer) {
        send_reject(res, 400, "the body must be {\"dialog\": [paths] or null, \"id\"?: number}");
        return out;
      }
      if (!number) {
        hooks_.answer_dialog(std::move(*answer));
        send_json(res, 200, json::Ordered::object());
        return out;
      }
      // The page's chooser: its items become what the system chooser returns, then the command
      // checks them as it checks any answer.
      if (*answer)
        for (std::string& item : **answer) item = shell::canonical_choice(item);
      if (!hooks_.answer_open_dialog(*number, std::move(*answer))) {
        send_reject(res, 409, "this dialog is no longer open");
        return out;
      }
      send_json(res, 200, json::Ordered::object());
      return out;
    }
    if (*path == "/folder") {
      const std::optional<shell::ListingQuery> query = listing_query(body);
      if (!query) {
        send_reject(res, 400, "the body must be {\"path\", \"offset\", \"hidden\", \"extensions\"}");
        return out;
      }
      json::Ordered reply = json::Ordered::object();
      try {
        reply["resolve"] = shell::to_json(shell::list_folder(*query));
      } catch (const AppError& e) {
        reply["reject"] = json::Ordered(e.to_json());
      }
      send_json(res, 200, reply);
      return out;
    }
    if (*path == "/kept") {
      if (const std::optional<std::string> refused = hooks_.keep_page_copy(body)) {
        // 400 for a body the copy will never take; an older send, or a disk that could not take it, not
        send_reject(res, *refused == kOlderSend ? 409 : refused->starts_with(kCannotKeep) ? 503 : 400, *refused);
        return out;
      }
      send_json(res, 200, json::Ordered::object());
      return out;
    }
    if (*path == "/deep-link") {
      if (!body.is_object() || !body.contains("url") || !body["url"].is_string()) {
        send_reject(res, 400, "the body must be {\"url\": text}");
        return out;
      }
      hooks_.deep_link(body["url"].get<std::string>());
      send_json(res, 200, json::Ordered::object());
      return out;
    }
    send_reject(res, 404, "not found");
    return out;
  }
  if (req.method != "GET") {
    send_reject(res, 405, "method not allowed");
    return out;
  }
  if (!path) {
    send_reject(res, 404, "not found");
    return out;
  }
  if (*path == "/session") {
    // The page key, kept by the page in its memory only: with it the page finds this data folder's
    // next start at this port (whose token is another).
    json::Ordered reply = json::Ordered::object();
    reply["key"] = key_;
    send_json(res, 200, reply);
    return out;
  }
  if (*path == "/kept") {
    // What pages under this page key kept in the browser's storage, for a page at an origin whose
    // storage lacks it (each start serves at an origin of its own).
    std::optional<std::pair<std::string, std::uint64_t>> after;
    const std::optional<std::string> page = req.param("page"), order = req.param("order");
    if (page && order && !page->empty() && page->size() <= 64 && !order->empty() && order->size() <= 15 &&
        std::all_of(order->begin(), order->end(), [](char c) { return c >= '0' && c <= '9'; }))
      after.emplace(*page, std::stoull(*order));
    send_json(res, 200, hooks_.page_copy(after, req.param("tab")));
    return out;
  }
  if (*path == "/dialogs") {
    json::Ordered reply = json::Ordered::object();
    reply["resolve"] = hooks_.open_dialogs();
    send_json(res, 200, reply);
    return out;
  }
  if (*path == "/events") {
    auto place = StreamPlace::take(streams_);
    if (!place) {
      send_reject(res, 503, "too many event streams");
      return out;
    }
    out.stream = std::move(place);
    return out;
  }
  if (*path == "/file") {
    // A local file the page may load: the cache folder and what commands allowed.
    const std::optional<std::string> asked = req.param("path");
    auto file = asked ? platform::open_allowed(assets_, *asked) : std::nullopt;
    if (!file) {
      send_reject(res, 404, "not found");
      return out;
    }
    // Sent from its descriptor as it is read: a file of any size costs no more memory than a small one.
    res.status = 200;
    res.content_type = std::move(file->content_type);
    res.file = std::make_shared<http::FileBody>(http::FileBody{std::move(file->fd), file->size});
    return out;
  }
  shell::assets::Response page = shell::assets::serve(*path);
  res.set_text(page.status, std::move(page.body), page.content_type);
  if (!page.content_security_policy.empty())
    res.headers.emplace_back("Content-Security-Policy", harness_policy(page.content_security_policy));
  return out;
}

bool Server::earlier_host(const std::string& local) const {
  return !hosts_.empty() && local.substr(0, local.rfind(':')) != hosts_.front();
}

Server::~Server() { stop(); }

std::string new_loopback_host() {
  for (;;) {
    unsigned char bytes[3];
    base::random_bytes(bytes, sizeof bytes);
    // Neither the network's nor the broadcast's last number, and never the machine's usual 127.0.0.1.
    if (bytes[2] == 0 || bytes[2] == 255 || (bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 1)) continue;
    return "127." + std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]);
  }
}

namespace {

// A socket listening on `host`:`port` (0: a free port), or -1.
int listening_on(const std::string& host, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 || (ntohl(addr.sin_addr.s_addr) >> 24) != 127) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // SO_REUSEADDR alone: SO_REUSEPORT would also let another process of the user bind the same
  // port and take a share of the connections.
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // A wide backlog, so a burst of new connections (a page opening, or whatever else on the
  // machine connects) does not wait for SYN retransmits.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string Server::start(int port, std::vector<std::string> hosts, std::string token, std::string key) {
  if (hosts.empty()) throw std::runtime_error("no host to listen on");
  const int home = listening_on(hosts.front(), port);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (home < 0 || ::getsockname(home, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (home >= 0) ::close(home);
    throw std::runtime_error("cannot listen on " + hosts.front() + ":" + std::to_string(port));
  }
  token_ = std::move(token);
  key_ = std::move(key);
  if (start_.empty()) start_ = new_token().substr(0, 32);
  port_ = ntohs(addr.sin_port);
  // The earlier starts' hosts, for the pages left open there; one that another holds now is not
  // served (its Host is then refused: nothing this start answers is that origin's).
  std::vector<int> fds{home};
  hosts_ = {hosts.front()};
  for (std::size_t i = 1; i < hosts.size(); ++i) {
    if (std::find(hosts_.begin(), hosts_.end(), hosts[i]) != hosts_.end()) continue;
    if (const int fd = listening_on(hosts[i], port_); fd >= 0) {
      fds.push_back(fd);
      hosts_.push_back(hosts[i]);
    }
  }
  hub_.set_watcher([this] { loop_->wake(); });
  loop_->start(std::move(fds));
  return "http://" + hosts_.front() + ":" + std::to_string(port_) + "/" + token_ + "/";
}

void Server::stop() {
  hub_.close();
  if (loop_) loop_->stop();
  hub_.set_watcher(nullptr);
}

}  // namespace halvesta::headless

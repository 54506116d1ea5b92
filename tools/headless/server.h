#pragma once
// The HTTP mode of the harness: the embedded interface and the command table on 127.0.0.1 only,
// guarded by a random token. See README.md for the protocol.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "connection_loop.h"
#include "platform/asset_scope.h"
#include "platform/dialogs.h"
#include "shell/commands.h"

namespace halvesta::headless {

// The lines of the event stream, kept for the clients that are connected.
class EventHub {
 public:
  void publish(const std::string& line);
  // The line after `next`, waiting at most `wait`; nothing on time-out or once closed.
  // `next` starts at `start()`, so a client sees the lines published after it connected.
  std::optional<std::string> take(std::uint64_t& next, std::chrono::milliseconds wait);
  std::uint64_t start();
  void close();
  bool closed();
  // Called after each line published and once closed (the server wakes its streams).
  void set_watcher(std::function<void()> watcher);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  std::uint64_t first_ = 0;  // sequence number of lines_.front()
  bool closed_ = false;
  std::function<void()> watcher_;
};

struct ServerHooks {
  // Runs one command and waits for its reply.
  std::function<shell::CommandReply(const std::string& cmd, const json::Value& args)> invoke;
  std::function<void(platform::DialogAnswer)> answer_dialog;
  // The page's answer to the dialog of that number; false when that one is no longer waiting.
  std::function<bool(std::uint64_t number, platform::DialogAnswer)> answer_open_dialog;
  // The dialogs waiting now: an array of their dialogOpened objects.
  std::function<json::Ordered()> open_dialogs;
  // A link to the application's URL scheme, as a second launch forwards it.
  std::function<void(const std::string& url)> deep_link;
  // The copy of the page's kept entries (page_copy.h): its answer, and a change to take (the
  // reason when it is refused).
  // With the page's name and a send's place (`GET /TOKEN/kept?page=P&order=N`): once it was taken;
  // with its tab (`&tab=T`), the entries of tabs gone become that tab's.
  std::function<json::Ordered(const std::optional<std::pair<std::string, std::uint64_t>>& after,
                              const std::optional<std::string>& tab)>
      page_copy;
  std::function<std::optional<std::string>(const json::Value& body)> keep_page_copy;
};

// A new random token (or page key): 64 lower-case hexadecimal digits.
std::string new_token();

// A loopback address of its own for a start, "127.a.b.c" chosen at random (never 127.0.0.1): its
// origin is new, so nothing another user of the machine registered for an origin before the
// start began (a service worker, kept storage) answers a navigation to its address.
std::string new_loopback_host();

class Server {
 public:
  // A waiting connection is closed once it has been silent for `idle` (see LoopLimits).
  Server(ServerHooks hooks, EventHub& hub, const platform::AssetScope& assets,
         std::chrono::milliseconds idle = LoopLimits{}.idle);
  ~Server();
  // Listens on `hosts`' first (a loopback address) at `port` (0: a free port) and on those of the
  // others it can bind at the same port, and serves in the background behind `token`, with `key`
  // as the page key (both as `new_token` makes them); a request is answered only at the host its
  // connection reached. Returns the address with the token at the first host, e.g.
  // "http://127.8.61.20:41234/3f…/". Throws std::runtime_error when it cannot listen on the first
  // (and may then be started again).
  std::string start(int port, std::vector<std::string> hosts, std::string token, std::string key);
  void stop();
  int port() const { return port_; }
  // The hosts served, the printed address's first.
  const std::vector<std::string>& hosts() const { return hosts_; }

 private:
  Answer answer(http::Request& req);
  http::Response unguarded(const http::Request& req) const;
  // Whether the address a connection reached is an earlier start's host (not this start's own).
  bool earlier_host(const std::string& local) const;

  ServerHooks hooks_;
  EventHub& hub_;
  const platform::AssetScope& assets_;
  std::string token_;
  std::string key_;
  std::string start_;   // this start's own random name, in the answers to challenges
  int port_ = 0;  // the port listened on, once started
  std::vector<std::string> hosts_;
  std::atomic<std::size_t> streams_{0};
  std::unique_ptr<ConnectionLoop> loop_;
};

}  // namespace halvesta::headless

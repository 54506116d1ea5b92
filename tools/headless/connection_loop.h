#pragma once
// The loopback server's connections. One thread holds every connection that waits (an idle
// keep-alive connection, a new one whose request head has not all arrived, an event stream) in
// one epoll set: nothing runs or polls for a waiting connection. The loop gathers a request's head
// as its bytes arrive; a head not whole within the idle time-out closes the connection, and when
// every place is taken the connection that has waited longest is closed to make room, so slow or
// silent clients hold no thread and keep no request waiting. A whole head is checked in the loop
// itself: one the handler refuses (no token, another host, a body it will not take) is answered at
// once and closed with its body unread, so such requests never hold a thread or memory. A request
// the handler takes whose body is too large is answered by a worker, which then reads the body
// away (keeping none of it) so that the client reads the answer rather than a reset. Only a
// connection that has sent a head the handler accepts is trusted; those that have begun a head
// without it are held in a smaller number of places of their own, so a flood of them cannot keep
// a trusted client out. Heads are looked at once per byte received, however they are cut up.
// An accepted head goes to a worker thread (reused, started only when none is free, ended after
// a short idle time) that reads the body within a total deadline, answers and gives the
// connection back to the loop; event streams are written by the loop.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http_wire.h"

namespace halvesta::headless {

// An answer, or (with `stream` set) the start of an event stream on that connection, which holds
// `stream` for as long as it stays open.
struct Answer {
  http::Response response;
  std::shared_ptr<void> stream;
};

struct RequestHandler {
  // Asked once the head is read and before any of the body (on the loop thread, so it must not
  // wait): an answer here is sent at once and the connection closed with the body unread.
  std::function<std::optional<http::Response>(const http::Request&)> refuse;
  // The answer to a whole request (on a worker thread; it may wait).
  std::function<Answer(http::Request&)> answer;
};

// The lines event streams carry; each stream sends the lines from its start on.
struct StreamFeed {
  std::function<std::uint64_t()> start;
  // The line at `next` (moving it on), without waiting; nothing when there is none yet.
  std::function<std::optional<std::string>(std::uint64_t& next)> take;
  // Once true, every stream ends with its last chunk.
  std::function<bool()> closed;
};

// Where the loop reads the time its time-outs count in (the steady clock, or a test's own).
using LoopClock = std::function<std::chrono::steady_clock::time_point()>;

struct LoopLimits {
  // Past it, the next closes the connection waiting longest, or (none waiting) is accepted when
  // one ends.
  std::size_t max_connections = 1024;
  // Connections that have begun a head (sent some of it, not all) and have not yet sent one the
  // handler accepts; past it, the one of them that has waited longest is closed. One that has sent
  // nothing yet holds no such place: a client sends its head in one piece, so it is never shed
  // for the strangers that came before it.
  std::size_t max_untrusted = 64;
  std::size_t max_body = 64u << 20;    // a longer Content-Length is refused (413), its body dropped
  // A waiting connection whose next request head is not whole this long after it started waiting
  // (accepted, or answered last) is closed.
  std::chrono::milliseconds idle{5000};
  std::chrono::milliseconds io{5000};    // each read or write of a request or answer
  std::chrono::milliseconds body{30000};  // the whole body of a request
  std::chrono::milliseconds ping{1000};  // a stream silent this long gets an "alive" event
  std::chrono::milliseconds worker_idle{2000};  // a worker with nothing to do this long ends
};

class ConnectionLoop {
 public:
  ConnectionLoop(RequestHandler handler, StreamFeed feed, LoopLimits limits = {},
                 LoopClock clock = std::chrono::steady_clock::now);
  ~ConnectionLoop();
  ConnectionLoop(const ConnectionLoop&) = delete;
  ConnectionLoop& operator=(const ConnectionLoop&) = delete;

  // Serves the connections of listening sockets (owned from here on) on a thread of its own; each
  // request names the local address its connection reached (`http::Request::local`).
  void start(std::vector<int> listen_fds);
  void start(int listen_fd) { start(std::vector<int>{listen_fd}); }
  // New stream lines (or the feed's end): safe from any thread.
  void wake();
  // Stops accepting, closes waiting connections, ends streams, and waits for the requests being
  // read or answered.
  void stop();
  // Bytes of request heads looked at so far by the loop (each received byte once).
  std::uint64_t scanned_bytes() const { return scanned_.load(std::memory_order_relaxed); }
  // Returns once the loop has gone round after the call: what it does at the clock's time then
  // (time-outs, accepting, connections given back) is done. A clock of a test's own moves only when
  // told, so the test steps it and then settles the loop.
  void settle();
  // As the loop saw them at the end of its last round: connections open, and those of them
  // waiting (not being answered, not streams).
  std::size_t open_connections() const { return open_.load(); }
  std::size_t waiting_connections() const { return waiting_.load(); }

 private:
  struct Conn;
  enum class Back { Wait, Close, Stream };
  // Which waiting connection may be closed for room: one holding a place of a head begun without
  // the token, any that has sent no head with it, or any.
  enum class Shed { Placed, Untrusted, Any };

  void run();
  void accept_all(int listen_fd);
  void listen_for(std::uint32_t events);
  void receive(Conn& c);
  bool answered_early(Conn& c);
  void discard_body(Conn& c, std::chrono::steady_clock::time_point deadline);
  bool shed_oldest_waiting(Shed which);
  void arm_waiting(Conn& c);
  void close_conn(int fd);
  void take_back();
  void feed_streams();
  void flush(Conn& c);
  void tend_streams(std::chrono::steady_clock::time_point now);
  void end_all();
  int next_timeout(std::chrono::steady_clock::time_point now) const;

  void dispatch(Conn* c);
  void work();
  Back serve(Conn& c);
  bool read_more(Conn& c, std::chrono::steady_clock::time_point deadline);
  bool write_all(int fd, const std::vector<std::string_view>& pieces);
  bool answer(Conn& c, const http::Response& r, bool keep_alive);
  bool send_file(int fd, const http::FileBody& file);

  RequestHandler handler_;
  StreamFeed feed_;
  LoopLimits limits_;
  LoopClock clock_;

  int epoll_ = -1;
  int wake_ = -1;
  std::vector<int> listen_;
  bool accepting_ = true;
  std::chrono::steady_clock::time_point accept_again_{};  // after running out of descriptors
  std::thread loop_;

  // The loop thread's own.
  std::unordered_map<int, std::unique_ptr<Conn>> conns_;
  std::vector<int> streams_;
  struct Timer {
    std::chrono::steady_clock::time_point at;
    int fd;
    std::uint64_t serial;
  };
  std::deque<Timer> timers_;  // waiting connections' time-outs, in time order
  std::uint64_t serial_ = 0;
  std::size_t busy_ = 0;
  std::size_t untrusted_ = 0;  // connections holding a place (`placed`)
  std::atomic<std::uint64_t> scanned_{0};
  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> waiting_{0};

  // The rounds the loop has gone, for settle().
  std::mutex round_mu_;
  std::condition_variable round_cv_;
  std::uint64_t rounds_ = 0;

  // Workers give connections back here.
  std::mutex back_mu_;
  std::vector<std::pair<Conn*, Back>> back_;
  bool stopping_ = false;

  // The worker pool.
  std::mutex pool_mu_;
  std::condition_variable pool_cv_;
  std::deque<Conn*> jobs_;
  std::size_t free_workers_ = 0;
  std::size_t live_workers_ = 0;  // detached; stop() waits until none is left
  std::condition_variable workers_gone_;
  bool pool_closed_ = false;
};

}  // namespace halvesta::headless

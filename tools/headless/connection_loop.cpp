#include "connection_loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <charconv>
#include <stdexcept>

namespace halvesta::headless {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct ConnectionLoop::Conn {
  int fd = -1;
  std::string local;  // the address and port it reached, "127.a.b.c:PORT"
  enum class State { Waiting, Busy, Stream } state = State::Waiting;
  std::uint64_t serial = 0;  // changes whenever it starts waiting, so older time-outs are void
  bool trusted = false;      // it sent a head the handler accepted
  bool placed = false;       // it holds one of the places of heads begun without the token
  std::string in;            // bytes received and not yet used (the start of the next request)
  http::HeadScan scan;       // how far the head at the start of `in` has been looked at
  // An event stream's.
  std::shared_ptr<void> place;
  std::uint64_t next = 0;
  std::string out;
  std::size_t sent = 0;
  bool want_out = false;
  Clock::time_point last_write{};
  Clock::time_point blocked_since{};
};

namespace {

constexpr std::size_t kReadBlock = 64 * 1024;
// What a stream carries after a second without lines: the page knows from it that its core still
// answers, on the connection it already has (no new connection, no place among strangers').
constexpr std::string_view kAliveBeat = "event: alive\ndata: 1\n\n";
constexpr std::size_t kFileBlock = 256 * 1024;  // a file answer is read and sent this much at a time

int ms_until(Clock::time_point at, Clock::time_point now) {
  if (at <= now) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(at - now).count());
}

// Waits (bounded) until the descriptor can be read or written.
bool wait_for(int fd, short events, std::chrono::milliseconds bound) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, static_cast<int>(bound.count()));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

http::Response plain(int status, std::string_view text) {
  http::Response r;
  std::string body = "{\"reject\":\"";
  body += text;
  body += "\"}";
  r.set_text(status, std::move(body), "application/json; charset=utf-8");
  r.close = true;
  return r;
}

// The body's framing, checked before any of it is read: a length, or a refusal.
std::optional<http::Response> framing(const http::Request& req, std::size_t max_body, std::size_t& length) {
  length = 0;
  if (req.header("Transfer-Encoding")) return plain(411, "a body needs a Content-Length");
  const std::size_t count = req.header_count("Content-Length");
  if (count == 0) return std::nullopt;
  const std::string text = req.header_or_empty("Content-Length");
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (count != 1 || text.empty() || ec == std::errc::invalid_argument || end != text.data() + text.size())
    return plain(400, "unreadable Content-Length");
  if (ec == std::errc::result_out_of_range || length > max_body) return plain(413, "body too large");
  return std::nullopt;
}

}  // namespace

ConnectionLoop::ConnectionLoop(RequestHandler handler, StreamFeed feed, LoopLimits limits, LoopClock clock)
    : handler_(std::move(handler)), feed_(std::move(feed)), limits_(limits), clock_(std::move(clock)) {}

ConnectionLoop::~ConnectionLoop() {
  stop();
  // Closed only here: a late wake() from another thread must still find the descriptor.
  if (epoll_ >= 0) ::close(epoll_);
  if (wake_ >= 0) ::close(wake_);
}

void ConnectionLoop::start(std::vector<int> listen_fds) {
  listen_ = std::move(listen_fds);
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_ < 0 || wake_ < 0) throw std::runtime_error("cannot set up the connection loop");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
  for (const int fd : listen_) {
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    ev.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
  }
  loop_ = std::thread([this] { run(); });
}

void ConnectionLoop::listen_for(std::uint32_t events) {
  for (const int fd : listen_) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
  }
}

void ConnectionLoop::wake() {
  if (wake_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
}

void ConnectionLoop::stop() {
  if (!loop_.joinable()) return;
  {
    std::lock_guard lock(back_mu_);
    stopping_ = true;
  }
  wake();
  loop_.join();
  {
    std::lock_guard lock(pool_mu_);
    pool_closed_ = true;
  }
  pool_cv_.notify_all();
  std::unique_lock lock(pool_mu_);
  workers_gone_.wait(lock, [&] { return live_workers_ == 0; });
}

// ---- the loop thread -------------------------------------------------------------------------

void ConnectionLoop::run() {
  epoll_event events[256];
  for (;;) {
    const int n = ::epoll_wait(epoll_, events, 256, next_timeout(clock_()));
    if (n < 0 && errno != EINTR) break;
    bool woken = false;
    for (int i = 0; i < std::max(n, 0); ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t r = ::read(wake_, &count, sizeof count);
        woken = true;
        continue;
      }
      if (std::find(listen_.begin(), listen_.end(), fd) != listen_.end()) {
        accept_all(fd);
        continue;
      }
      auto it = conns_.find(fd);
      if (it == conns_.end()) continue;
      Conn& c = *it->second;
      if (c.state == Conn::State::Waiting) {
        // Its request's bytes (or its end) arrived: the loop gathers the head, and a worker reads
        // the body and answers it once the head is whole.
        receive(c);
      } else if (c.state == Conn::State::Stream) {
        if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
          // A stream's peer sends nothing that matters; reading tells when it went away.
          char sink[4096];
          ssize_t got = 0;
          while ((got = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT)) > 0) {
          }
          if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ||
              (events[i].events & (EPOLLHUP | EPOLLERR))) {
            close_conn(fd);
            continue;
          }
        }
        if (events[i].events & EPOLLOUT) {
          flush(c);
          auto again = conns_.find(fd);
          if (again != conns_.end() && again->second->out.empty()) woken = true;
        }
      }
    }
    take_back();
    bool stopping = false;
    {
      std::lock_guard lock(back_mu_);
      stopping = stopping_;
    }
    if (stopping) break;
    if (woken) feed_streams();
    const Clock::time_point now = clock_();
    while (!timers_.empty() && timers_.front().at <= now) {
      const Timer t = timers_.front();
      timers_.pop_front();
      auto it = conns_.find(t.fd);
      if (it != conns_.end() && it->second->state == Conn::State::Waiting && it->second->serial == t.serial)
        close_conn(t.fd);
    }
    tend_streams(now);
    if (!accepting_ && conns_.size() < limits_.max_connections && now >= accept_again_) {
      listen_for(EPOLLIN);
      accepting_ = true;
    }
    open_ = conns_.size();
    waiting_ = static_cast<std::size_t>(std::count_if(
        conns_.begin(), conns_.end(), [](const auto& c) { return c.second->state == Conn::State::Waiting; }));
    {
      std::lock_guard lock(round_mu_);
      ++rounds_;
    }
    round_cv_.notify_all();
  }
  end_all();
}

void ConnectionLoop::settle() {
  // Twice: the first round to end may have begun before the call, the one after it has not.
  for (int i = 0; i < 2; ++i) {
    std::unique_lock lock(round_mu_);
    const std::uint64_t seen = rounds_;
    wake();
    round_cv_.wait(lock, [&] { return rounds_ > seen; });
  }
}

int ConnectionLoop::next_timeout(Clock::time_point now) const {
  int ms = -1;
  const auto sooner = [&](int v) { ms = ms < 0 ? v : std::min(ms, v); };
  if (!timers_.empty()) sooner(ms_until(timers_.front().at, now));
  if (!streams_.empty()) sooner(250);  // beats and stalled writes are looked at four times a second
  // Out of descriptors: listening again shortly. (When full, a connection that ends resumes it.)
  if (!accepting_ && accept_again_ > now) sooner(ms_until(accept_again_, now));
  return ms;
}

void ConnectionLoop::receive(Conn& c) {
  char buf[kReadBlock];
  bool ended = false;
  while (c.in.size() <= http::kMaxHead) {
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      c.in.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    break;
  }
  // Only the bytes new since the last packet are looked at.
  const std::uint64_t looked = c.scan.looked;
  http::scan_head(c.in, c.scan);
  scanned_.fetch_add(c.scan.looked - looked, std::memory_order_relaxed);
  if (c.scan.state != http::HeadRead::State::Incomplete) {
    if (answered_early(c)) return;
    c.state = Conn::State::Busy;
    dispatch(&c);
    return;
  }
  if (ended) {
    close_conn(c.fd);
    return;
  }
  // Still in pieces: it waits for the rest under the time-out it started waiting with.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.fd = c.fd;
  ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
  // A head begun without the token yet takes a place; a connection that has sent nothing holds
  // none (a client's head comes in one piece, so it is never among those shed for room).
  if (!c.trusted && !c.placed && !c.in.empty()) {
    c.placed = true;
    ++untrusted_;
    const int fd = c.fd;
    while (untrusted_ > limits_.max_untrusted && shed_oldest_waiting(Shed::Placed)) {
      if (!conns_.contains(fd)) return;
    }
  }
}

// A head the handler refuses (or that does not read) is answered here, without a worker, and the
// connection closed with whatever of its body came along unread. True when it was.
bool ConnectionLoop::answered_early(Conn& c) {
  http::HeadRead head = http::read_head(c.in, c.scan);
  std::optional<http::Response> early;
  if (head.state == http::HeadRead::State::Bad) {
    early = plain(head.status, head.status == 431 ? "request head too large" : "unreadable request");
  } else {
    head.request.local = c.local;
    early = handler_.refuse(head.request);
    std::size_t length = 0;
    // A body too large for a request the handler takes is answered by a worker, which reads the
    // body away after the answer: closed with it unread, the client would see a reset, not the answer.
    if (!early && (early = framing(head.request, limits_.max_body, length)) && early->status == 413) early.reset();
  }
  if (!early) {
    c.trusted = true;
    if (c.placed) {
      c.placed = false;
      --untrusted_;
    }
    return false;
  }
  // One try without waiting: the answer is small, and a peer that does not read it loses it.
  const std::string text = http::head_text(*early, false);
  std::string bytes = text;
  early->body.each([&](std::string_view piece) { bytes.append(piece); });
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(c.fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close_conn(c.fd);
  return true;
}

bool ConnectionLoop::shed_oldest_waiting(Shed which) {
  // The time-outs are in the order the connections started waiting; stale ones go on the way.
  for (auto t = timers_.begin(); t != timers_.end();) {
    auto it = conns_.find(t->fd);
    if (it == conns_.end() || it->second->state != Conn::State::Waiting || it->second->serial != t->serial) {
      t = timers_.erase(t);
      continue;
    }
    if ((which == Shed::Placed && !it->second->placed) || (which == Shed::Untrusted && it->second->trusted)) {
      ++t;
      continue;
    }
    const int fd = t->fd;
    timers_.erase(t);
    close_conn(fd);
    return true;
  }
  return false;
}

namespace {

// The address and port a connection reached, as a Host header names it.
std::string local_address(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  char text[INET_ADDRSTRLEN] = {};
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET ||
      !::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text))
    return {};
  return std::string(text) + ":" + std::to_string(ntohs(addr.sin_port));
}

}  // namespace

void ConnectionLoop::accept_all(int listen_fd) {
  // Full of waiting connections, the one that has waited longest makes room for the new one; full
  // of requests being answered and streams, nothing is accepted until one ends.
  while (conns_.size() < limits_.max_connections || conns_.size() > busy_ + streams_.size()) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: try again shortly instead of spinning on the ready socket.
        accept_again_ = clock_() + 100ms;
        break;
      }
      return;  // EAGAIN: none left
    }
    // Room goes first at the cost of connections that have sent no head with the token.
    if (conns_.size() >= limits_.max_connections && !shed_oldest_waiting(Shed::Untrusted)) shed_oldest_waiting(Shed::Any);
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    c->local = local_address(fd);
    Conn& ref = *c;
    conns_[fd] = std::move(c);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    ref.serial = ++serial_;
    timers_.push_back({clock_() + limits_.idle, fd, ref.serial});
    // A client's head is usually here already: read now, it is trusted before others can shed it.
    receive(ref);
  }
  // Full (or out of descriptors): stop listening until a connection ends.
  listen_for(0);
  accepting_ = false;
}

void ConnectionLoop::arm_waiting(Conn& c) {
  c.state = Conn::State::Waiting;
  c.serial = ++serial_;
  timers_.push_back({clock_() + limits_.idle, c.fd, c.serial});
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.fd = c.fd;
  ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
}

void ConnectionLoop::close_conn(int fd) {
  auto it = conns_.find(fd);
  if (it == conns_.end()) return;
  if (it->second->state == Conn::State::Stream) streams_.erase(std::find(streams_.begin(), streams_.end(), fd));
  if (it->second->placed) --untrusted_;
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  ::close(fd);
  conns_.erase(it);  // a stream's place goes with it
}

void ConnectionLoop::take_back() {
  std::vector<std::pair<Conn*, Back>> back;
  {
    std::lock_guard lock(back_mu_);
    back.swap(back_);
  }
  for (auto [c, how] : back) {
    --busy_;
    if (how == Back::Close) {
      close_conn(c->fd);
    } else if (how == Back::Wait) {
      arm_waiting(*c);
    } else {
      c->state = Conn::State::Stream;
      c->last_write = clock_();
      streams_.push_back(c->fd);
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.fd = c->fd;
      ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c->fd, &ev);
      feed_streams();  // lines published while it was being opened
    }
  }
}

void ConnectionLoop::feed_streams() {
  const bool ended = feed_.closed();
  std::vector<int> gone;
  for (int fd : std::vector<int>(streams_)) {
    Conn& c = *conns_.at(fd);
    if (!c.out.empty()) continue;  // still writing; it takes the rest once written (a slow one skips lines)
    while (auto line = feed_.take(c.next)) c.out += http::chunk("data: " + *line + "\n\n");
    if (ended) c.out += http::kLastChunk;
    if (!c.out.empty()) flush(c);
    if (ended) close_conn(fd);
  }
}

void ConnectionLoop::flush(Conn& c) {
  while (c.sent < c.out.size()) {
    const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.sent += static_cast<std::size_t>(n);
      c.last_write = clock_();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!c.want_out) {
        c.want_out = true;
        c.blocked_since = clock_();
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLOUT;
        ev.data.fd = c.fd;
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
      }
      return;
    }
    close_conn(c.fd);
    return;
  }
  c.out.clear();
  c.sent = 0;
  if (c.want_out) {
    c.want_out = false;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = c.fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
  }
}

void ConnectionLoop::tend_streams(Clock::time_point now) {
  for (int fd : std::vector<int>(streams_)) {
    Conn& c = *conns_.at(fd);
    if (!c.out.empty()) {
      if (now - c.blocked_since >= limits_.io) close_conn(fd);  // a peer that stopped reading
    } else if (now - c.last_write >= limits_.ping) {
      c.out = http::chunk(kAliveBeat);
      flush(c);
    }
  }
}

void ConnectionLoop::end_all() {
  for (const int fd : listen_) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
  }
  listen_.clear();
  // Streams get their last chunk when the feed has ended; waiting connections are closed.
  for (int fd : std::vector<int>(streams_)) {
    Conn& c = *conns_.at(fd);
    if (c.out.empty() && feed_.closed()) {
      c.out = std::string(http::kLastChunk);
      flush(c);
    }
  }
  std::vector<int> open;
  for (const auto& [fd, c] : conns_)
    if (c->state != Conn::State::Busy) open.push_back(fd);
  for (int fd : open) close_conn(fd);
  // A request still being read ends now; one being answered is let finish.
  for (const auto& [fd, c] : conns_) ::shutdown(fd, SHUT_RD);
  while (busy_ > 0) {
    epoll_event ev[8];
    ::epoll_wait(epoll_, ev, 8, 100);
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t r = ::read(wake_, &count, sizeof count);
    std::vector<std::pair<Conn*, Back>> back;
    {
      std::lock_guard lock(back_mu_);
      back.swap(back_);
    }
    for (auto [c, how] : back) {
      --busy_;
      close_conn(c->fd);
    }
  }
}

// ---- workers ---------------------------------------------------------------------------------

void ConnectionLoop::dispatch(Conn* c) {
  ++busy_;
  std::lock_guard lock(pool_mu_);
  jobs_.push_back(c);
  // A new worker only when every one is busy; each busy connection has at most one.
  if (jobs_.size() > free_workers_) {
    ++live_workers_;
    std::thread([this] { work(); }).detach();
  }
  pool_cv_.notify_one();
}

void ConnectionLoop::work() {
  std::unique_lock lock(pool_mu_);
  for (;;) {
    ++free_workers_;
    pool_cv_.wait_for(lock, limits_.worker_idle, [&] { return pool_closed_ || !jobs_.empty(); });
    --free_workers_;
    if (jobs_.empty()) {
      // Closed, or idle for long enough: the thread ends (a burst of requests leaves none behind).
      if (--live_workers_ == 0) workers_gone_.notify_all();
      return;
    }
    Conn* c = jobs_.front();
    jobs_.pop_front();
    lock.unlock();
    Back how = Back::Close;
    try {
      how = serve(*c);
    } catch (const std::exception&) {
      how = Back::Close;
    }
    {
      std::lock_guard back(back_mu_);
      back_.emplace_back(c, how);
    }
    wake();
    lock.lock();
  }
}

bool ConnectionLoop::read_more(Conn& c, Clock::time_point deadline) {
  char buf[kReadBlock];
  for (;;) {
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      c.in.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_());
    if (left.count() <= 0 || !wait_for(c.fd, POLLIN, std::min(limits_.io, left))) return false;
  }
}

// The answer is whole at the client: what it still sends is read and dropped until it closes or
// `deadline` passes, so the close that follows resets nothing the client has yet to read.
void ConnectionLoop::discard_body(Conn& c, Clock::time_point deadline) {
  ::shutdown(c.fd, SHUT_WR);
  c.in.clear();
  while (read_more(c, deadline)) c.in.clear();
}

bool ConnectionLoop::write_all(int fd, const std::vector<std::string_view>& pieces) {
  std::vector<iovec> iov;
  iov.reserve(pieces.size());
  for (std::string_view p : pieces)
    if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
  std::size_t at = 0;
  while (at < iov.size()) {
    msghdr msg{};
    msg.msg_iov = &iov[at];
    msg.msg_iovlen = std::min<std::size_t>(iov.size() - at, IOV_MAX);
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd, POLLOUT, limits_.io)) continue;
      return false;
    }
    auto left = static_cast<std::size_t>(n);
    while (at < iov.size() && left >= iov[at].iov_len) left -= iov[at++].iov_len;
    if (at < iov.size()) {
      iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + left;
      iov[at].iov_len -= left;
    }
  }
  return true;
}

bool ConnectionLoop::answer(Conn& c, const http::Response& r, bool keep_alive) {
  const std::string head = http::head_text(r, keep_alive);
  if (r.body.streamed()) {
    // One chunk per piece as it is written (a whole history's events, a page at a time); a
    // failure part-way leaves the body unended and closes the connection.
    if (!write_all(c.fd, {head})) return false;
    struct Broken {};
    try {
      r.body.each([&](std::string_view piece) {
        if (!write_all(c.fd, {http::chunk_head(piece.size()), piece, "\r\n"})) throw Broken{};
      });
    } catch (...) {
      return false;
    }
    return write_all(c.fd, {http::kLastChunk});
  }
  std::vector<std::string_view> pieces{head};
  r.body.each([&](std::string_view piece) { pieces.push_back(piece); });
  if (!write_all(c.fd, pieces)) return false;
  return !r.file || send_file(c.fd, *r.file);
}

// The file's bytes from its descriptor to the connection a block at a time, so what it holds is
// never in memory here (read and sent, not sendfile(), which would raise SIGPIPE at a peer that went
// away). A file that ends before the length its head announced closes the connection.
bool ConnectionLoop::send_file(int fd, const http::FileBody& file) {
  std::string block(static_cast<std::size_t>(std::min<std::uint64_t>(kFileBlock, file.size)), '\0');
  std::uint64_t at = 0;
  while (at < file.size) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), file.size - at));
    const ssize_t n = ::pread(file.fd.get(), block.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (!write_all(fd, {std::string_view(block.data(), static_cast<std::size_t>(n))})) return false;
    at += static_cast<std::uint64_t>(n);
  }
  return true;
}

ConnectionLoop::Back ConnectionLoop::serve(Conn& c) {
  for (;;) {
    // The loop hands over a whole head; the rest of a pipelined one is the loop's to gather.
    http::scan_head(c.in, c.scan);
    http::HeadRead head = http::read_head(c.in, c.scan);
    if (head.state == http::HeadRead::State::Incomplete) return Back::Wait;
    if (head.state == http::HeadRead::State::Bad) {
      answer(c, plain(head.status, head.status == 431 ? "request head too large" : "unreadable request"), false);
      return Back::Close;
    }
    http::Request& req = head.request;
    req.local = c.local;
    std::size_t length = 0;
    std::optional<http::Response> refused = handler_.refuse(req);
    if (!refused) refused = framing(req, limits_.max_body, length);
    if (refused) {
      // The body stays unread, so the connection cannot carry another request. One too large is
      // read away (within the body's time) after the answer, so that the client gets to read it.
      const bool drain = refused->status == 413 && !handler_.refuse(req);
      if (answer(c, *refused, false) && drain) discard_body(c, clock_() + limits_.body);
      return Back::Close;
    }
    // A client that asks before sending its body (curl does for larger ones) is told to go on.
    const std::string expect = req.header_or_empty("Expect");
    if (length > 0 && c.in.size() == head.used && expect.size() == 12 &&
        std::equal(expect.begin(), expect.end(), "100-continue",
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }) &&
        !write_all(c.fd, {"HTTP/1.1 100 Continue\r\n\r\n"}))
      return Back::Close;
    if (length > 0) c.in.reserve(head.used + length);
    // Each read may stall for the I/O time-out, and the whole body must come within its own.
    const Clock::time_point deadline = clock_() + limits_.body;
    while (c.in.size() < head.used + length)
      if (!read_more(c, deadline)) return Back::Close;
    req.body.assign(c.in, head.used, length);
    c.in.erase(0, head.used + length);
    c.scan = {};

    Answer a;
    try {
      a = handler_.answer(req);
    } catch (const std::exception&) {
      answer(c, plain(500, "internal error"), false);
      return Back::Close;
    }
    if (a.stream) {
      c.place = std::move(a.stream);
      c.next = feed_.start();
      const std::string head_and_greeting = http::stream_head_text() + http::chunk(": connected\n\n");
      return write_all(c.fd, {head_and_greeting}) ? Back::Stream : Back::Close;
    }
    const bool keep = req.keep_alive() && !a.response.close;
    if (!answer(c, a.response, keep) || !keep) return Back::Close;
    // Pipelined: the next request (or its start) may be here already.
  }
}

}  // namespace halvesta::headless

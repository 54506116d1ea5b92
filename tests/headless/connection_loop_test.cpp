// The loopback server's connection loop in this process: how much of the request heads it looks at
// as they arrive, counted rather than timed, and its idle time-out on a clock the test steps, so the
// verdicts hold on a machine of any load.
#include "connection_loop.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_wire.h"

namespace halvesta::headless {
namespace {

using namespace std::chrono_literals;

int listening(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd, SOMAXCONN), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

int connected(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// What a peer reads until the loop closes the connection (bounded: the close is already decided).
std::string read_to_close(int fd, bool& closed) {
  std::string got;
  char buf[4096];
  closed = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) return got;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
      return got;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
}

// What arrives until `needle` has been read (bounded).
std::string read_to(int fd, std::string_view needle) {
  std::string got;
  char buf[4096];
  while (got.find(needle) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// A clock that moves only when the test steps it.
class SteppedClock {
 public:
  LoopClock clock() {
    return [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(at_.load())); };
  }
  void step(std::chrono::milliseconds by) { at_ += by.count(); }

 private:
  std::atomic<std::int64_t> at_{3'600'000};
};

TEST(HeadScan, LooksAtEachByteOnceHoweverTheHeadIsCut) {
  const std::string head = "\r\n\r\nGET /x HTTP/1.1\r\nHost: a\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    http::HeadRead::State state;
  };
  const Case cases[] = {
      {"a head after empty lines", head + "rest", http::HeadRead::State::Done},
      {"carriage returns only", std::string(20000, '\r'), http::HeadRead::State::Incomplete},
      {"line ends only", std::string(20000, '\n'), http::HeadRead::State::Incomplete},
      {"empty lines only", [] { std::string s; for (int i = 0; i < 5000; ++i) s += "\r\n"; return s; }(), http::HeadRead::State::Incomplete},
      {"too large", "GET / HTTP/1.1\r\nX: " + std::string(http::kMaxHead, 'a'), http::HeadRead::State::Bad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A byte at a time, as a peer trickling it would send it.
    http::HeadScan scan;
    std::string in;
    for (char ch : c.bytes) {
      in += ch;
      http::scan_head(in, scan);
      if (scan.state != http::HeadRead::State::Incomplete) break;
    }
    EXPECT_EQ(scan.state, c.state);
    EXPECT_LE(scan.looked, in.size());
    // The same head read whole is read as it is cut.
    if (c.state == http::HeadRead::State::Done) {
      const http::HeadRead whole = http::read_head(c.bytes), cut = http::read_head(in, scan);
      EXPECT_EQ(whole.used, cut.used);
      EXPECT_EQ(cut.used, head.size());
      EXPECT_EQ(cut.request.path, "/x");
    }
  }
}

TEST(ConnectionLoop, HeadsOfCarriageReturnsTrickledAByteAPacketAreLookedAtOnce) {
  RequestHandler handler;
  handler.refuse = [](const http::Request&) -> std::optional<http::Response> { return std::nullopt; };
  handler.answer = [](http::Request&) { return Answer{}; };
  StreamFeed feed;
  feed.start = [] { return std::uint64_t{0}; };
  feed.take = [](std::uint64_t&) -> std::optional<std::string> { return std::nullopt; };
  feed.closed = [] { return false; };
  LoopLimits limits;
  limits.idle = 60s;
  ConnectionLoop loop(handler, feed, limits);
  int port = 0;
  loop.start(listening(port));
  // 64 peers (every place) each send 3,000 carriage returns, one per packet.
  constexpr int kPeers = 64, kBytes = 3000;
  std::vector<int> peers;
  for (int i = 0; i < kPeers; ++i) peers.push_back(connected(port));
  for (int b = 0; b < kBytes; ++b) {
    for (int fd : peers) ASSERT_EQ(::send(fd, "\r", 1, MSG_NOSIGNAL), 1);
    if (b % 100 == 0) std::this_thread::sleep_for(1ms);  // so that many arrive one to a packet
  }
  // Everything sent has been looked at once it stops growing (bounded wait).
  const std::uint64_t sent = std::uint64_t{kPeers} * kBytes;
  for (int i = 0; i < 500 && loop.scanned_bytes() < sent; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(loop.scanned_bytes(), sent);
  for (int fd : peers) ::close(fd);
  loop.stop();
}

// A connection is closed once it has been silent for the idle time since it started waiting, and
// not a moment before; a kept-alive one's silence counts from its last answer, and bytes of a head
// that is not yet whole do not count as an answer.
TEST(ConnectionLoop, ClosesAConnectionOnceItHasBeenSilentForTheIdleTime) {
  EXPECT_EQ(LoopLimits{}.idle, 5s);  // the product's
  RequestHandler handler;
  handler.refuse = [](const http::Request&) -> std::optional<http::Response> { return std::nullopt; };
  handler.answer = [](http::Request&) {
    Answer a;
    a.response.set_text(200, "answered", "text/plain");
    return a;
  };
  StreamFeed feed;
  feed.start = [] { return std::uint64_t{0}; };
  feed.take = [](std::uint64_t&) -> std::optional<std::string> { return std::nullopt; };
  feed.closed = [] { return false; };
  SteppedClock time;
  ConnectionLoop loop(handler, feed, LoopLimits{}, time.clock());
  int port = 0;
  loop.start(listening(port));
  const int fresh = connected(port), kept = connected(port), trickling = connected(port);
  // Accepted at the time 0 (bounded wait: the loop has to see them first).
  for (int i = 0; i < 6000 && loop.open_connections() < 3; ++i) {
    loop.settle();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(loop.open_connections(), 3u);
  const auto open = [&](std::size_t expected) {
    loop.settle();
    EXPECT_EQ(loop.open_connections(), expected);
  };

  // At 2 s `kept` is answered; at 4 s `trickling` sends the start of a head.
  time.step(2s);
  open(3);
  const std::string request = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";
  ASSERT_EQ(::send(kept, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  EXPECT_NE(read_to(kept, "answered").find("HTTP/1.1 200 "), std::string::npos);
  // Given back to the loop (and waiting again) while the clock still reads 2 s.
  for (int i = 0; i < 6000 && loop.waiting_connections() < 3; ++i) {
    loop.settle();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(loop.waiting_connections(), 3u);
  time.step(2s);
  const std::uint64_t looked = loop.scanned_bytes();
  ASSERT_EQ(::send(trickling, "GET /x HT", 9, MSG_NOSIGNAL), 9);
  for (int i = 0; i < 6000 && loop.scanned_bytes() < looked + 9; ++i) {
    loop.settle();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(loop.scanned_bytes(), looked + 9);

  // 1 ms short of 5 s: all still open. At 5 s: the two silent since they were accepted are closed.
  time.step(999ms);
  open(3);
  time.step(1ms);
  open(1);
  bool closed = false;
  EXPECT_EQ(read_to_close(fresh, closed), "");
  EXPECT_TRUE(closed);
  EXPECT_EQ(read_to_close(trickling, closed), "");
  EXPECT_TRUE(closed);
  // `kept`: 5 s after its answer, at 7 s, and not before.
  time.step(2s - 1ms);
  open(1);
  time.step(1ms);
  open(0);
  EXPECT_EQ(read_to_close(kept, closed), "");
  EXPECT_TRUE(closed);
  for (int fd : {fresh, kept, trickling}) ::close(fd);
  loop.stop();
}

// A body longer than the loop takes, from a request the handler takes, is answered "413" and read
// away: the client sends all of it and then reads the answer, where a close with the body unread
// would reset the connection under the client's send. A request the handler refuses is still
// answered and closed with its body unread.
TEST(ConnectionLoop, AnswersABodyTooLargeAndReadsItAwaySoTheClientGetsTheAnswer) {
  RequestHandler handler;
  handler.refuse = [](const http::Request& req) -> std::optional<http::Response> {
    if (req.path == "/taken") return std::nullopt;
    http::Response r;
    r.set_text(404, "refused", "text/plain");
    r.close = true;
    return r;
  };
  std::atomic<int> answered{0};
  handler.answer = [&](http::Request&) {
    ++answered;
    return Answer{};
  };
  StreamFeed feed;
  feed.start = [] { return std::uint64_t{0}; };
  feed.take = [](std::uint64_t&) -> std::optional<std::string> { return std::nullopt; };
  feed.closed = [] { return false; };
  LoopLimits limits;
  limits.max_body = 1024;
  ConnectionLoop loop(handler, feed, limits);
  int port = 0;
  loop.start(listening(port));
  // 32 MiB: far more than the sockets' buffers hold, so an unread close would meet the send.
  constexpr std::size_t kBody = 32u << 20;
  const int fd = connected(port);
  const std::string head = "POST /taken HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
  const std::string block(64 << 10, 'x');
  std::size_t sent = 0;
  while (sent < kBody) {
    const ssize_t n = ::send(fd, block.data(), std::min(block.size(), kBody - sent), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(sent, kBody);
  bool closed = false;
  const std::string answer = read_to_close(fd, closed);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer;
  EXPECT_TRUE(answer.ends_with("{\"reject\":\"body too large\"}")) << answer;
  EXPECT_TRUE(closed);
  ::close(fd);
  EXPECT_EQ(answered.load(), 0);
  loop.stop();
}

}  // namespace
}  // namespace halvesta::headless

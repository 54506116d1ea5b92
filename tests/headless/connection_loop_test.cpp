// The loopback server's connection loop in this process: how much of the request heads it looks at
// as they arrive, counted rather than timed, so the verdict holds on a machine of any load.
#include "connection_loop.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

}  // namespace
}  // namespace halvesta::headless

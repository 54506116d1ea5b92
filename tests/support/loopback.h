#pragma once
// A loopback HTTP server on a free port of 127.0.0.1, running on its own thread for one test.
#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

namespace halvesta::testing {

class Loopback {
 public:
  Loopback() {
    server.set_keep_alive_timeout(1);
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    for (int i = 0; i < 5000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Loopback() {
    server.stop();
    thread.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  httplib::Server server;
  int port = 0;
  std::thread thread;
};

}  // namespace halvesta::testing

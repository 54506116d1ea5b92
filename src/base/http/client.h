#pragma once
// The one HTTP client of the system, over libcurl. It follows no redirects, limits every request
// in total (from sending until the whole answer is read), hands the answer's body on chunk by
// chunk, and logs nothing: header values, the "Authorization" credential among them, never leave
// the request. Connections are pooled between the requests of one client; a client may be used
// from any number of threads at once.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace halvesta::base::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string url;
  // POST with this body when set, else GET.
  std::optional<std::string> body;
  std::vector<Header> headers;
  // The total limit of this request; the client's own when unset; zero for none (a stream).
  std::optional<std::chrono::milliseconds> timeout;
  // Limits of their own: the wait from sending until the answer's head, and the wait for each
  // later piece of the body. A missed head limit is NoAnswer, a missed piece Interrupted.
  std::optional<std::chrono::milliseconds> head_timeout = std::nullopt;
  std::optional<std::chrono::milliseconds> chunk_timeout = std::nullopt;
};

enum class Failure {
  NoAnswer,     // no status and headers: no connection, TLS failure, time-out before the headers
  Interrupted,  // the body could not be read to its end (the total time-out included)
  TooLarge,     // the body would have grown past the caller's byte cap
};

// `what()` names the failure in English, never a header value.
class HttpError : public std::runtime_error {
 public:
  HttpError(Failure failure, const std::string& text, bool timed_out = false)
      : std::runtime_error(text), failure_(failure), timed_out_(timed_out) {}
  Failure failure() const { return failure_; }
  // The request's total time-out passed before the answer was whole.
  bool timed_out() const { return timed_out_; }

 private:
  Failure failure_;
  bool timed_out_;
};

struct Response {
  long status = 0;
  std::string body;
};

struct ClientOptions {
  std::chrono::milliseconds timeout{10'000};
  std::string protocols = "http,https";  // the schemes the client may speak
  // Test seams: curl's connect-to entries ("HOST:PORT:CONNECT-HOST:CONNECT-PORT") and a CA file
  // trusted instead of the system's.
  std::vector<std::string> connect_to;
  std::string ca_file;
};

class Client {
 public:
  // Throws std::runtime_error when libcurl cannot be set up.
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request; `on_status` learns the answer's status once its headers are in, then
  // `on_chunk` receives the body piece by piece and returns false to stop reading (the call then
  // returns with the answer so far, `stopped` set). Throws HttpError (NoAnswer, Interrupted).
  struct Streamed {
    long status = 0;
    bool stopped = false;
  };
  Streamed stream(const Request& request, const std::function<bool(std::string_view chunk)>& on_chunk) const;
  // The same, each piece handed on with the answer's status.
  Streamed stream(const Request& request, const std::function<bool(long status, std::string_view chunk)>& on_chunk) const;

  // The whole answer, at most `max_bytes` of body: an announced length above the cap is refused
  // before any byte is read, the cap is tested before each chunk is kept, and the rest is not
  // read (HttpError TooLarge). Exactly `max_bytes` is accepted.
  Response fetch(const Request& request, std::size_t max_bytes) const;
  // The same with another method for the body ("PUT").
  Response fetch(const Request& request, std::size_t max_bytes, const std::string& method) const;

 private:
  struct Shared;
  Streamed perform(const Request& request, const std::function<bool(long status, std::string_view chunk)>& on_chunk,
                   std::optional<std::size_t> max_announced, const std::string& method) const;
  ClientOptions options_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace halvesta::base::http

#pragma once
// HTTP/1.1 as the loopback server speaks it: a request's head read from the bytes received so
// far, and an answer's head written in front of its body pieces. Only what the server needs:
// bodies by Content-Length (a chunked request body is refused before it is read), answers with a
// length, and the chunked framing of event streams and of streamed answers.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text_rope.h"
#include "base/unique_fd.h"

namespace halvesta::headless::http {

// A request's head (and, once read, its body). Header names keep their spelling; lookups ignore case.
struct Request {
  std::string method;
  std::string path;  // percent-decoded, without the query
  std::vector<std::pair<std::string, std::string>> params;  // the query's form pairs, decoded
  std::vector<std::pair<std::string, std::string>> headers;
  int minor_version = 1;  // HTTP/1.x
  std::string body;
  std::string local;  // the address and port its connection reached ("127.a.b.c:PORT"), set by the server

  // The first value of a header, or nothing.
  std::optional<std::string_view> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
  std::string header_or_empty(std::string_view name) const;
  std::optional<std::string> param(std::string_view name) const;
  // Whether the connection stays open after the answer (HTTP/1.1 unless "close"; HTTP/1.0 only
  // with "keep-alive").
  bool keep_alive() const;
};

// Heads longer than this are refused (431), so a peer cannot make the server buffer without end.
inline constexpr std::size_t kMaxHead = 64 * 1024;

// The outcome of reading a head from the start of `bytes`: not yet whole, refused with a status,
// or read (`used` bytes, the empty line included).
struct HeadRead {
  enum class State { Incomplete, Bad, Done } state = State::Incomplete;
  int status = 0;  // for Bad: 400 or 431
  std::size_t used = 0;
  Request request;
};
// Where a request head ends, found as its bytes arrive: each call goes on from where the last one
// stopped, so every byte is looked at once however the head is cut into packets. Start afresh
// (`HeadScan{}`) for the next request's bytes.
struct HeadScan {
  HeadRead::State state = HeadRead::State::Incomplete;  // Bad means too large (431)
  std::size_t start = 0;     // past the empty lines before the request
  std::size_t end = 0;       // for Done: the head is bytes[start, end), its empty line included
  std::size_t scanned = 0;   // how far it has looked
  std::uint64_t looked = 0;  // bytes looked at, counted over every call
  bool skipping = true;      // still among the empty lines before the request
  int matched = 0;           // how much of "\r\n\r\n" the last bytes looked at end with
};
void scan_head(std::string_view bytes, HeadScan& scan);
// The head whose end `scan` found (Done), read once.
HeadRead read_head(std::string_view bytes, const HeadScan& scan);
HeadRead read_head(std::string_view bytes);

// A file sent as an answer's body, read from its descriptor as it is written (never held whole):
// `size` bytes from its start, as it measured when opened.
struct FileBody {
  base::UniqueFd fd;
  std::uint64_t size = 0;
};

// An answer: status, content type, extra headers and the body in pieces written one after
// another (a large reply is moved or held, never copied into one buffer), or a file.
struct Response {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  base::TextRope body;
  std::shared_ptr<FileBody> file;  // when set, the body (after `body`, which is then empty)
  bool close = false;  // the connection is closed after this answer
  // Kept by no cache, but for an answer that never changes at its address (the page's service worker).
  std::string cache_control = "no-store";

  void set_text(int status_code, std::string text, std::string type);
  std::size_t body_size() const;
};

// Headers of every answer (after its `Cache-Control`): nothing is taken for another type than the
// one named, or named to another site as the page a link was followed from (whose address holds
// the token).
inline constexpr std::string_view kEveryAnswer = "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n";

// "HTTP/1.1 <status> <reason>" with the headers, Content-Length (chunked framing for a streamed
// body) and Connection, and the empty line.
std::string head_text(const Response& response, bool keep_alive);
// The head of an event stream: 200, chunked, no caching, kept open.
std::string stream_head_text();
// The size line in front of a chunk of `size` bytes (not 0), its line end included.
std::string chunk_head(std::size_t size);
// One chunk of a chunked body; the empty chunk ends the body.
std::string chunk(std::string_view data);
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

// A path with %XX decoded ('+' stays); an invalid escape stays as written.
std::string decode_path(std::string_view text);

}  // namespace halvesta::headless::http

/*
 * Reads HTTP/1 request heads from raw bytes and builds the text of answers. scan_head goes through
 * the bytes as they arrive, keeping its place in a HeadScan; once that is Done, read_head cuts the
 * same bytes into method, path, parameters and headers, or gives a Bad result with the status to
 * answer. For the answer, head_text or stream_head_text writes the head, and chunk frames the
 * pieces of a body whose length is not known beforehand.
 */
#include "http_wire.h"

#include <algorithm>
#include <cctype>

#include "base/http/url.h"

namespace halvesta::headless::http {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// RFC 9110's token characters (method and header names).
bool token(std::string_view s) {
  // all_of is true for an empty range, so an empty method or header name has to be refused here.
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// The result is a view into the caller's bytes. CR and LF are not trimmed, so the check on header
// values still sees them.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

HeadRead bad(int status) {
  HeadRead r;
  r.state = HeadRead::State::Bad;
  r.status = status;
  return r;
}

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

std::size_t Request::header_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); }));
}

std::string Request::header_or_empty(std::string_view name) const {
  const auto v = header(name);
  return v ? std::string(*v) : std::string();
}

std::optional<std::string> Request::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return std::nullopt;
}

bool Request::keep_alive() const {
  const std::string connection = header_or_empty("Connection");
  // The header is a list of options; "close" or "keep-alive" among them decides.
  bool close = false, keep = false;
  std::size_t pos = 0;
  // After the last option pos is one past the size, which ends the loop; an empty header gives one
  // empty option that matches nothing.
  while (pos <= connection.size()) {
    std::size_t end = connection.find(',', pos);
    if (end == std::string::npos) end = connection.size();
    const std::string_view option = trim(std::string_view(connection).substr(pos, end - pos));
    close = close || iequals(option, "close");
    keep = keep || iequals(option, "keep-alive");
    pos = end + 1;
  }
  if (close) return false;
  return minor_version >= 1 || keep;
}

// Takes up where the last call stopped, so `bytes` must be the same data from its start, with new
// bytes added at the end. Once Done or Bad it does nothing.
void scan_head(std::string_view bytes, HeadScan& s) {
  static constexpr char kEnd[] = "\r\n\r\n";
  if (s.state != HeadRead::State::Incomplete) return;
  std::size_t i = s.scanned;
  for (; i < bytes.size(); ++i) {
    const char c = bytes[i];
    ++s.looked;
    if (s.skipping) {
      // Empty lines before a request are ignored (a client may end a body with an extra CRLF).
      if ((i - s.start) % 2 == 0 ? c == '\r' : c == '\n') {
        if ((i - s.start) % 2 == 1) s.start = i + 1;
        continue;
      }
      s.skipping = false;
      // A lone CR before this byte belongs to the head.
      s.matched = i > s.start ? 1 : 0;
    }
    // On a mismatch a CR still counts as the first byte of a new end: after CR LF CR, another CR
    // gives 1, not 0.
    s.matched = c == kEnd[s.matched] ? s.matched + 1 : (c == '\r' ? 1 : 0);
    if (s.matched == 4) {
      s.end = i + 1;
      s.scanned = i + 1;
      s.state = s.end > kMaxHead ? HeadRead::State::Bad : HeadRead::State::Done;
      return;
    }
  }
  s.scanned = i;
  // Reached only when no end was found, so a head that never ends is refused once the bytes
  // outgrow kMaxHead.
  if (bytes.size() > kMaxHead) s.state = HeadRead::State::Bad;
}

HeadRead read_head(std::string_view bytes) {
  HeadScan scan;
  scan_head(bytes, scan);
  return read_head(bytes, scan);
}

HeadRead read_head(std::string_view bytes, const HeadScan& scan) {
  if (scan.state == HeadRead::State::Incomplete) return HeadRead{};
  if (scan.state == HeadRead::State::Bad) return bad(431);
  // end is where the closing CRLF CRLF begins. The two bytes kept after it are the last line's own
  // CRLF, so the searches for a line end below always succeed.
  const std::size_t start = scan.start, end = scan.end - 4;
  HeadRead out;
  Request& req = out.request;
  std::string_view head = bytes.substr(start, end + 2 - start);  // every line ends in CRLF
  const std::size_t line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  head.remove_prefix(line_end + 2);

  const std::size_t sp1 = line.find(' ');
  // Exactly two spaces are needed: in GET /a?b=1 HTTP/1.1 they stand at 3 and 10. A missing first
  // space is passed on as npos, as npos + 1 would wrap to 0.
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return bad(400);
  req.method = std::string(line.substr(0, sp1));
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!token(req.method) || !target.starts_with('/')) return bad(400);
  if (version == "HTTP/1.1")
    req.minor_version = 1;
  else if (version == "HTTP/1.0")
    req.minor_version = 0;
  else
    return bad(400);
  for (char c : target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return bad(400);

  const std::size_t q = target.find('?');
  // Split before decoding, so an encoded %3F stays part of the path. Without a question mark q is
  // npos and the whole target is taken.
  req.path = decode_path(target.substr(0, q));
  if (q != std::string_view::npos) req.params = base::http::form_pairs(target.substr(q + 1));

  while (!head.empty()) {
    const std::size_t e = head.find("\r\n");
    const std::string_view field = head.substr(0, e);
    head.remove_prefix(e + 2);
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos || !token(field.substr(0, colon))) return bad(400);  // also folded lines
    const std::string_view value = trim(field.substr(colon + 1));
    // The field was cut at CRLF, so a CR or LF met here stands alone; it is refused like the other
    // control characters, except tab.
    for (char c : value)
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return bad(400);
    req.headers.emplace_back(std::string(field.substr(0, colon)), std::string(value));
  }
  out.state = HeadRead::State::Done;
  // Counted from the front of `bytes`, skipped empty lines included, so what follows the head
  // begins at this offset.
  out.used = end + 4;
  return out;
}

void Response::set_text(int status_code, std::string text, std::string type) {
  status = status_code;
  content_type = std::move(type);
  body = std::move(text);
}

std::size_t Response::body_size() const { return file ? static_cast<std::size_t>(file->size) : body.size(); }

std::string head_text(const Response& r, bool keep_alive) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
  if (!r.content_type.empty()) out += "Content-Type: " + r.content_type + "\r\n";
  out += "Cache-Control: " + r.cache_control + "\r\n";
  out += kEveryAnswer;
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  // A streamed body's length is known only once it is written: it goes in chunks.
  out += r.body.streamed() ? std::string("Transfer-Encoding: chunked\r\n")
                           : "Content-Length: " + std::to_string(r.body_size()) + "\r\n";
  out += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  return out;
}

std::string stream_head_text() {
  return std::string("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n") + std::string(kEveryAnswer) +
         "Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n";
}

std::string chunk_head(std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The lowest digit comes first and each next one goes in front: 26 gives a, then 1a. Size 0
  // would give no digit, so chunk handles empty data itself.
  for (std::size_t n = size; n; n >>= 4) out.insert(out.begin(), kHex[n & 15]);
  out += "\r\n";
  return out;
}

std::string chunk(std::string_view data) {
  if (data.empty()) return std::string(kLastChunk);
  std::string out = chunk_head(data.size());
  out.reserve(out.size() + data.size() + 2);
  out += data;
  out += "\r\n";
  return out;
}

std::string decode_path(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape is decoded only when both hex digits are there: %41 becomes A (4 * 16 + 1 = 65),
    // while %4 at the end or %zz is copied as it stands.
    const int hi = i + 2 < text.size() && text[i] == '%' ? hex_digit(text[i + 1]) : -1;
    const int lo = hi >= 0 ? hex_digit(text[i + 2]) : -1;
    if (lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace halvesta::headless::http

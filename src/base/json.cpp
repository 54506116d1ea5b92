#include "base/json.h"
#include "base/json_quoted.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/text.h"

namespace halvesta::json {
namespace {

// The length of the well-formed UTF-8 sequence starting at `i` (a byte of 0x80 or above), else 0,
// as base::utf8_sequence_length says. The two- and three-byte forms every CJK text is made of
// are checked here, inline: readers and writers pass over megabytes of them.
inline std::size_t sequence_length(std::string_view t, std::size_t i) {
  const auto follows = [t](std::size_t k) {
    return k < t.size() && (static_cast<unsigned char>(t[k]) & 0xC0) == 0x80;
  };
  const auto lead = static_cast<unsigned char>(t[i]);
  if (lead >= 0xC2 && lead <= 0xDF) return follows(i + 1) ? 2 : 0;
  if (lead >= 0xE1 && lead <= 0xEF && lead != 0xED) return follows(i + 1) && follows(i + 2) ? 3 : 0;
  return base::utf8_sequence_length(t, i);
}

// ---------------------------------------------------------------------------------------------
// Reader. Iterative, with an explicit stack of open containers, so hostile nesting can never
// exhaust the call stack; the depth limit bounds the memory that stack takes.

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string describe_byte(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u > 0x20 && u < 0x7F) return std::string("'") + c + "'";
  static const char hex[] = "0123456789abcdef";
  return std::string("byte 0x") + hex[u >> 4] + hex[u & 0xF];
}

// A key quoted for a message, cut at a character boundary when long.
std::string quote_key(std::string_view key) {
  constexpr std::size_t kMax = 64;
  bool cut = false;
  if (key.size() > kMax) {
    std::size_t end = kMax;
    while (end > 0 && (static_cast<unsigned char>(key[end]) & 0xC0) == 0x80) --end;
    key = key.substr(0, end);
    cut = true;
  }
  std::string out;
  append_string(out, key);
  if (cut) out.insert(out.size() - 1, "...");
  return out;
}

template <class J>
class Reader {
 public:
  Reader(std::string_view text, ReadLimits limits) : text_(text), limits_(limits) {}

  J run() {
    J root;
    J* slot = &root;  // where the next value goes
    for (;;) {
      skip_ws();
      if (read_value(*slot)) {
        // A container was opened: its first member, or its end.
        if (open_first(slot)) continue;
      }
      // A value is complete: close containers until one expects another member.
      if (!next_member(slot)) break;
    }
    skip_ws();
    if (pos_ != text_.size()) fail("Unexpected text after the JSON value", pos_);
    return root;
  }

 private:
  using Array = typename J::array_t;
  using Object = typename J::object_t;
  static constexpr bool kOrdered = std::is_same_v<J, Ordered>;

  struct Frame {
    J* container;
    bool object;
    std::unordered_set<std::string> keys;  // duplicate check for insertion-ordered objects
  };

  [[noreturn]] void fail(const std::string& reason, std::size_t at) const {
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < at && i < text_.size(); ++i)
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    std::size_t column = at - line_start + 1;
    throw JsonError(reason + " at line " + std::to_string(line) + ", column " + std::to_string(column) + ".",
                    line, column);
  }

  [[noreturn]] void fail_here() const {
    if (pos_ >= text_.size()) fail("Unexpected end of JSON text", pos_);
    fail("Unexpected character " + describe_byte(text_[pos_]), pos_);
  }

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  void skip_ws() {
    while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
  }

  // Reads one value into `out`. Scalars are read whole; for '[' and '{' the container is made
  // empty, pushed on the stack, and true is returned.
  bool read_value(J& out) {
    if (at_end()) fail_here();
    char c = peek();
    switch (c) {
      case '{':
      case '[': {
        if (stack_.size() >= limits_.max_depth)
          fail("Nesting deeper than " + std::to_string(limits_.max_depth) + " levels", pos_);
        ++pos_;
        out = c == '{' ? J::object() : J::array();
        stack_.push_back(Frame{&out, c == '{', {}});
        return true;
      }
      case '"':
        out = read_string();
        return false;
      case 't':
        read_literal("true");
        out = true;
        return false;
      case 'f':
        read_literal("false");
        out = false;
        return false;
      case 'n':
        read_literal("null");
        out = nullptr;
        return false;
      default:
        if (c == '-' || is_digit(c)) {
          read_number(out);
          return false;
        }
        fail_here();
    }
  }

  // After an opening bracket: either it closes at once (false: the container is a complete
  // value) or `slot` points at its first member (true).
  bool open_first(J*& slot) {
    skip_ws();
    Frame& f = stack_.back();
    if (!at_end() && peek() == (f.object ? '}' : ']')) {
      ++pos_;
      stack_.pop_back();
      return false;
    }
    slot = f.object ? &member_slot(f) : &f.container->template get_ref<Array&>().emplace_back();
    return true;
  }

  // After a complete value: false when it was the top-level value; true with `slot` at the next
  // member of the innermost open container.
  bool next_member(J*& slot) {
    while (!stack_.empty()) {
      skip_ws();
      Frame& f = stack_.back();
      if (at_end()) fail_here();
      char c = peek();
      if (c == ',') {
        ++pos_;
        skip_ws();
        slot = f.object ? &member_slot(f) : &f.container->template get_ref<Array&>().emplace_back();
        return true;
      }
      if (c != (f.object ? '}' : ']')) fail(f.object ? "Expected ',' or '}'" : "Expected ',' or ']'", pos_);
      ++pos_;
      stack_.pop_back();
    }
    return false;
  }

  // Reads `"key" :` and inserts an empty member under it, refusing a key seen before.
  J& member_slot(Frame& f) {
    if (at_end() || peek() != '"') {
      if (at_end()) fail_here();
      fail("Expected a string key", pos_);
    }
    std::size_t key_at = pos_;
    std::string key = read_string();
    skip_ws();
    if (at_end() || peek() != ':') {
      if (at_end()) fail_here();
      fail("Expected ':'", pos_);
    }
    ++pos_;
    Object& obj = f.container->template get_ref<Object&>();
    if constexpr (kOrdered) {
      if (!f.keys.insert(key).second) fail("Duplicate key " + quote_key(key), key_at);
      // Append directly: the ordered map's own insert searches linearly, and the set above has
      // already ruled out a duplicate.
      auto& items = static_cast<std::vector<typename Object::value_type>&>(obj);
      return items.emplace_back(std::move(key), J()).second;
    } else {
      auto [it, inserted] = obj.try_emplace(std::move(key));
      if (!inserted) fail("Duplicate key " + quote_key(it->first), key_at);
      return it->second;
    }
  }

  void read_literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) {
      // Point at the first byte that differs.
      std::size_t i = 0;
      while (pos_ + i < text_.size() && i < word.size() && text_[pos_ + i] == word[i]) ++i;
      pos_ += i;
      fail_here();
    }
    pos_ += word.size();
  }

  unsigned hex4(std::size_t at) const {
    if (at + 4 > text_.size()) fail("Invalid \\u escape", at - 2);
    unsigned v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      char c = text_[i];
      unsigned d;
      if (is_digit(c))
        d = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        d = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        d = static_cast<unsigned>(c - 'A' + 10);
      else
        fail("Invalid \\u escape", at - 2);
      v = v * 16 + d;
    }
    return v;
  }

  std::string read_string() {
    ++pos_;  // opening quote
    std::string out;
    for (;;) {
      std::size_t run = pos_;
      // A run ends at a quote, an escape, a control character or a sequence that is not UTF-8.
      while (pos_ < text_.size()) {
        auto u = static_cast<unsigned char>(text_[pos_]);
        if (u >= 0x80) {
          const std::size_t len = sequence_length(text_, pos_);
          if (len == 0) break;
          pos_ += len;
          continue;
        }
        if (u == '"' || u == '\\' || u < 0x20) break;
        ++pos_;
      }
      out.append(text_.substr(run, pos_ - run));
      if (at_end()) fail("Unterminated string", pos_);
      auto u = static_cast<unsigned char>(text_[pos_]);
      if (u == '"') {
        ++pos_;
        return out;
      }
      if (u < 0x20) fail("Control character " + describe_byte(text_[pos_]) + " inside a string", pos_);
      if (u >= 0x80) {
        std::size_t len = base::utf8_sequence_length(text_, pos_);
        if (len == 0) fail("Invalid UTF-8 in a string", pos_);
        out.append(text_.substr(pos_, len));
        pos_ += len;
        continue;
      }
      read_escape(out);
    }
  }

  void read_escape(std::string& out) {
    std::size_t at = pos_;
    if (pos_ + 1 >= text_.size()) fail("Unterminated string", text_.size());
    char c = text_[pos_ + 1];
    pos_ += 2;
    switch (c) {
      case '"': out += '"'; return;
      case '\\': out += '\\'; return;
      case '/': out += '/'; return;
      case 'b': out += '\b'; return;
      case 'f': out += '\f'; return;
      case 'n': out += '\n'; return;
      case 'r': out += '\r'; return;
      case 't': out += '\t'; return;
      case 'u': break;
      default: fail("Invalid escape sequence", at);
    }
    unsigned cp = hex4(pos_);
    pos_ += 4;
    if (cp >= 0xDC00 && cp <= 0xDFFF) fail("Unpaired surrogate in a \\u escape", at);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (text_.substr(pos_, 2) != "\\u") fail("Unpaired surrogate in a \\u escape", at);
      unsigned low = hex4(pos_ + 2);
      if (low < 0xDC00 || low > 0xDFFF) fail("Unpaired surrogate in a \\u escape", at);
      pos_ += 6;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    base::append_utf8(out, static_cast<char32_t>(cp));
  }

  // A digit was expected at the current position.
  [[noreturn]] void fail_in_number() const {
    if (at_end()) fail_here();
    fail("Invalid number", pos_);
  }

  void read_number(J& out) {
    std::size_t start = pos_;
    bool negative = peek() == '-';
    if (negative) ++pos_;
    if (at_end() || !is_digit(peek())) fail_in_number();
    std::size_t int_start = pos_;
    if (peek() == '0') {
      ++pos_;
      if (!at_end() && is_digit(peek())) fail("Leading zero in a number", int_start);
    } else {
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    std::size_t int_end = pos_;
    bool integer = true;
    if (!at_end() && peek() == '.') {
      integer = false;
      ++pos_;
      if (at_end() || !is_digit(peek())) fail_in_number();
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    std::size_t exp_at = pos_;
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integer = false;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end() || !is_digit(peek())) fail_in_number();
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    const char* first = text_.data();
    if (integer) {
      std::uint64_t magnitude = 0;
      auto r = std::from_chars(first + int_start, first + int_end, magnitude);
      if (r.ec == std::errc()) {
        constexpr std::uint64_t kMaxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (!negative && magnitude <= kMaxSigned) {
          out = static_cast<std::int64_t>(magnitude);
          return;
        }
        if (!negative) {
          out = magnitude;
          return;
        }
        if (magnitude <= kMaxSigned + 1) {
          // -(2^63) is representable; negate in unsigned arithmetic to avoid overflow.
          out = static_cast<std::int64_t>(~magnitude + 1);
          return;
        }
      }
      // Beyond the integer ranges: a floating-point number.
    }
    double value = 0;
    auto r = std::from_chars(first + start, first + pos_, value);
    if (r.ec == std::errc::result_out_of_range) {
      if (decimal_magnitude(int_start, int_end, exp_at) > 0) fail("Number out of range", start);
      value = negative ? -0.0 : 0.0;  // below the smallest subnormal: rounds to zero
    } else if (r.ec != std::errc() || r.ptr != first + pos_) {
      fail("Invalid number", start);
    }
    out = value;
  }

  // Position of the first significant digit relative to the decimal point, plus the exponent,
  // saturated: positive for an out-of-range number that is too large, otherwise too small.
  long long decimal_magnitude(std::size_t int_start, std::size_t int_end, std::size_t exp_at) const {
    long long mag;
    if (text_[int_start] != '0') {
      mag = static_cast<long long>(int_end - int_start);
    } else {
      std::size_t i = int_end + 1;  // past '.'
      while (i < exp_at && text_[i] == '0') ++i;
      mag = -static_cast<long long>(i - int_end - 1);
    }
    if (exp_at < pos_) {
      std::size_t i = exp_at + 1;
      bool neg = text_[i] == '-';
      if (text_[i] == '-' || text_[i] == '+') ++i;
      long long e = 0;
      for (; i < pos_; ++i) e = std::min<long long>(e * 10 + (text_[i] - '0'), 1LL << 40);
      mag += neg ? -e : e;
    }
    return mag;
  }

  std::string_view text_;
  ReadLimits limits_;
  std::size_t pos_ = 0;
  std::vector<Frame> stack_;
};

// ---------------------------------------------------------------------------------------------
// Writers. Iterative as well: values built in memory may be nested arbitrarily deep.

// One string token by the canonical escaping rules. `Quoted` writes it as it reads once the whole
// canonical text is written again as a string token: every '"' and backslash the canonical form
// holds gains a backslash.
template <bool Quoted>
void string_token(std::string& out, std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  // Written through a block on the stack that is appended to `out` when nearly full: one append
  // per block rather than two per mark (this loop writes every text of every reply, and a stored
  // history is mostly JSON held as text, a mark every few bytes).
  constexpr std::size_t kBlock = 4096;
  constexpr std::size_t kRoom = 8;  // the most one step writes: an 8-byte run or one escape
  char block[kBlock];
  std::size_t k = 0;
  const auto put = [&](std::string_view plain, std::string_view quoted) {
    const std::string_view mark = Quoted ? quoted : plain;
    std::memcpy(block + k, mark.data(), mark.size());
    k += mark.size();
  };
  put("\"", "\\\"");
  const char* const data = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (k > kBlock - kRoom) {
      out.append(block, k);
      k = 0;
    }
    if (i + 8 <= n) {
      // Eight bytes at once: each flag marks a byte 0x80 or above, below 0x20, '"' or backslash.
      // The lowest flag of each test is exact (a false one can only follow a true one), so the
      // bytes before the lowest are plain and copied with the word.
      constexpr std::uint64_t ones = 0x0101010101010101ULL, high = 0x8080808080808080ULL;
      const auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & high; };
      std::uint64_t w;
      std::memcpy(&w, data + i, 8);
      const std::uint64_t marks = (w & high) | ((w - ones * 0x20) & ~w & high) | has_zero(w ^ (ones * '"')) |
                                  has_zero(w ^ (ones * '\\'));
      std::memcpy(block + k, &w, 8);
      if (!marks) {
        k += 8;
        i += 8;
        continue;
      }
      if constexpr (std::endian::native == std::endian::little) {
        const auto plain = static_cast<std::size_t>(std::countr_zero(marks) >> 3);
        k += plain;
        i += plain;
      }
    }
    const auto u = static_cast<unsigned char>(data[i]);
    if (u >= 0x20 && u != '"' && u != '\\' && u < 0x80) {
      block[k++] = data[i++];
      continue;
    }
    if (u >= 0x80) {
      const std::size_t len = sequence_length(text, i);
      if (len == 0) throw JsonError("A text holds invalid UTF-8 and cannot be written as JSON.");
      std::memcpy(block + k, data + i, len);
      k += len;
      i += len;
      continue;
    }
    switch (u) {
      case '"': put("\\\"", "\\\\\\\""); break;
      case '\\': put("\\\\", "\\\\\\\\"); break;
      case '\b': put("\\b", "\\\\b"); break;
      case '\t': put("\\t", "\\\\t"); break;
      case '\n': put("\\n", "\\\\n"); break;
      case '\f': put("\\f", "\\\\f"); break;
      case '\r': put("\\r", "\\\\r"); break;
      default:
        put("\\u00", "\\\\u00");
        block[k++] = hex[u >> 4];
        block[k++] = hex[u & 0xF];
    }
    ++i;
  }
  if (k > kBlock - kRoom) {
    out.append(block, k);
    k = 0;
  }
  put("\"", "\\\"");
  out.append(block, k);
}

// `indent` 0 writes compact text; otherwise every member and element goes on a line of its own,
// indented by that many spaces per level, with ": " after each key. `Quoted` writes the text as
// the inside of a string token (only string tokens hold bytes that need escaping again).
template <bool Quoted = false, class J>
void write_value(std::string& out, const J& root, bool sorted, int indent = 0) {
  const auto token = [&out](std::string_view text) {
    string_token<Quoted>(out, text);
  };
  using Member = typename J::object_t::value_type;
  using MemberIt = typename J::object_t::const_iterator;
  // A Value's members are already in key order, and unsorted text keeps the stored order: only an
  // Ordered value written sorted needs its members listed apart (this writer visits every object
  // of a 2 MB request body, so the list is not made where it is not needed).
  const bool listed = sorted && !std::is_same_v<J, Value>;
  struct Frame {
    const J* node;
    std::size_t index;
    std::vector<const Member*> members;  // listed objects only, in writing order
    MemberIt it{}, end{};                // other objects
  };
  std::vector<Frame> stack;
  auto new_line = [&](std::size_t depth) {
    if (!indent) return;
    out += '\n';
    out.append(depth * static_cast<std::size_t>(indent), ' ');
  };

  auto emit = [&](const J& v) {
    switch (v.type()) {
      case nlohmann::detail::value_t::null:
        out += "null";
        return;
      case nlohmann::detail::value_t::boolean:
        out += v.template get<bool>() ? "true" : "false";
        return;
      case nlohmann::detail::value_t::number_integer:
      case nlohmann::detail::value_t::number_unsigned: {
        char buf[24];
        auto r = v.is_number_unsigned() ? std::to_chars(buf, buf + sizeof buf, v.template get<std::uint64_t>())
                                        : std::to_chars(buf, buf + sizeof buf, v.template get<std::int64_t>());
        out.append(buf, r.ptr);
        return;
      }
      case nlohmann::detail::value_t::number_float:
        append_double(out, v.template get<double>());
        return;
      case nlohmann::detail::value_t::string:
        token(v.template get_ref<const std::string&>());
        return;
      case nlohmann::detail::value_t::array:
        if (v.empty()) {
          out += "[]";
          return;
        }
        out += '[';
        stack.push_back(Frame{&v, 0, {}});
        return;
      case nlohmann::detail::value_t::object: {
        if (v.empty()) {
          out += "{}";
          return;
        }
        out += '{';
        const auto& obj = v.template get_ref<const typename J::object_t&>();
        if (!listed) {
          stack.push_back(Frame{&v, 0, {}, obj.begin(), obj.end()});
          return;
        }
        std::vector<const Member*> members;
        members.reserve(obj.size());
        for (const auto& m : obj) members.push_back(&m);
        std::sort(members.begin(), members.end(), [](const Member* a, const Member* b) {
          return std::string_view(a->first) < std::string_view(b->first);
        });
        stack.push_back(Frame{&v, 0, std::move(members)});
        return;
      }
      default:
        throw JsonError("A binary or discarded value cannot be written as JSON.");
    }
  };

  emit(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const J* next;
    if (f.node->is_object()) {
      if (listed ? f.index == f.members.size() : f.it == f.end) {
        stack.pop_back();
        new_line(stack.size());
        out += '}';
        continue;
      }
      if (f.index++) out += ',';
      new_line(stack.size());
      const Member* m = listed ? f.members[f.index - 1] : &*f.it++;
      token(m->first);
      out += indent ? ": " : ":";
      next = &m->second;
    } else {
      const auto& arr = f.node->template get_ref<const typename J::array_t&>();
      if (f.index == arr.size()) {
        stack.pop_back();
        new_line(stack.size());
        out += ']';
        continue;
      }
      if (f.index) out += ',';
      new_line(stack.size());
      next = &arr[f.index++];
    }
    emit(*next);  // may push, so `f` is not used after this
  }
}

// Strict equality and hashing, shared by one kind switch.
bool is_integer(const Value& v) { return v.is_number_integer(); }  // signed or unsigned

bool integers_equal(const Value& a, const Value& b) {
  bool au = a.is_number_unsigned(), bu = b.is_number_unsigned();
  if (au == bu) return au ? a.get<std::uint64_t>() == b.get<std::uint64_t>() : a.get<std::int64_t>() == b.get<std::int64_t>();
  // One unsigned, one signed: equal only when the signed one is non-negative and the same value.
  const Value& s = au ? b : a;
  const Value& u = au ? a : b;
  std::int64_t sv = s.get<std::int64_t>();
  return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
}

void hash_mix(std::size_t& seed, std::size_t h) { seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

}  // namespace

Value parse(std::string_view text, ReadLimits limits) { return Reader<Value>(text, limits).run(); }

Ordered parse_ordered(std::string_view text, ReadLimits limits) { return Reader<Ordered>(text, limits).run(); }

std::string canonical(const Value& value) {
  std::string out;
  out.reserve(128);
  write_value(out, value, true);
  return out;
}

std::string canonical(const Ordered& value) {
  std::string out;
  out.reserve(128);
  write_value(out, value, true);
  return out;
}

void append_canonical_quoted(std::string& out, const Value& value) {
  out += '"';
  write_value<true>(out, value, true);
  out += '"';
}

std::string write(const Ordered& value) {
  std::string out;
  out.reserve(128);
  write_value(out, value, false);
  return out;
}

std::string pretty(const Value& value) {
  std::string out;
  out.reserve(256);
  write_value(out, value, true, 2);
  return out;
}

Ordered ordered_object(std::size_t members) {
  Ordered o = Ordered::object();
  o.get_ref<Ordered::object_t&>().reserve(members);
  return o;
}

void append_string(std::string& out, std::string_view text) { string_token<false>(out, text); }

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) throw JsonError("A number that is not finite cannot be written as JSON.");
  // Shortest round-trip digits in scientific form, "d[.ddd]e±XX", then laid out below.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exponent = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  if (!mantissa.empty() && mantissa[0] == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  // The digits without the point, kept on the stack: this runs once per number written.
  char digit_buf[32];
  std::size_t digit_count = 0;
  for (char c : mantissa)
    if (c != '.') digit_buf[digit_count++] = c;
  const std::string_view digits(digit_buf, digit_count);
  const int n = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  if (point >= n && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out.append(digits.substr(0, static_cast<std::size_t>(point)));
    out += '.';
    out.append(digits.substr(static_cast<std::size_t>(point)));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits.substr(1));
    }
    out += 'e';
    out += std::to_string(exponent);
  }
}

bool equal(const Value& a, const Value& b) {
  if (is_integer(a) || is_integer(b)) return is_integer(a) && is_integer(b) && integers_equal(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case nlohmann::detail::value_t::number_float:
      return a.get<double>() == b.get<double>();
    case nlohmann::detail::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!equal(a[i], b[i])) return false;
      return true;
    }
    case nlohmann::detail::value_t::object: {
      if (a.size() != b.size()) return false;
      // Both maps hold their members in key order.
      for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
        if (ia.key() != ib.key() || !equal(*ia, *ib)) return false;
      return true;
    }
    default:
      return a == b;  // null, boolean, string, binary
  }
}

std::size_t hash(const Value& value) {
  std::size_t seed = static_cast<std::size_t>(is_integer(value) ? nlohmann::detail::value_t::number_integer
                                                                 : value.type());
  switch (value.type()) {
    case nlohmann::detail::value_t::number_integer:
    case nlohmann::detail::value_t::number_unsigned:
      // Both kinds hash through the same 64-bit pattern, so equal values agree.
      hash_mix(seed, std::hash<std::uint64_t>{}(value.is_number_unsigned()
                                                    ? value.get<std::uint64_t>()
                                                    : static_cast<std::uint64_t>(value.get<std::int64_t>())));
      break;
    case nlohmann::detail::value_t::number_float: {
      double d = value.get<double>();
      hash_mix(seed, std::hash<double>{}(d == 0 ? 0.0 : d));  // 0.0 equals -0.0
      break;
    }
    case nlohmann::detail::value_t::boolean:
      hash_mix(seed, value.get<bool>() ? 1 : 2);
      break;
    case nlohmann::detail::value_t::string:
      hash_mix(seed, std::hash<std::string>{}(value.get_ref<const std::string&>()));
      break;
    case nlohmann::detail::value_t::array:
      for (const auto& e : value) hash_mix(seed, hash(e));
      break;
    case nlohmann::detail::value_t::object:
      for (auto it = value.begin(); it != value.end(); ++it) {
        hash_mix(seed, std::hash<std::string>{}(it.key()));
        hash_mix(seed, hash(*it));
      }
      break;
    default:
      break;
  }
  return seed;
}

// ---------------------------------------------------------------------------------------------
// Typed reading.

std::string describe(const Value& value) {
  std::string out;
  switch (value.type()) {
    case nlohmann::detail::value_t::null: return "null";
    case nlohmann::detail::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::detail::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case nlohmann::detail::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case nlohmann::detail::value_t::number_float: {
      const double d = value.get<double>();
      if (std::isfinite(d)) append_double(out, d);
      else out = "NaN";
      return "floating point `" + out + "`";
    }
    case nlohmann::detail::value_t::string:
      append_string(out, value.get_ref<const std::string&>());
      return "string " + out;
    case nlohmann::detail::value_t::array: return "sequence";
    case nlohmann::detail::value_t::object: return "map";
    default: return "value";
  }
}

void invalid_type(const Value& found, std::string_view expected) {
  throw JsonError("invalid type: " + describe(found) + ", expected " + std::string(expected));
}

void missing_field(std::string_view key) { throw JsonError("missing field `" + std::string(key) + "`"); }

const std::string& get_string(const Value& value) {
  if (!value.is_string()) invalid_type(value, "a string");
  return value.get_ref<const std::string&>();
}

bool get_bool(const Value& value) {
  if (!value.is_boolean()) invalid_type(value, "a boolean");
  return value.get<bool>();
}

std::int64_t get_int64(const Value& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw JsonError("invalid value: " + describe(value) + ", expected i64");
    return static_cast<std::int64_t>(u);
  }
  if (!value.is_number_integer()) invalid_type(value, "i64");
  return value.get<std::int64_t>();
}

std::uint64_t get_uint(const Value& value, std::uint64_t max, std::string_view expected) {
  if (!value.is_number_integer()) invalid_type(value, expected);
  if ((!value.is_number_unsigned() && value.get<std::int64_t>() < 0) || value.get<std::uint64_t>() > max)
    throw JsonError("invalid value: " + describe(value) + ", expected " + std::string(expected));
  return value.get<std::uint64_t>();
}

std::uint64_t get_uint64(const Value& value) {
  return get_uint(value, std::numeric_limits<std::uint64_t>::max(), "u64");
}

const Value& get_array(const Value& value) {
  if (!value.is_array()) invalid_type(value, "a sequence");
  return value;
}

std::vector<std::string> get_strings(const Value& value) {
  get_array(value);
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const Value& e : value) out.push_back(get_string(e));
  return out;
}

void expect_object(const Value& value, std::string_view what) {
  if (!value.is_object()) invalid_type(value, what);
}

const Value& required_member(const Value& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) missing_field(key);
  return *it;
}

const Value* optional_member(const Value& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

}  // namespace halvesta::json

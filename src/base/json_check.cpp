#include "base/json_check.h"

namespace halvesta::json {
namespace {

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

// One pass over a text that must already be canonical; see `is_canonical`.
class CanonicalCheck {
 public:
  explicit CanonicalCheck(std::string_view text) : t_(text) {}
  bool run() { return value(0) && i_ == t_.size(); }

 private:
  static constexpr int kMaxDepth = 100;  // well inside the reader's limit

  bool value(int depth) {
    if (i_ >= t_.size()) return false;
    switch (t_[i_]) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': return string(nullptr);
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return integer();
    }
  }
  bool word(std::string_view w) {
    if (t_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  // An integer as the canonical writer prints one: no fraction, exponent, "-0" or leading zero,
  // and few enough digits to stay an integer when read.
  bool integer() {
    const std::size_t start = i_;
    if (t_[i_] == '-') ++i_;
    const std::size_t digits = i_;
    while (i_ < t_.size() && is_decimal_digit(t_[i_])) ++i_;
    const std::size_t n = i_ - digits;
    if (n == 0 || n > 18 || (t_[digits] == '0' && (n > 1 || digits > start))) return false;
    return i_ == t_.size() || (t_[i_] != '.' && t_[i_] != 'e' && t_[i_] != 'E');
  }
  // A string as the canonical writer escapes it, with valid UTF-8. `raw` receives the content of a
  // key, which must then hold no escape.
  bool string(std::string_view* raw) {
    const std::size_t start = ++i_;
    while (i_ < t_.size()) {
      const auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        if (raw) *raw = t_.substr(start, i_ - start);
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (raw || i_ + 1 >= t_.size()) return false;
        const char e = t_[i_ + 1];
        if (e == '"' || e == '\\' || e == 'b' || e == 't' || e == 'n' || e == 'f' || e == 'r') {
          i_ += 2;
        } else if (e == 'u') {
          // Only the six-character escape, lower-case, of a control character without a short one.
          if (i_ + 6 > t_.size() || t_.substr(i_ + 2, 2) != "00") return false;
          const char h = t_[i_ + 4], l = t_[i_ + 5];
          if ((h != '0' && h != '1') || !(is_decimal_digit(l) || (l >= 'a' && l <= 'f'))) return false;
          if (h == '0' && (l == '8' || l == '9' || l == 'a' || l == 'c' || l == 'd')) return false;
          i_ += 6;
        } else {
          return false;
        }
      } else if (c < 0x80) {
        ++i_;
      } else if (!utf8(c)) {
        return false;
      }
    }
    return false;
  }
  bool utf8(unsigned char c) {
    auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
      if (i_ + k >= t_.size()) return false;
      const auto b = static_cast<unsigned char>(t_[i_ + k]);
      return b >= lo && b <= hi;
    };
    std::size_t len;
    bool ok;
    if (c >= 0xC2 && c <= 0xDF) len = 2, ok = cont(1);
    else if (c == 0xE0) len = 3, ok = cont(1, 0xA0) && cont(2);
    else if (c == 0xED) len = 3, ok = cont(1, 0x80, 0x9F) && cont(2);
    else if (c >= 0xE1 && c <= 0xEF) len = 3, ok = cont(1) && cont(2);
    else if (c == 0xF0) len = 4, ok = cont(1, 0x90) && cont(2) && cont(3);
    else if (c >= 0xF1 && c <= 0xF3) len = 4, ok = cont(1) && cont(2) && cont(3);
    else if (c == 0xF4) len = 4, ok = cont(1, 0x80, 0x8F) && cont(2) && cont(3);
    else return false;
    i_ += len;
    return ok;
  }
  bool array(int depth) {
    if (depth > kMaxDepth) return false;
    ++i_;
    if (i_ < t_.size() && t_[i_] == ']') return ++i_, true;
    while (true) {
      if (!value(depth)) return false;
      if (i_ >= t_.size()) return false;
      if (t_[i_] == ']') return ++i_, true;
      if (t_[i_++] != ',') return false;
    }
  }
  // Members with keys in strictly ascending byte order (so none repeats).
  bool object(int depth) {
    if (depth > kMaxDepth) return false;
    ++i_;
    if (i_ < t_.size() && t_[i_] == '}') return ++i_, true;
    std::string_view previous;
    bool first = true;
    while (true) {
      std::string_view key;
      if (i_ >= t_.size() || t_[i_] != '"' || !string(&key)) return false;
      if (!first && !(previous < key)) return false;
      first = false;
      previous = key;
      if (i_ >= t_.size() || t_[i_++] != ':' || !value(depth)) return false;
      if (i_ >= t_.size()) return false;
      if (t_[i_] == '}') return ++i_, true;
      if (t_[i_++] != ',') return false;
    }
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

}  // namespace

bool is_canonical(std::string_view text) { return CanonicalCheck(text).run(); }

}  // namespace halvesta::json

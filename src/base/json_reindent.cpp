#include "base/json_reindent.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/json.h"
#include "base/text.h"

namespace halvesta::json {
namespace {

constexpr std::size_t kMaxLevels = 64;

struct Member {
  std::string_view key;
  std::size_t from, to;  // its line and value in the output; from == to when left out
};

// What laying out the objects of each level takes, kept from text to text: a history's states are
// written one after another, each a large object of many small ones. `laid` holds the members set
// aside while an object is laid out (all but its largest).
struct Scratch {
  std::vector<std::vector<Member>> members = std::vector<std::vector<Member>>(kMaxLevels);
  std::vector<std::string> laid = std::vector<std::string>(kMaxLevels);
};

Scratch& scratch() {
  static thread_local Scratch kept;
  return kept;
}

class Reindent {
 public:
  Reindent(std::string& out, std::string_view text, std::size_t depth, std::initializer_list<std::string_view> dropped)
      : out_(out), t_(text), depth_(depth), dropped_(dropped) {}

  bool run() {
    if (!value(0)) return false;
    skip_ws();
    return i_ == t_.size();
  }

 private:
  void skip_ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\r' || t_[i_] == '\t')) ++i_;
  }
  void new_line(std::size_t level) {
    out_ += '\n';
    out_.append((depth_ + level) * 2, ' ');
  }
  bool literal(std::string_view word) {
    if (t_.substr(i_, word.size()) != word) return false;
    out_ += word;
    i_ += word.size();
    return true;
  }

  // A string token copied as it is: only the escapes the canonical writer itself writes.
  bool string(std::string_view* raw = nullptr) {
    const std::size_t start = i_++;
    while (i_ < t_.size()) {
      const auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const std::size_t len = base::utf8_sequence_length(t_, i_);
        if (len == 0) return false;
        i_ += len;
        continue;
      }
      if (c == '\\') {
        if (raw || i_ + 1 >= t_.size()) return false;  // keys with escapes are compared by the parser
        const char e = t_[i_ + 1];
        if (e == 'u') {
          // \u00xx in lower case for a control character without a short form.
          if (i_ + 6 > t_.size() || t_.substr(i_ + 2, 2) != "00") return false;
          const char h = t_[i_ + 4], l = t_[i_ + 5];
          const bool hex_low = (l >= '0' && l <= '9') || (l >= 'a' && l <= 'f');
          if ((h != '0' && h != '1') || !hex_low) return false;
          const int code = (h - '0') * 16 + (l <= '9' ? l - '0' : l - 'a' + 10);
          if (code == '\b' || code == '\t' || code == '\n' || code == '\f' || code == '\r') return false;
          i_ += 6;
          continue;
        }
        if (e != '"' && e != '\\' && e != 'b' && e != 't' && e != 'n' && e != 'f' && e != 'r') return false;
        i_ += 2;
        continue;
      }
      ++i_;
    }
    if (i_ >= t_.size()) return false;
    ++i_;
    if (raw) *raw = t_.substr(start + 1, i_ - start - 2);
    out_.append(t_, start, i_ - start);
    return true;
  }

  bool number() {
    const std::size_t start = i_;
    if (t_[i_] == '-') ++i_;
    const std::size_t digits = i_;
    if (i_ >= t_.size() || !(t_[i_] >= '0' && t_[i_] <= '9')) return false;
    if (t_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
    }
    bool is_float = false;
    if (i_ < t_.size() && t_[i_] == '.') {
      is_float = true;
      ++i_;
      const std::size_t frac = i_;
      while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
      if (i_ == frac) return false;
    }
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      const std::size_t exp = i_;
      while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
      if (i_ == exp) return false;
    }
    const std::string_view token = t_.substr(start, i_ - start);
    if (!is_float) {
      // "-0" is the integer 0 once read, and long ones may not fit: the parser takes those.
      if (i_ - digits > 18 || token == "-0") return false;
      out_ += token;
      return true;
    }
    double v = 0;
    const auto r = std::from_chars(token.data(), token.data() + token.size(), v);
    if (r.ec != std::errc() || r.ptr != token.data() + token.size() || !std::isfinite(v)) return false;
    append_double(out_, v);
    return true;
  }

  // After a member or element: 1 when a "," says another follows, 0 at `close`, -1 otherwise.
  int after_item(char close) {
    skip_ws();
    if (i_ >= t_.size() || (t_[i_] != ',' && t_[i_] != close)) return -1;
    return t_[i_++] == ',' ? 1 : 0;
  }

  bool dropped(std::string_view key) const {
    for (std::string_view d : dropped_)
      if (d == key) return true;
    return false;
  }

  bool value(std::size_t level) {
    skip_ws();
    if (i_ >= t_.size()) return false;
    switch (t_[i_]) {
      case '{': return object(level);
      case '[': return array(level);
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  // The members are written one after another, then laid out again in ascending key order (the
  // pretty writer's), with no key twice.
  bool object(std::size_t level) {
    if (level >= kMaxLevels) return false;
    ++i_;
    skip_ws();
    if (i_ < t_.size() && t_[i_] == '}') {
      ++i_;
      out_ += "{}";
      return true;
    }
    std::vector<Member>& members = scratch().members[level];
    members.clear();
    const std::size_t base = out_.size();
    bool in_order = true;
    for (;;) {
      skip_ws();
      if (i_ >= t_.size() || t_[i_] != '"') return false;
      const std::size_t from = out_.size();
      new_line(level + 1);
      std::string_view key;
      if (!string(&key)) return false;
      skip_ws();
      if (i_ >= t_.size() || t_[i_] != ':') return false;
      ++i_;
      out_ += ": ";
      if (!value(level + 1)) return false;
      // A member left out still counts for the keys given twice, which the parser refuses.
      if (dropped(key)) out_.resize(from);
      if (!members.empty() && !(members.back().key < key)) in_order = false;
      members.push_back({key, from, out_.size()});
      const int more = after_item('}');
      if (more < 0) return false;
      if (!more) break;
    }
    if (!in_order) {
      std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
      for (std::size_t k = 1; k < members.size(); ++k)
        if (members[k - 1].key == members[k].key) return false;
    }
    // Members left out take no room: they were kept only for the check above.
    std::erase_if(members, [](const Member& m) { return m.from == m.to; });
    if (members.empty()) {
      out_.resize(base);
      out_ += "{}";
      return true;
    }
    lay_out(members, base, scratch().laid[level]);
    new_line(level);
    out_ += '}';
    return true;
  }

  // The members, written one after another from `base`, laid out again in place in their order
  // here, after a "{" and with a "," between them: every member but the largest is set aside in
  // `rest`, the largest moved once to where it goes and the others written around it. An edit
  // state's photos are tens of megabytes pretty-printed: they are neither copied whole nor held
  // twice.
  void lay_out(const std::vector<Member>& members, std::size_t base, std::string& rest) {
    const auto size = [&](std::size_t k) { return members[k].to - members[k].from; };
    std::size_t largest = 0, total = 1 + members.size() - 1;
    for (std::size_t k = 0; k < members.size(); ++k) {
      total += size(k);
      if (size(k) > size(largest)) largest = k;
    }
    rest.clear();
    std::size_t place = base + 1;  // where the largest goes
    for (std::size_t k = 0; k < members.size(); ++k) {
      if (k == largest) continue;
      rest.append(out_, members[k].from, size(k));
      if (k < largest) place += size(k) + 1;
    }
    out_.resize(base + total);  // one byte a member longer than what is there
    std::memmove(out_.data() + place, out_.data() + members[largest].from, size(largest));
    std::size_t at = base, from = 0;
    out_[at++] = '{';
    for (std::size_t k = 0; k < members.size(); ++k) {
      if (k) out_[at++] = ',';
      if (k == largest) {
        at += size(k);
        continue;
      }
      std::memcpy(out_.data() + at, rest.data() + from, size(k));
      at += size(k);
      from += size(k);
    }
  }

  bool array(std::size_t level) {
    if (level >= kMaxLevels) return false;
    ++i_;
    skip_ws();
    if (i_ < t_.size() && t_[i_] == ']') {
      ++i_;
      out_ += "[]";
      return true;
    }
    out_ += '[';
    for (bool first = true;; first = false) {
      if (!first) out_ += ',';
      new_line(level + 1);
      if (!value(level + 1)) return false;
      const int more = after_item(']');
      if (more < 0) return false;
      if (!more) break;
    }
    new_line(level);
    out_ += ']';
    return true;
  }

  std::string& out_;
  std::string_view t_;
  std::size_t i_ = 0;
  std::size_t depth_;
  std::initializer_list<std::string_view> dropped_;
};

}  // namespace

bool append_pretty_text(std::string& out, std::string_view text, std::size_t depth,
                        std::initializer_list<std::string_view> dropped) {
  const std::size_t before = out.size();
  Reindent r(out, text, depth, dropped);
  bool ok = false;
  try {
    ok = r.run();
  } catch (const JsonError&) {
    ok = false;
  }
  if (!ok) out.resize(before);
  return ok;
}

}  // namespace halvesta::json

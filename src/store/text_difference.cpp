#include "store/text_difference.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "store/stored_text.h"

namespace halvesta::store {

namespace {


void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

std::uint64_t get_varint(std::string_view in, std::size_t& at) {
  std::uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (at >= in.size()) throw damaged_text("差异被截断");
    const auto byte = static_cast<unsigned char>(in[at++]);
    v |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if (!(byte & 0x80)) return v;
  }
  throw damaged_text("差异中的数值过长");
}

// The lengths at the start of a difference, `at` moved past them.
DifferenceSizes read_sizes(std::string_view difference, std::size_t& at) {
  DifferenceSizes sizes;
  sizes.base = get_varint(difference, at);
  sizes.text = get_varint(difference, at);
  if (sizes.text > (std::uint64_t{1} << 40)) throw damaged_text("长度过大");
  return sizes;
}

// One replacement of a difference, its inserted bytes checked to lie within it and the base bytes
// it copies and skips within the `left` not yet passed.
struct Replacement {
  std::uint64_t copy, skip;
  std::string_view insert;
};
Replacement read_replacement(std::string_view difference, std::size_t& at, std::uint64_t left) {
  const std::uint64_t copy = get_varint(difference, at), skip = get_varint(difference, at),
                      insert = get_varint(difference, at);
  if (copy > left || skip > left - copy || insert > difference.size() - at) throw damaged_text("差异越界");
  const std::string_view bytes = difference.substr(at, static_cast<std::size_t>(insert));
  at += bytes.size();
  return {copy, skip, bytes};
}

// Bytes equal from the start of both.
std::size_t common_prefix(const char* a, const char* b, std::size_t n) {
  constexpr std::size_t kBlock = 4096;
  std::size_t i = 0;
  while (i + kBlock <= n && std::memcmp(a + i, b + i, kBlock) == 0) i += kBlock;
  while (i + 8 <= n) {
    std::uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) break;
    i += 8;
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

std::size_t common_suffix(const char* a, std::size_t na, const char* b, std::size_t nb, std::size_t limit) {
  constexpr std::size_t kBlock = 4096;
  std::size_t i = 0;
  while (i + kBlock <= limit && std::memcmp(a + na - i - kBlock, b + nb - i - kBlock, kBlock) == 0) i += kBlock;
  while (i < limit && a[na - 1 - i] == b[nb - 1 - i]) ++i;
  return i;
}

// The nearest place after a difference where both run equal again: offsets x into `base` and y
// into `text` with the least x + y at which kMatch bytes (or both remainders) agree.
constexpr std::size_t kWindow = 32;
constexpr std::size_t kMatch = 96;
// Once one side has been looked for whole in this many times its length of the other (and at
// least kFarFrom bytes of it), a place further on would leave nearly all of the other replaced:
// the rest is replaced as it is. Without this a small text against one of megabytes (the first
// receipt of a large project against the project's empty one) looked through the large one in
// every widening window, for nothing.
constexpr std::size_t kFarTimes = 64;
constexpr std::size_t kFarFrom = 64 * 1024;

bool resync(std::string_view base, std::string_view text, std::size_t& x, std::size_t& y) {
  for (std::size_t range = 512;; range *= 4) {
    const std::size_t nb = std::min(range, base.size()), nt = std::min(range, text.size());
    if (nb >= kWindow && nt >= kWindow) {
      std::unordered_map<std::uint64_t, std::uint32_t> at;
      at.reserve(nb);
      constexpr std::uint64_t kMul = 0x100000001b3ULL;
      std::uint64_t power = 1;
      for (std::size_t i = 0; i < kWindow - 1; ++i) power *= kMul;
      const auto roll = [&](std::string_view s, std::size_t n, auto&& visit) {
        std::uint64_t h = 0;
        for (std::size_t i = 0; i < kWindow; ++i) h = h * kMul + static_cast<unsigned char>(s[i]);
        for (std::size_t i = 0;; ++i) {
          if (!visit(i, h)) return;
          if (i + kWindow >= n) return;
          h = (h - power * static_cast<unsigned char>(s[i])) * kMul + static_cast<unsigned char>(s[i + kWindow]);
        }
      };
      // Over a wide range only every stride-th place of the base is looked up; a match found
      // there is then followed back to where it starts.
      const std::size_t stride = std::max<std::size_t>(1, range / 4096);
      roll(base, nb, [&](std::size_t i, std::uint64_t h) {
        if (i % stride == 0) at.emplace(h, static_cast<std::uint32_t>(i));
        return true;
      });
      std::size_t best = SIZE_MAX;
      roll(text, nt, [&](std::size_t j, std::uint64_t h) {
        if (j >= best) return false;
        auto it = at.find(h);
        if (it == at.end()) return true;
        std::size_t i = it->second;
        if (std::memcmp(base.data() + i, text.data() + j, kWindow) != 0) return true;
        while (i > 0 && j > 0 && base[i - 1] == text[j - 1]) --i, --j;
        const std::size_t want = std::min({kMatch, base.size() - i, text.size() - j});
        if (i + j < best && std::memcmp(base.data() + i, text.data() + j, want) == 0 &&
            (want == kMatch || (base.size() - i == text.size() - j))) {
          best = i + j;
          x = i;
          y = j;
        }
        return true;
      });
      if (best != SIZE_MAX) return true;
    }
    if (nb == base.size() && nt == text.size()) return false;
    const auto far_past = [](std::size_t whole, std::size_t seen) { return seen >= kFarTimes * whole + kFarFrom; };
    if ((nb == base.size() && far_past(base.size(), nt)) || (nt == text.size() && far_past(text.size(), nb)))
      return false;
  }
}

}  // namespace

DifferenceWriter::DifferenceWriter(std::size_t base_size, std::size_t text_size) {
  put_varint(out_, base_size);
  put_varint(out_, text_size);
}

void DifferenceWriter::replace(std::size_t skip, std::string_view insert) {
  if (skip == 0 && insert.empty()) return;
  put_varint(out_, copy_);
  put_varint(out_, skip);
  put_varint(out_, insert.size());
  out_.append(insert);
  copy_ = 0;
}

// Each resynchronisation looks ahead in windows that grow by four from 512 bytes.
void DifferenceWriter::compare(std::string_view from, std::string_view to) {
  const std::size_t suffix =
      common_suffix(from.data(), from.size(), to.data(), to.size(), std::min(from.size(), to.size()));
  from.remove_suffix(suffix);
  to.remove_suffix(suffix);
  while (!from.empty() || !to.empty()) {
    const std::size_t prefix = common_prefix(from.data(), to.data(), std::min(from.size(), to.size()));
    same(prefix);
    from.remove_prefix(prefix);
    to.remove_prefix(prefix);
    if (from.empty() && to.empty()) break;
    std::size_t x = from.size(), y = to.size();
    if (!from.empty() && !to.empty() && (!resync(from, to, x, y) || x + y == 0)) x = from.size(), y = to.size();
    replace(x, to.substr(0, y));
    from.remove_prefix(x);
    to.remove_prefix(y);
  }
  same(suffix);
}

std::string text_difference(std::string_view base, std::string_view text) {
  DifferenceWriter w(base.size(), text.size());
  w.compare(base, text);
  return w.take();
}

std::string replacing_whole(std::size_t base_size, std::size_t text_size) {
  std::string out;
  put_varint(out, base_size);
  put_varint(out, text_size);
  if (base_size == 0 && text_size == 0) return out;
  put_varint(out, 0);
  put_varint(out, base_size);
  put_varint(out, text_size);
  return out;
}

std::string apply_difference(std::string_view base, std::string_view difference) {
  std::size_t at = 0;
  const DifferenceSizes sizes = read_sizes(difference, at);
  if (sizes.base != base.size()) throw damaged_text("差异与其基准不符");
  std::string out;
  out.reserve(static_cast<std::size_t>(sizes.text));
  std::size_t from = 0;
  while (at < difference.size()) {
    const Replacement r = read_replacement(difference, at, base.size() - from);
    out.append(base.data() + from, r.copy);
    from += r.copy + r.skip;
    out.append(r.insert);
  }
  out.append(base.data() + from, base.size() - from);
  if (out.size() != sizes.text) throw damaged_text("长度不符");
  return out;
}

DifferenceSizes difference_sizes(std::string_view difference) {
  std::size_t at = 0;
  return read_sizes(difference, at);
}

bool leaves_as_is(std::string_view difference) {
  std::size_t at = 0;
  const DifferenceSizes sizes = read_sizes(difference, at);
  return sizes.base == sizes.text && at == difference.size();
}

// ---- a chain of differences ----

TextEdits::TextEdits(std::size_t base_size) : size_(base_size) {
  if (base_size) runs_.push_back({0, base_size, false});
}

void TextEdits::add(std::vector<Run>& runs, const Run& run) {
  if (run.size == 0) return;
  if (!runs.empty() && runs.back().own == run.own && runs.back().at + runs.back().size == run.at)
    runs.back().size += run.size;
  else
    runs.push_back(run);
}

void TextEdits::apply(std::string_view difference) {
  std::size_t at = 0;
  const DifferenceSizes sizes = read_sizes(difference, at);
  if (sizes.base != size_) throw damaged_text("差异与其基准不符");
  std::vector<Run> runs;
  runs.reserve(runs_.size() + 8);
  // Bytes inserted are appended to the shared buffer: the runs of a copy made before stay valid,
  // and the bytes already held are not copied again.
  std::string& own = *own_;
  std::size_t index = 0, into = 0;  // the next byte of this text: of run `index`, `into` bytes in
  // The next `n` bytes of this text, kept in the new one or passed over.
  const auto take = [&](std::uint64_t n, bool keep) {
    while (n > 0) {
      const Run& r = runs_[index];
      const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, r.size - into));
      if (keep) add(runs, Run{r.at + into, k, r.own});
      into += k;
      n -= k;
      if (into == r.size) ++index, into = 0;
    }
  };
  std::size_t from = 0, size = 0;
  while (at < difference.size()) {
    const Replacement r = read_replacement(difference, at, size_ - from);
    take(r.copy, true);
    take(r.skip, false);
    from += static_cast<std::size_t>(r.copy + r.skip);
    add(runs, Run{own.size(), r.insert.size(), true});
    own.append(r.insert);
    size += static_cast<std::size_t>(r.copy) + r.insert.size();
  }
  take(size_ - from, true);
  size += size_ - from;
  if (size != sizes.text) throw damaged_text("长度不符");
  runs_ = std::move(runs);
  size_ = size;
  compact();
}

void TextEdits::compact() {
  std::size_t used = 0;
  for (const Run& r : runs_)
    if (r.own) used += r.size;
  // Dropped only when most of the buffer is no longer used, so that its copying is paid for by
  // the appends before it.
  if (own_->size() <= 2 * used + (std::size_t{1} << 20)) return;
  auto kept = std::make_shared<std::string>();
  kept->reserve(used);
  std::vector<Run> runs;
  runs.reserve(runs_.size());
  for (const Run& r : runs_) {
    if (!r.own) {
      add(runs, r);
      continue;
    }
    add(runs, Run{kept->size(), r.size, true});
    kept->append(*own_, r.at, r.size);
  }
  runs_ = std::move(runs);
  own_ = std::move(kept);
}

std::string TextEdits::text(std::string_view base, std::size_t at, std::size_t n) const {
  at = std::min(at, size_);
  n = std::min(n, size_ - at);
  std::string out;
  out.reserve(n);
  std::size_t start = 0;  // of the run in this text
  for (const Run& r : runs_) {
    if (out.size() == n) break;
    if (start + r.size > at) {
      const std::size_t skip = at - start, k = std::min(r.size - skip, n - out.size());
      out.append((r.own ? own_->data() : base.data()) + r.at + skip, k);
      at += k;
    }
    start += r.size;
  }
  return out;
}

bool TextEdits::holds_at(std::string_view base, std::size_t at, std::string_view bytes) const {
  if (at > size_ || bytes.size() > size_ - at) return false;
  std::size_t start = 0;  // of the run in this text
  for (const Run& r : runs_) {
    if (bytes.empty()) break;
    if (start + r.size > at) {
      const std::size_t skip = at - start, k = std::min(r.size - skip, bytes.size());
      const char* p = (r.own ? own_->data() : base.data()) + r.at + skip;
      if (std::memcmp(p, bytes.data(), k) != 0) return false;
      bytes.remove_prefix(k);
      at += k;
    }
    start += r.size;
  }
  return bytes.empty();
}

std::string TextEdits::difference(std::size_t base_size) const {
  DifferenceWriter w(base_size, size_);
  std::size_t passed = 0;  // base bytes written for
  std::string inserted;    // own bytes not yet written
  for (const Run& r : runs_) {
    if (r.own) {
      inserted.append(*own_, r.at, r.size);
      continue;
    }
    w.replace(r.at - passed, inserted);
    inserted.clear();
    w.same(r.size);
    passed = r.at + r.size;
  }
  w.replace(base_size - passed, inserted);
  return w.take();
}

}  // namespace halvesta::store

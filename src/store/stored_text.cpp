#include "store/stored_text.h"

#include <sqlite3.h>
#include <zstd.h>

#include "base/digest.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <list>
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>

namespace halvesta::store {

namespace {

// A token: these four bytes, then the row id as 8 bytes, most significant first. No JSON text
// starts with a zero byte.
constexpr std::string_view kMagic{"\0hvt", 4};
constexpr std::size_t kTokenSize = kMagic.size() + 8;
// Texts shorter than this stay in their column as they are.
constexpr std::size_t kInlineBelow = 256;
// The stream's levels: position p is kept against p - kStep[level] for the highest level whose
// step divides p; a position that kWhole divides is whole.
constexpr std::int64_t kFactor = 32;
constexpr std::array<std::int64_t, 3> kStep{1, kFactor, kFactor* kFactor};
constexpr std::int64_t kWhole = kFactor * kFactor * kFactor;
// Bodies: a kind byte, then the bytes as they are ('r') or one zstd frame ('z').
constexpr std::size_t kCompressFrom = 128;
// Texts kept in memory beyond the streams' bases, for reads of recent texts (undo, replay).
constexpr std::size_t kRecentBytes = 32u << 20;


AppError damaged(std::string_view what) { return damaged_text(what); }

std::string token_of(std::int64_t id) {
  std::string t(kMagic);
  for (int shift = 56; shift >= 0; shift -= 8) t += static_cast<char>((static_cast<std::uint64_t>(id) >> shift) & 0xff);
  return t;
}

std::int64_t id_of(std::string_view token) {
  std::uint64_t id = 0;
  for (std::size_t i = kMagic.size(); i < kTokenSize; ++i) id = (id << 8) | static_cast<unsigned char>(token[i]);
  return static_cast<std::int64_t>(id);
}

int level_of(std::int64_t position) {
  if (position % kWhole == 0) return -1;
  for (int level = static_cast<int>(kStep.size()) - 1; level > 0; --level)
    if (position % kStep[level] == 0) return level;
  return 0;
}

// ---- the difference ----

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
    if (at >= in.size()) throw damaged("差异被截断");
    const auto byte = static_cast<unsigned char>(in[at++]);
    v |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if (!(byte & 0x80)) return v;
  }
  throw damaged("差异中的数值过长");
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
  }
}

std::string compress(std::string_view bytes) {
  std::string out;
  if (bytes.size() < kCompressFrom) {
    out.reserve(bytes.size() + 1);
    out += 'r';
    out += bytes;
    return out;
  }
  out.resize(1 + ZSTD_compressBound(bytes.size()));
  out[0] = 'z';
  const std::size_t n = ZSTD_compress(out.data() + 1, out.size() - 1, bytes.data(), bytes.size(), 3);
  if (ZSTD_isError(n)) throw AppError::database(std::string("压缩审计文本失败：") + ZSTD_getErrorName(n));
  out.resize(1 + n);
  return out;
}

// The bytes of a body; `size` is a whole text's length, 0 for a difference.
std::string decompress(std::string_view body, std::size_t size) {
  if (body.empty()) throw damaged("内容为空");
  if (body[0] == 'r') return std::string(body.substr(1));
  if (body[0] != 'z') throw damaged("未知的内容形式");
  // A difference's size is the one its frame records.
  if (size == 0) {
    const unsigned long long recorded = ZSTD_getFrameContentSize(body.data() + 1, body.size() - 1);
    if (recorded == ZSTD_CONTENTSIZE_ERROR || recorded == ZSTD_CONTENTSIZE_UNKNOWN || recorded > (1ULL << 32))
      throw damaged("解压失败");
    size = static_cast<std::size_t>(recorded);
  }
  std::string out(size, '\0');
  const std::size_t n = ZSTD_decompress(out.data(), out.size(), body.data() + 1, body.size() - 1);
  if (ZSTD_isError(n) || n != size) throw damaged("解压失败");
  return out;
}

// A difference written from what is known to be the same and what replaces what, in base order.
class DifferenceWriter {
 public:
  DifferenceWriter(std::size_t base_size, std::size_t text_size) {
    put_varint(out_, base_size);
    put_varint(out_, text_size);
  }
  void same(std::size_t n) { copy_ += n; }
  void replace(std::size_t skip, std::string_view insert) {
    if (skip == 0 && insert.empty()) return;
    put_varint(out_, copy_);
    put_varint(out_, skip);
    put_varint(out_, insert.size());
    out_.append(insert);
    copy_ = 0;
  }
  // `from` in the base, `to` in the text: their common ends kept, and between them each run that
  // differs replaced on its own, the runs found again where both agree (`resync`). The cost
  // follows the lengths of the two and of what differs, not their product: each resynchronisation
  // looks ahead in windows that grow by four from 512 bytes.
  void compare(std::string_view from, std::string_view to) {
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
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  std::size_t copy_ = 0;  // base bytes to copy before the next replacement
};

// Whether a difference leaves its base as it is.
bool leaves_as_is(std::string_view difference) {
  std::size_t at = 0;
  return get_varint(difference, at) == get_varint(difference, at) && at == difference.size();
}

// ---- what a connection keeps ----

using Text = std::shared_ptr<const std::string>;

// A text with its row's digest: for a text kept whole, the SHA-256 of the text; for one kept as
// a difference, the SHA-256 of its base's digest followed by the difference's bytes (which begin
// with the lengths of both). A row's digest therefore stands for the whole text it gives back,
// through every row of its chain, while checking a row costs hashing what is decoded of it: a
// text read through a chain costs no more than one digest of its bytes, and a new difference is
// digested without the text it gives. Empty only while the rows are written without digests
// (the step of migration 46, before migration 48 adds them).
struct Known {
  Text text;
  std::string digest;
};

std::string digest_of_difference(std::string_view base_digest, std::string_view difference) {
  base::Digest d(base::DigestKind::Sha256);
  d.update(base_digest);
  d.update(difference);
  return d.finish_bytes();
}

// The parts of a kept text given from pieces, to compare a later text of the same run with.
struct Shape {
  std::uint64_t run = 0, count = 0;
  std::string head, tail;
  std::vector<std::size_t> starts;
};

struct Kept {
  std::int64_t id = 0, position = -1;
  std::size_t size = 0;
  Text text;                           // held for a text given whole
  std::shared_ptr<const Shape> shape;  // for one given from pieces
  std::string digest;                  // as `Known`; empty when not known yet
};

struct Stream {
  Kept last;                                 // the stream's last text
  std::array<Kept, kStep.size()> bases;      // the last text at a multiple of each level's step
};

std::size_t size_of(const PiecedText& t) { return t.head.size() + t.array.text.size() + t.tail.size(); }

std::string whole_of(const PiecedText& t) {
  std::string out;
  out.reserve(size_of(t));
  out.append(t.head).append(t.array.text).append(t.tail);
  return out;
}

// The difference from `base` to `t` written from the pieces changed since `base`; none unless
// `base` was given from an earlier state of the same run.
std::optional<std::string> spliced_difference(const Kept& base, const PiecedText& t) {
  const Shape* b = base.shape.get();
  if (!b || !t.array.starts || b->run != t.array.run || b->count > t.array.count) return std::nullopt;
  const std::vector<std::size_t>& starts = *t.array.starts;
  const std::vector<std::uint64_t>& changed_at = *t.array.changed_at;
  if (b->starts.empty() || b->starts.size() > starts.size()) return std::nullopt;
  const std::string_view array = t.array.text;
  // The bytes each piece changed since held in the base, when all of them are known.
  std::unordered_map<std::size_t, std::string_view> earlier;
  if (t.array.replaced && t.array.forgotten <= b->count)
    for (auto it = t.array.replaced->rbegin(); it != t.array.replaced->rend() && it->count > b->count; ++it)
      earlier[it->index] = it->bytes;  // the oldest change since the base wins
  DifferenceWriter w(base.size, size_of(t));
  w.compare(b->head, t.head);
  const std::size_t n = b->starts.size() - 1;
  std::size_t done = 0;  // bytes of the base's array written for
  for (std::size_t i = 0; i < n; ++i) {
    if (changed_at[i] <= b->count) continue;
    const std::size_t size = b->starts[i + 1] - 1 - b->starts[i];
    const std::string_view now = array.substr(starts[i], starts[i + 1] - 1 - starts[i]);
    w.same(b->starts[i] - done);
    if (auto it = earlier.find(i); it != earlier.end() && it->second.size() == size)
      w.compare(it->second, now);
    else
      w.replace(size, now);
    done = b->starts[i + 1] - 1;
  }
  // The base's closing "]" (the last byte of its array), and before it the pieces appended since.
  w.same(b->starts[n] - 1 - done);
  w.compare("]", array.substr(n ? starts[n] - 1 : 1));
  w.compare(b->tail, t.tail);
  return w.take();
}

}  // namespace

struct detail::StoredTexts {
  std::unordered_map<std::string, Stream> streams;  // project id + '\n' + stream
  // Texts read or written lately, newest first, within kRecentBytes.
  std::list<std::pair<std::int64_t, Known>> recent;
  std::unordered_map<std::int64_t, std::list<std::pair<std::int64_t, Known>>::iterator> recent_at;
  std::size_t recent_bytes = 0;
  // While the step of migration 46 writes and reads rows that have no digest column yet.
  bool without_digests = false;

  void remember(std::int64_t id, Known known) {
    if (auto it = recent_at.find(id); it != recent_at.end()) {
      recent.splice(recent.begin(), recent, it->second);
      recent_bytes += known.text->size();
      recent_bytes -= it->second->second.text->size();
      it->second->second = std::move(known);
      return;
    }
    recent_bytes += known.text->size();
    recent.emplace_front(id, std::move(known));
    recent_at[id] = recent.begin();
    while (recent_bytes > kRecentBytes && recent.size() > 1) {
      recent_bytes -= recent.back().second.text->size();
      recent_at.erase(recent.back().first);
      recent.pop_back();
    }
  }
  // The text, or none when it is not in memory.
  Known* find(std::int64_t id) {
    auto it = recent_at.find(id);
    if (it == recent_at.end()) return nullptr;
    recent.splice(recent.begin(), recent, it->second);
    return &it->second->second;
  }
  void forget_all() {
    streams.clear();
    recent.clear();
    recent_at.clear();
    recent_bytes = 0;
  }
};

namespace {

// What each open connection keeps, by its handle (a connection is used by one lease at a time).
std::mutex g_mu;
std::unordered_map<sqlite3*, std::shared_ptr<detail::StoredTexts>>& connections() {
  static std::unordered_map<sqlite3*, std::shared_ptr<detail::StoredTexts>> all;
  return all;
}

std::shared_ptr<detail::StoredTexts> kept_for(sqlite3* conn) {
  std::lock_guard lock(g_mu);
  auto& all = connections();
  auto it = all.find(conn);
  if (it == all.end()) it = all.emplace(conn, detail::make_stored_texts()).first;
  return it->second;
}

struct Row {
  std::int64_t id = 0, position = 0;
  std::string project_id, stream;
  std::optional<std::int64_t> base;
  std::size_t size = 0;
  std::string body;
  std::optional<std::string> digest;  // none only on rows of a store not yet given digests (damaged after that)
};

// The damaged row named: its project, stream and position.
AppError damaged_row(const Row& row, std::string_view what) {
  return damaged("项目 " + row.project_id + " 的 " + row.stream + " 文本第 " + std::to_string(row.position) + " 条（" +
                 std::to_string(row.id) + "）" + std::string(what));
}

// Runs on the raw connection: also called from inside the SQL function.
Row read_row(sqlite3* conn, std::int64_t id, bool with_digest = true) {
  sqlite3_stmt* st = nullptr;
  const char* sql = with_digest
                        ? "SELECT base_id,size,body,digest,project_id,stream,position FROM stored_texts WHERE id=?"
                        : "SELECT base_id,size,body,NULL,project_id,stream,position FROM stored_texts WHERE id=?";
  if (sqlite3_prepare_v2(conn, sql, -1, &st, nullptr) != SQLITE_OK)
    throw AppError::database(sqlite3_errmsg(conn));
  sqlite3_bind_int64(st, 1, id);
  Row row;
  row.id = id;
  const int rc = sqlite3_step(st);
  if (rc != SQLITE_ROW) {
    sqlite3_finalize(st);
    if (rc == SQLITE_DONE) throw damaged("找不到文本 " + std::to_string(id));
    throw AppError::database(sqlite3_errmsg(conn));
  }
  const auto bytes = [&](int column) {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(st, column));
    return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, column)));
  };
  if (sqlite3_column_type(st, 0) != SQLITE_NULL) row.base = sqlite3_column_int64(st, 0);
  row.size = static_cast<std::size_t>(sqlite3_column_int64(st, 1));
  row.body = bytes(2);
  if (sqlite3_column_type(st, 3) != SQLITE_NULL) row.digest = bytes(3);
  row.project_id = bytes(4);
  row.stream = bytes(5);
  row.position = sqlite3_column_int64(st, 6);
  sqlite3_finalize(st);
  return row;
}

// The text of one row from its base (none for a whole one), checked against the row's digest.
Known decode_row(const Row& row, const Known* base, bool without_digests) {
  try {
    std::string body = decompress(row.body, row.base ? 0 : row.size);
    Known out;
    if (!without_digests) {
      if (!row.digest || row.digest->size() != 32) throw damaged_row(row, "的摘要缺失或无效");
      out.digest = base ? digest_of_difference(base->digest, body) : base::sha256_bytes(body);
      if (out.digest != *row.digest) throw damaged_row(row, "与其摘要不符");
    }
    std::string text = base ? apply_difference(*base->text, body) : std::move(body);
    if (text.size() != row.size) throw damaged_row(row, "长度不符");
    out.text = std::make_shared<const std::string>(std::move(text));
    return out;
  } catch (const AppError& e) {
    if (!is_damaged_text(e) || e.message().find(" 文本第 ") != std::string::npos) throw;
    throw damaged_row(row, "：" + e.message().substr(damaged("").message().size()));
  }
}

Known decode(sqlite3* conn, detail::StoredTexts& kept, std::int64_t id) {
  if (Known* k = kept.find(id)) return *k;
  // The chain down to a text in memory or a whole one, then up again, each row checked on the way.
  std::vector<Row> chain;
  Known text;
  std::int64_t at = id;
  for (;;) {
    if (chain.size() > 4 * kFactor * kStep.size()) throw damaged("差异链过长");
    Row row = read_row(conn, at, !kept.without_digests);
    const std::optional<std::int64_t> base = row.base;
    chain.push_back(std::move(row));
    if (!base) break;
    if (Known* k = kept.find(*base)) {
      text = *k;
      break;
    }
    at = *base;
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    text = decode_row(*it, it->base ? &text : nullptr, kept.without_digests);
  kept.remember(id, text);
  return text;
}

void stored_text_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
  sqlite3_value* v = argv[0];
  const int type = sqlite3_value_type(v);
  if (type != SQLITE_BLOB) {
    sqlite3_result_value(ctx, v);
    return;
  }
  const auto* bytes = static_cast<const char*>(sqlite3_value_blob(v));
  const std::string_view value(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_value_bytes(v)));
  if (!is_text_token(value)) {
    sqlite3_result_value(ctx, v);
    return;
  }
  try {
    sqlite3* conn = sqlite3_context_db_handle(ctx);
    const Text text = decode(conn, *kept_for(conn), id_of(value)).text;
    // The text outlives the call only through SQLite's own copy.
    sqlite3_result_text64(ctx, text->data(), text->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } catch (const AppError& e) {
    // The statement's own failure names the database already.
    sqlite3_result_error(ctx, database_failure_text(e).c_str(), -1);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  }
}

void stored_text_size_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
  sqlite3_value* v = argv[0];
  const int type = sqlite3_value_type(v);
  if (type == SQLITE_NULL) return sqlite3_result_null(ctx);
  if (type != SQLITE_BLOB) return sqlite3_result_int64(ctx, sqlite3_value_bytes(v));
  const auto* bytes = static_cast<const char*>(sqlite3_value_blob(v));
  const std::string_view value(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_value_bytes(v)));
  if (!is_text_token(value)) return sqlite3_result_int64(ctx, static_cast<std::int64_t>(value.size()));
  try {
    sqlite3_result_int64(ctx, static_cast<std::int64_t>(read_row(sqlite3_context_db_handle(ctx), id_of(value)).size));
  } catch (const AppError& e) {
    sqlite3_result_error(ctx, e.message().c_str(), -1);
  }
}

void forget_connection(void* conn) {
  std::lock_guard lock(g_mu);
  connections().erase(static_cast<sqlite3*>(conn));
}

std::int64_t random_id() {
  static std::mutex mu;
  static std::mt19937_64 engine{std::random_device{}()};
  std::lock_guard lock(mu);
  return static_cast<std::int64_t>(engine() >> 1) | 1;
}

bool exists(Lease& db, std::int64_t id) {
  Statement st = db.prepare("SELECT 1 FROM stored_texts WHERE id=?");
  st.bind(1, id);
  return st.step();
}

// The stream's last row as the database holds it.
std::optional<Kept> last_row(Lease& db, std::string_view project_id, std::string_view stream) {
  Statement st = db.prepare(
      "SELECT id,position,size FROM stored_texts WHERE project_id=? AND stream=? ORDER BY position DESC LIMIT 1");
  st.bind(1, project_id).bind(2, stream);
  if (!st.step()) return std::nullopt;
  return Kept{st.int64_at(0), st.int64_at(1), static_cast<std::size_t>(st.int64_at(2)), nullptr, nullptr, {}};
}

// The stream's kept rows found again (after a restart or a rollback); their texts are read when
// asked for.
Stream reload(Lease& db, std::string_view project_id, std::string_view stream, const Kept& last) {
  Stream s;
  s.last = last;
  Statement st = db.prepare("SELECT id,size FROM stored_texts WHERE project_id=? AND stream=? AND position=?");
  for (std::size_t level = 0; level < kStep.size(); ++level) {
    const std::int64_t position = last.position - last.position % kStep[level];
    st.reset();
    st.bind(1, project_id).bind(2, stream).bind(3, position);
    if (!st.step()) throw damaged("文本序列缺少位置 " + std::to_string(position));
    s.bases[level] = {st.int64_at(0), position, static_cast<std::size_t>(st.int64_at(1)), nullptr, nullptr, {}};
  }
  return s;
}

// The text of a kept row to compare with: held, read lately, or read back; none when it is found
// damaged (a later text is then kept without it).
std::optional<Known> text_at_hand(Lease& db, detail::StoredTexts& kept, const Kept& k) {
  if (k.text) return Known{k.text, k.digest};
  if (Known* found = kept.find(k.id)) return *found;
  try {
    return decode(db.raw(), kept, k.id);
  } catch (const AppError& e) {
    if (!is_damaged_text(e)) throw;
    return std::nullopt;
  }
}

}  // namespace

std::shared_ptr<detail::StoredTexts> detail::make_stored_texts() { return std::make_shared<StoredTexts>(); }

AppError damaged_text(std::string_view what) {
  return AppError::database(std::string(kDamagedText) + std::string(what));
}

bool is_damaged_text(const AppError& error) {
  return error.code() == "DATABASE" && error.message().find(kDamagedText) != std::string::npos;
}

bool is_text_token(std::string_view value) { return value.size() == kTokenSize && value.starts_with(kMagic); }

std::string text_difference(std::string_view base, std::string_view text) {
  DifferenceWriter w(base.size(), text.size());
  w.compare(base, text);
  return w.take();
}

std::string apply_difference(std::string_view base, std::string_view difference) {
  std::size_t at = 0;
  if (get_varint(difference, at) != base.size()) throw damaged("差异与其基准不符");
  const std::uint64_t size = get_varint(difference, at);
  if (size > (std::uint64_t{1} << 40)) throw damaged("长度过大");
  std::string out;
  out.reserve(static_cast<std::size_t>(size));
  std::size_t from = 0;
  while (at < difference.size()) {
    const std::uint64_t copy = get_varint(difference, at), skip = get_varint(difference, at),
                        insert = get_varint(difference, at);
    if (copy > base.size() - from || skip > base.size() - from - copy || insert > difference.size() - at)
      throw damaged("差异越界");
    out.append(base.data() + from, copy);
    from += copy + skip;
    out.append(difference.data() + at, insert);
    at += insert;
  }
  out.append(base.data() + from, base.size() - from);
  if (out.size() != size) throw damaged("长度不符");
  return out;
}

namespace {

// Keeps `t`; `given` is its text when it was given whole.
std::string keep(Lease& db, std::string_view project_id, TextStream which, const PiecedText& t, Text whole) {
  const std::size_t size = size_of(t);
  const std::string_view stream = which == TextStream::State ? "state" : "receipt";
  detail::StoredTexts& kept = *kept_for(db.raw());
  std::string key(project_id);
  key += '\n';
  key += stream;
  const std::optional<Kept> last = last_row(db, project_id, stream);
  auto it = kept.streams.find(key);
  if (it != kept.streams.end() && (!last || last->id != it->second.last.id || last->position != it->second.last.position)) {
    kept.streams.erase(it);
    it = kept.streams.end();
  }
  if (it == kept.streams.end() && last) it = kept.streams.emplace(key, reload(db, project_id, stream, *last)).first;

  Stream* s = it == kept.streams.end() ? nullptr : &it->second;
  const std::int64_t position = s ? s->last.position + 1 : 0;
  const int level = s ? level_of(position) : -1;
  // Level 0 is kept against the last text, level n against the last text at a multiple of its step.
  const Kept* base = level < 0 ? nullptr : &s->bases[static_cast<std::size_t>(level)];
  // The text put together, only when it is compared or kept whole.
  const auto text = [&]() -> const std::string& {
    if (!whole) whole = std::make_shared<const std::string>(whole_of(t));
    return *whole;
  };
  std::optional<std::string> difference;
  std::string digest_of_base;
  if (s) {
    // A text equal to the last one is the last one.
    std::optional<std::string> to_last = spliced_difference(s->last, t);
    std::string last_digest = s->last.digest;
    if (!to_last && (level == 0 || size == s->last.size))
      if (std::optional<Known> last_text = text_at_hand(db, kept, s->last)) {
        to_last = text_difference(*last_text->text, text());
        last_digest = last_text->digest;
      }
    if (to_last && leaves_as_is(*to_last)) return token_of(s->last.id);
    if (level == 0 && to_last) {
      difference = std::move(to_last);
      digest_of_base = std::move(last_digest);
    }
  }
  if (base && !difference) {
    difference = spliced_difference(*base, t);
    if (difference) {
      digest_of_base = base->digest;
    } else if (std::optional<Known> base_text = text_at_hand(db, kept, *base)) {
      difference = text_difference(*base_text->text, text());
      digest_of_base = base_text->digest;
    }
  }
  // A base found damaged is left out of every later chain: the text is kept whole.
  if (!difference) base = nullptr;
  const std::string body = compress(base ? std::string_view(*difference) : std::string_view(text()));
  const std::string digest = kept.without_digests ? std::string()
                             : base                ? digest_of_difference(digest_of_base, *difference)
                                                   : base::sha256_bytes(text());
  // Ids are drawn at random: one given to a row that was rolled back is never seen again, so what
  // is kept in memory by id is the row's text for good (rows are never changed).
  std::int64_t id = 0;
  Statement st = db.prepare(kept.without_digests ? "INSERT INTO stored_texts(id,project_id,stream,position,base_id,size,"
                                                  "body) VALUES(?,?,?,?,?,?,?)"
                                                : "INSERT INTO stored_texts(id,project_id,stream,position,base_id,size,"
                                                  "body,digest) VALUES(?,?,?,?,?,?,?,?)");
  for (int attempt = 0;; ++attempt) {
    id = random_id();
    st.reset();
    st.bind(1, id).bind(2, project_id).bind(3, stream).bind(4, position);
    if (base)
      st.bind(5, base->id);
    else
      st.bind(5, nullptr);
    st.bind(6, static_cast<std::int64_t>(size)).bind_blob(7, body);
    if (!kept.without_digests) st.bind_blob(8, digest);
    if (!exists(db, id) || attempt > 8) break;
  }
  st.run();

  // A text given from pieces keeps its shape, one given whole its bytes. A state is read again
  // by undo and redo, lately written ones most: kept in memory among the recent texts.
  Kept next_last{id, position, size, nullptr, nullptr, digest};
  if (t.array.starts) {
    next_last.shape = std::make_shared<const Shape>(
        Shape{t.array.run, t.array.count, std::string(t.head), std::string(t.tail), *t.array.starts});
    if (which == TextStream::State) {
      text();
      kept.remember(id, Known{whole, digest});
    }
  } else {
    next_last.text = whole;
    kept.remember(id, Known{whole, digest});
  }
  Stream next = s ? std::move(*s) : Stream{};
  next.last = std::move(next_last);
  for (std::size_t l = 0; l < kStep.size(); ++l)
    if (position % kStep[l] == 0) next.bases[l] = next.last;
  kept.streams[key] = std::move(next);
  return token_of(id);
}

}  // namespace

std::string keep_text(Lease& db, std::string_view project_id, TextStream which, std::string text) {
  if (text.size() < kInlineBelow) return text;
  auto whole = std::make_shared<const std::string>(std::move(text));
  return keep(db, project_id, which, PiecedText{*whole, {}, {}}, whole);
}

std::string keep_text(Lease& db, std::string_view project_id, TextStream which, const PiecedText& text) {
  if (size_of(text) < kInlineBelow) return whole_of(text);
  return keep(db, project_id, which, text, nullptr);
}

void bind_kept(Statement& st, int index, const std::string& value) {
  if (is_text_token(value))
    st.bind_blob(index, value);
  else
    st.bind_unowned(index, value);
}

std::string text_of(Lease& db, std::string_view value, bool is_blob) {
  if (!is_blob || !is_text_token(value)) return std::string(value);
  return *decode(db.raw(), *kept_for(db.raw()), id_of(value)).text;
}

std::shared_ptr<const std::string> shared_text_of(Lease& db, std::string_view value, bool is_blob) {
  if (!is_blob || !is_text_token(value)) return std::make_shared<const std::string>(value);
  return decode(db.raw(), *kept_for(db.raw()), id_of(value)).text;
}

std::shared_ptr<const std::string> shared_text_at(Lease& db, const Statement& st, int column) {
  if (sqlite3_column_type(st.raw(), column) != SQLITE_BLOB) return std::make_shared<const std::string>(st.text_at(column));
  return shared_text_of(db, st.blob_at(column), true);
}

void migrate_stored_texts(Lease& db) {
  // The rows are written as the schema of this step has them: without digests. What the
  // connection kept of them is dropped afterwards, digests being added by a later step.
  detail::StoredTexts& kept = *kept_for(db.raw());
  struct WithoutDigests {
    detail::StoredTexts& kept;
    explicit WithoutDigests(detail::StoredTexts& k) : kept(k) {
      kept.forget_all();
      kept.without_digests = true;
    }
    ~WithoutDigests() {
      kept.forget_all();
      kept.without_digests = false;
    }
  } without_digests(kept);
  // The append-only triggers stand aside while the rows are rewritten, then come back as they were.
  std::vector<std::pair<std::string, std::string>> triggers;
  {
    Statement st = db.prepare(
        "SELECT name,sql FROM sqlite_master WHERE type='trigger' AND tbl_name IN('command_events','decision_events') "
        "AND name IN('command_events_no_update','decision_events_no_update') ORDER BY name");
    while (st.step()) triggers.emplace_back(st.text_at(0), st.text_at(1));
  }
  for (const auto& [name, sql] : triggers) db.exec("DROP TRIGGER " + name);

  std::vector<std::string> projects;
  {
    Statement st = db.prepare(
        "SELECT project_id FROM command_events UNION SELECT project_id FROM decision_events ORDER BY 1");
    projects = st.first_texts();
  }
  const auto raw = [](Statement& st, int column) -> std::optional<std::string> {
    if (st.is_null_at(column) || sqlite3_column_type(st.raw(), column) == SQLITE_BLOB) return std::nullopt;
    return st.text_at(column);
  };
  for (const std::string& project : projects) {
    // Each command's history event names its command: their equal states share one token.
    std::unordered_map<std::string, std::vector<std::int64_t>> events_of;
    {
      Statement st = db.prepare(
          "SELECT rowid,json_extract(context_json,'$.commandId') FROM decision_events WHERE project_id=? AND "
          "json_valid(context_json) AND json_type(context_json,'$.commandId')='text' ORDER BY rowid");
      st.bind(1, project);
      while (st.step()) events_of[st.text_at(1)].push_back(st.int64_at(0));
    }
    std::unordered_map<std::int64_t, bool> done_events;
    Statement commands = db.prepare(
        "SELECT rowid,command_id,before_json,after_json,result_json FROM command_events WHERE project_id=? ORDER BY "
        "rowid");
    commands.bind(1, project);
    while (commands.step()) {
      const std::int64_t row = commands.int64_at(0);
      const std::string command_id = commands.text_at(1);
      const std::optional<std::string> before = raw(commands, 2), after = raw(commands, 3), result = raw(commands, 4);
      const auto keep = [&](const std::optional<std::string>& text, TextStream stream) -> std::optional<std::string> {
        if (!text) return std::nullopt;
        return keep_text(db, project, stream, *text);
      };
      const std::optional<std::string> b = keep(before, TextStream::State), a = keep(after, TextStream::State),
                                       r = keep(result, TextStream::Receipt);
      Statement up = db.prepare(
          "UPDATE command_events SET before_json=COALESCE(?,before_json),after_json=COALESCE(?,after_json),"
          "result_json=COALESCE(?,result_json) WHERE rowid=?");
      const auto bind_token = [&](Statement& st, int at, const std::optional<std::string>& t) {
        if (t && is_text_token(*t))
          st.bind_blob(at, *t);
        else
          st.bind(at, nullptr);
      };
      bind_token(up, 1, b);
      bind_token(up, 2, a);
      bind_token(up, 3, r);
      up.bind(4, row).run();
      auto it = events_of.find(command_id);
      if (it == events_of.end()) continue;
      for (const std::int64_t event : it->second) {
        Statement st = db.prepare("SELECT previous_json,next_json FROM decision_events WHERE rowid=?");
        st.bind(1, event).require_row();
        const std::optional<std::string> previous = raw(st, 0), next = raw(st, 1);
        const auto same_or_own = [&](const std::optional<std::string>& text) -> std::optional<std::string> {
          if (!text) return std::nullopt;
          if (before && b && *text == *before) return b;
          if (after && a && *text == *after) return a;
          return keep_text(db, project, TextStream::State, *text);
        };
        const std::optional<std::string> p = same_or_own(previous), n = same_or_own(next);
        Statement ue = db.prepare(
            "UPDATE decision_events SET previous_json=COALESCE(?,previous_json),next_json=COALESCE(?,next_json) WHERE "
            "rowid=?");
        bind_token(ue, 1, p);
        bind_token(ue, 2, n);
        ue.bind(3, event).run();
        done_events[event] = true;
      }
    }
    // History events of no command of the project keep their own texts.
    Statement rest = db.prepare(
        "SELECT rowid,previous_json,next_json FROM decision_events WHERE project_id=? ORDER BY rowid");
    rest.bind(1, project);
    while (rest.step()) {
      const std::int64_t event = rest.int64_at(0);
      if (done_events.contains(event)) continue;
      const std::optional<std::string> previous = raw(rest, 1), next = raw(rest, 2);
      if ((!previous || previous->size() < kInlineBelow) && (!next || next->size() < kInlineBelow)) continue;
      const std::optional<std::string> p = previous ? std::optional(keep_text(db, project, TextStream::State, *previous))
                                                    : std::nullopt;
      const std::optional<std::string> n = next ? std::optional(keep_text(db, project, TextStream::State, *next))
                                                : std::nullopt;
      Statement ue = db.prepare(
          "UPDATE decision_events SET previous_json=COALESCE(?,previous_json),next_json=COALESCE(?,next_json) WHERE "
          "rowid=?");
      if (p && is_text_token(*p)) ue.bind_blob(1, *p); else ue.bind(1, nullptr);
      if (n && is_text_token(*n)) ue.bind_blob(2, *n); else ue.bind(2, nullptr);
      ue.bind(3, event).run();
    }
  }
  for (const auto& [name, sql] : triggers) db.exec(sql);
}

void add_stored_text_digests(Lease& db) {
  std::vector<std::pair<std::string, std::string>> triggers;
  {
    Statement st = db.prepare(
        "SELECT name,sql FROM sqlite_master WHERE type='trigger' AND tbl_name='stored_texts' AND "
        "name='stored_texts_no_update'");
    while (st.step()) triggers.emplace_back(st.text_at(0), st.text_at(1));
  }
  for (const auto& [name, sql] : triggers) db.exec("DROP TRIGGER " + name);
  std::vector<std::pair<std::string, std::string>> streams;
  {
    Statement st = db.prepare("SELECT DISTINCT project_id,stream FROM stored_texts ORDER BY 1,2");
    while (st.step()) streams.emplace_back(st.text_at(0), st.text_at(1));
  }
  Statement rows = db.prepare(
      "SELECT id,base_id,size,body FROM stored_texts WHERE project_id=? AND stream=? ORDER BY position");
  Statement up = db.prepare("UPDATE stored_texts SET digest=? WHERE id=?");
  for (const auto& [project, stream] : streams) {
    // A row's base comes before it in its stream.
    struct Digested {
      std::string digest;
      std::size_t size;
    };
    std::unordered_map<std::int64_t, Digested> done;
    std::vector<std::int64_t> order;
    rows.reset();
    rows.bind(1, project).bind(2, stream);
    while (rows.step()) {
      const std::int64_t id = rows.int64_at(0);
      const std::size_t size = static_cast<std::size_t>(rows.int64_at(2));
      const bool has_base = !rows.is_null_at(1);
      try {
        const std::string body = decompress(rows.blob_at(3), has_base ? 0 : size);
        std::string digest;
        if (!has_base) {
          if (body.size() != size) continue;
          digest = base::sha256_bytes(body);
        } else {
          auto base = done.find(rows.int64_at(1));
          if (base == done.end()) continue;
          std::size_t at = 0;
          if (get_varint(body, at) != base->second.size || get_varint(body, at) != size) continue;
          digest = digest_of_difference(base->second.digest, body);
        }
        done.emplace(id, Digested{std::move(digest), size});
        order.push_back(id);
      } catch (const AppError& e) {
        if (!is_damaged_text(e)) throw;
      }
    }
    for (const std::int64_t id : order) {
      up.reset();
      up.bind_blob(1, done.at(id).digest).bind(2, id).run();
    }
  }
  for (const auto& [name, sql] : triggers) db.exec(sql);
  kept_for(db.raw())->forget_all();
}

void register_stored_text(sqlite3* conn) {
  kept_for(conn);
  const int rc = sqlite3_create_function_v2(conn, "stored_text", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, conn,
                                            stored_text_function, nullptr, nullptr, forget_connection);
  if (rc != SQLITE_OK) throw AppError::database(sqlite3_errmsg(conn));
  if (sqlite3_create_function_v2(conn, "stored_text_size", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                 stored_text_size_function, nullptr, nullptr, nullptr) != SQLITE_OK)
    throw AppError::database(sqlite3_errmsg(conn));
}

}  // namespace halvesta::store

namespace halvesta::store {

namespace {

// One row checked on its own: its body decodes, its lengths agree with its base's, and its digest
// follows from its body and its base's stored digest. Returns the bytes decoded; throws the damage
// found.
std::size_t check_row(Statement& st) {
  const std::size_t size = static_cast<std::size_t>(st.int64_at(2));
  const bool has_base = !st.is_null_at(1);
  const std::string body = decompress(st.blob_at(3), has_base ? 0 : size);
  if (st.is_null_at(4)) throw damaged("摘要缺失");
  const std::string digest = st.blob_at(4);
  if (!has_base) {
    if (body.size() != size) throw damaged("长度不符");
    if (digest != base::sha256_bytes(body)) throw damaged("与其摘要不符");
    return body.size();
  }
  if (st.is_null_at(5)) throw damaged("找不到基准文本 " + std::to_string(st.int64_at(1)));
  std::size_t at = 0;
  if (get_varint(body, at) != static_cast<std::uint64_t>(st.int64_at(6)) || get_varint(body, at) != size)
    throw damaged("差异与其基准不符");
  // The base's own check covers its stored digest.
  if (digest != digest_of_difference(st.blob_at(7), body)) throw damaged("与其摘要不符");
  return body.size();
}

}  // namespace

StoredTextsCheck check_stored_texts(const Store& store, std::uint64_t budget_bytes, std::uint64_t lease_bytes) {
  StoredTextsCheck out;
  std::uint64_t used = 0;
  std::string project, stream;  // the stream being checked
  bool first_stream = true;
  std::optional<std::int64_t> below;  // its position checked last, or none for a new stream
  while (used < budget_bytes) {
    Lease db = store.lease();
    Transaction tx(db, Transaction::Mode::Deferred);
    if (!below) {
      Statement next = db.prepare(
          first_stream ? "SELECT project_id,stream FROM stored_texts ORDER BY project_id,stream LIMIT 1"
                       : "SELECT project_id,stream FROM stored_texts WHERE (project_id,stream)>(?,?) ORDER BY "
                         "project_id,stream LIMIT 1");
      if (!first_stream) next.bind(1, project).bind(2, stream);
      if (!next.step()) break;
      project = next.text_at(0);
      stream = next.text_at(1);
      first_stream = false;
      below = INT64_MAX;
    }
    Statement st = db.prepare(
        "SELECT s.position,s.base_id,s.size,s.body,s.digest,b.id,b.size,b.digest FROM stored_texts s LEFT JOIN "
        "stored_texts b ON b.id=s.base_id WHERE s.project_id=? AND s.stream=? AND s.position<? ORDER BY s.position "
        "DESC");
    st.bind(1, project).bind(2, stream).bind(3, *below);
    std::uint64_t batch = 0;
    bool done = false;
    while (batch < lease_bytes && used < budget_bytes) {
      if (!st.step()) {
        done = true;
        break;
      }
      const std::int64_t position = st.int64_at(0);
      below = position;
      std::size_t decoded = st.blob_at(3).size();
      ++out.checked;
      try {
        decoded = check_row(st);
      } catch (const AppError& e) {
        if (!is_damaged_text(e)) throw;
        auto it = std::find_if(out.damaged.begin(), out.damaged.end(),
                               [&](const DamagedStream& d) { return d.project_id == project && d.stream == stream; });
        if (it == out.damaged.end()) it = out.damaged.insert(out.damaged.end(), DamagedStream{project, stream, 0, position});
        ++it->texts;
        it->first_position = std::min(it->first_position, position);
      }
      const std::uint64_t cost = std::max<std::uint64_t>(64, decoded);
      batch += cost;
      used += cost;
    }
    // A stream whose rows all came is done; otherwise the next lease goes on below `below`.
    if (done) below.reset();
    tx.commit();
  }
  // The budget ended the check with rows left, or perhaps left.
  if (used >= budget_bytes) {
    if (!below) {
      Lease db = store.lease();
      Statement next = db.prepare("SELECT 1 FROM stored_texts WHERE (project_id,stream)>(?,?) LIMIT 1");
      next.bind(1, project).bind(2, stream);
      out.complete = !next.step();
    } else {
      out.complete = false;
    }
  }
  return out;
}

}  // namespace halvesta::store

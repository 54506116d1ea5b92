#include "store/stored_text.h"

#include <sqlite3.h>
#include <zstd.h>

#include "base/digest.h"
#include "base/runtime.h"
#include "store/text_difference.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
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
// Texts shorter than this stay in their column, sealed: these four bytes, the SHA-256 of the
// text, then the text. Texts written before the seal stay as they were (a JSON text, which never
// starts with a zero byte).
constexpr std::size_t kInlineBelow = 256;
constexpr std::string_view kSealMagic{"\0hvs", 4};
constexpr std::size_t kSealHead = kSealMagic.size() + 32;
// The stream's levels: position p is kept against p - kStep[level] for the highest level whose
// step divides p; a position that kWhole divides is whole.
constexpr std::int64_t kFactor = 32;
constexpr std::array<std::int64_t, 3> kStep{1, kFactor, kFactor* kFactor};
constexpr std::int64_t kWhole = kFactor * kFactor * kFactor;
// Bodies: a kind byte, then the bytes as they are ('r') or zstd frames one after another ('z'), one
// for most bodies, several for one written from pieces (kSmallerBy).
constexpr std::size_t kCompressFrom = 128;
// Texts kept in memory beyond the streams' bases, for reads of recent texts (undo, replay).
constexpr std::size_t kRecentBytes = 32u << 20;
// States kept as their pieces, the latest ones (each holds the chunks changed since it was kept).
constexpr std::size_t kLazyTexts = 16;
// A text given from pieces and kept whole, or against a base this many times smaller or more (a
// project's first receipt with its photos against the receipt of the project made empty), is kept
// as the bytes that replace the base whole followed by the text, compressed as several zstd frames
// one after another (which decode as one): one for what comes before the array, one for each group
// of kFrameChunks of the array's chunks, one for what follows. The groups' frames are kept (with the
// stamps of the pieces they hold) while the stream's bases include such a small one, so that the
// next such text compresses again only the groups that changed.
constexpr std::size_t kSmallerBy = 16;
// A text kept whole, or against a base that many times smaller, is as good a base as a whole one:
// every level's next texts are kept against it instead of against that small base (a project's
// first receipt with its 100,000 photos against the empty project's would otherwise be written
// whole again, as a replacement, at positions 32 and 1,024: megabytes for a one-photo edit).
bool starts_levels(std::size_t base_size, std::size_t size) { return base_size * kSmallerBy <= size; }
constexpr std::size_t kFrameChunks = 2;
// Groups to make again, from this many on, are made on up to kFrameThreads threads (an edit of one
// photo makes one again).
constexpr std::size_t kFramesAlone = 2;
constexpr std::size_t kFrameThreads = 8;


AppError damaged(std::string_view what) { return damaged_text(what); }

std::string seal(std::string_view text) {
  std::string out(kSealMagic);
  out += base::sha256_bytes(text);
  out += text;
  return out;
}

bool is_sealed(std::string_view value) { return value.size() >= kSealHead && value.starts_with(kSealMagic); }

std::string place_name(const TextPlace* place) {
  if (!place) return "行内文本";
  return std::string(place->column) + "（行 " + std::string(place->row) + "）";
}

// The text a sealed value holds, checked against its seal.
std::string_view unsealed(std::string_view value, const TextPlace* place) {
  const std::string_view text = value.substr(kSealHead);
  if (base::sha256_bytes(text) != value.substr(kSealMagic.size(), 32)) throw damaged(place_name(place) + " 与其摘要不符");
  return text;
}

AppError unknown_form(const TextPlace* place) { return damaged(place_name(place) + " 的保存形式无法识别"); }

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

std::string compress(std::string_view bytes) {
  std::string out;
  if (bytes.size() < kCompressFrom) {
    out.reserve(bytes.size() + 1);
    out += 'r';
    out += bytes;
    return out;
  }
  // Into a buffer left as it is given (a string's would be filled first): of a text of tens of
  // megabytes only the pages the frame takes are touched, and only the frame is copied out.
  const std::size_t bound = ZSTD_compressBound(bytes.size());
  const std::unique_ptr<char[]> frame(new char[bound]);
  const std::size_t n = ZSTD_compress(frame.get(), bound, bytes.data(), bytes.size(), 3);
  if (ZSTD_isError(n)) throw AppError::database(std::string("压缩审计文本失败：") + ZSTD_getErrorName(n));
  out.reserve(1 + n);
  out += 'z';
  out.append(frame.get(), n);
  return out;
}

// `bytes` compressed as one zstd frame, appended to `out`.
void append_frame(std::string& out, std::string_view bytes) {
  thread_local const std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> ctx(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  if (!ctx) throw std::bad_alloc();
  const std::size_t at = out.size(), bound = ZSTD_compressBound(bytes.size());
  out.resize(at + bound);
  const std::size_t n = ZSTD_compressCCtx(ctx.get(), out.data() + at, bound, bytes.data(), bytes.size(), 3);
  if (ZSTD_isError(n)) throw AppError::database(std::string("压缩审计文本失败：") + ZSTD_getErrorName(n));
  out.resize(at + n);
}

// The bytes a compressed body's frames record, all together.
std::size_t recorded_size(std::string_view frames) {
  unsigned long long recorded = 0;
  while (!frames.empty()) {
    const unsigned long long n = ZSTD_getFrameContentSize(frames.data(), frames.size());
    const std::size_t compressed = ZSTD_findFrameCompressedSize(frames.data(), frames.size());
    if (n == ZSTD_CONTENTSIZE_ERROR || n == ZSTD_CONTENTSIZE_UNKNOWN || ZSTD_isError(compressed) ||
        (recorded += n) > (1ULL << 32))
      throw damaged("解压失败");
    frames.remove_prefix(compressed);
  }
  return static_cast<std::size_t>(recorded);
}

// The bytes of a body; `size` is a whole text's length, 0 for a difference.
std::string decompress(std::string_view body, std::size_t size) {
  if (body.empty()) throw damaged("内容为空");
  if (body[0] == 'r') return std::string(body.substr(1));
  if (body[0] != 'z') throw damaged("未知的内容形式");
  // A difference's size is the one its frames record.
  if (size == 0) size = recorded_size(body.substr(1));
  std::string out(size, '\0');
  const std::size_t n = ZSTD_decompress(out.data(), out.size(), body.data() + 1, body.size() - 1);
  if (ZSTD_isError(n) || n != size) throw damaged("解压失败");
  return out;
}

// The same bytes given to `part` a piece at a time, never held whole (a whole receipt of a large
// project is tens of megabytes), with the failures of `decompress`; returns how many there were.
template <class Part>
std::size_t decompress_parts(std::string_view body, std::size_t size, Part&& part) {
  if (body.empty()) throw damaged("内容为空");
  if (body[0] == 'r') {
    part(body.substr(1));
    return body.size() - 1;
  }
  if (body[0] != 'z') throw damaged("未知的内容形式");
  if (size == 0) size = recorded_size(body.substr(1));
  const std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!ctx) throw std::bad_alloc();
  std::string buffer(std::min<std::size_t>(size, std::size_t{1} << 18) + 1, '\0');
  ZSTD_inBuffer in{body.data() + 1, body.size() - 1, 0};
  std::size_t total = 0, left = 1;
  while (in.pos < in.size || left != 0) {
    ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
    left = ZSTD_decompressStream(ctx.get(), &out, &in);
    if (ZSTD_isError(left) || (out.pos == 0 && in.pos == in.size && left != 0)) throw damaged("解压失败");
    if ((total += out.pos) > size) throw damaged("解压失败");
    if (out.pos) part(std::string_view(buffer.data(), out.pos));
  }
  if (total != size) throw damaged("解压失败");
  return total;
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
  Text text;                           // held for a text given whole, or read ahead (`warm_stream`)
  std::shared_ptr<const Shape> shape;  // for one given from pieces
  std::string digest;                  // as `Known`; empty when not known yet
};

struct Stream {
  Kept last;                                 // the stream's last text
  std::array<Kept, kStep.size()> bases;      // the last text at a multiple of each level's step
  // For a base found again in the database (after a start), whose text is neither held nor given
  // from pieces of this run: the last text as edits of the base's text, so that a later text is
  // kept against the base without its text being read (`warm_stream`).
  std::array<std::optional<TextEdits>, kStep.size()> last_from_base;
};

std::size_t size_of(const PiecedText& t) { return t.head.size() + t.array.size + t.tail.size(); }

}  // namespace

// The frames of an array's chunk groups (see kFrameChunks) within one run of its list, each with
// the run's count when it was made and its chunks' sizes: a group whose pieces none changed since
// (their stamps, `ArrayPieces::changed_at`) holds the same bytes. No chunk is held, so a list
// written again (a new run, as after an import) lets its old chunks go.
struct detail::Frames {
  struct Group {
    std::uint64_t count = 0;
    std::vector<std::size_t> sizes;
    std::string frame;
  };
  std::uint64_t run = 0;
  std::vector<Group> groups;

  // Each group made again whose pieces changed since it was made, from `chunks` (those of `array`,
  // or the same held while they are compressed off the connection).
  void up_to_date(const ArrayPieces& array, const std::vector<std::shared_ptr<std::string>>& chunks) {
    if (array.run != run) groups.clear();
    run = array.run;
    groups.resize((chunks.size() + kFrameChunks - 1) / kFrameChunks);
    const std::vector<std::size_t>& starts = *array.starts;
    const std::vector<std::uint64_t>& changed_at = *array.changed_at;
    std::size_t at = 0, piece = 0;  // the group's first byte in the text; the first piece starting there or after
    std::vector<std::size_t> changed;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      Group& group = groups[g];
      const std::size_t first = g * kFrameChunks, end = std::min(chunks.size(), first + kFrameChunks);
      std::size_t bytes = 0;
      bool same = group.sizes.size() == end - first;
      for (std::size_t k = first; k < end; ++k) {
        same = same && group.sizes[k - first] == chunks[k]->size();
        bytes += chunks[k]->size();
      }
      for (; piece < changed_at.size() && starts[piece] < at + bytes; ++piece)
        same = same && changed_at[piece] <= group.count;
      at += bytes;
      if (!same) changed.push_back(g);
    }
    // The groups are compressed apart, so those to make again are made side by side (a whole
    // large text's are many).
    base::in_parallel(changed.size(), changed.size() < kFramesAlone ? 1 : kFrameThreads, [&](std::size_t i) {
      Group& group = groups[changed[i]];
      const std::size_t first = changed[i] * kFrameChunks, end = std::min(chunks.size(), first + kFrameChunks);
      std::string joined;
      group.sizes.clear();
      for (std::size_t k = first; k < end; ++k) {
        joined += *chunks[k];
        group.sizes.push_back(chunks[k]->size());
      }
      group.count = array.count;
      group.frame.clear();
      append_frame(group.frame, joined);
    });
  }
};

namespace {

// The body of `lead`, the array and `tail` one after another, as frames (the array's from
// `frames`, brought up to date).
std::string framed_body(detail::Frames& frames, std::string_view lead, const ArrayPieces& array, std::string_view tail) {
  frames.up_to_date(array, *array.chunks);
  std::size_t n = 1 + ZSTD_compressBound(lead.size()) + ZSTD_compressBound(tail.size());
  for (const detail::Frames::Group& g : frames.groups) n += g.frame.size();
  std::string out;
  out.reserve(n);
  out += 'z';
  if (!lead.empty()) append_frame(out, lead);
  for (const detail::Frames::Group& g : frames.groups) out += g.frame;
  if (!tail.empty()) append_frame(out, tail);
  return out;
}

// The digest of `lead`, the array and `tail` one after another: a whole text's, or with
// `base_digest` a difference's (`digest_of_difference`).
std::string digest_of_pieces(const std::string* base_digest, std::string_view lead, const ArrayPieces& array,
                             std::string_view tail) {
  base::Digest d(base::DigestKind::Sha256);
  if (base_digest) d.update(*base_digest);
  d.update(lead);
  array.each([&](std::string_view chunk) { d.update(chunk); });
  d.update(tail);
  return d.finish_bytes();
}

std::string whole_of(const PiecedText& t) {
  std::string out;
  out.reserve(size_of(t));
  out.append(t.head);
  t.array.each([&](std::string_view chunk) { out.append(chunk); });
  out.append(t.tail);
  return out;
}

// The same as the pieces it is made of, held (the array's chunks are not copied).
base::TextRope rope_of(const PiecedText& t) {
  base::TextRope out(std::string{t.head});
  t.array.append_to(out);
  out.append(std::string(t.tail));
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
    const std::string_view now = t.array.within(starts[i], starts[i + 1] - 1 - starts[i]);
    w.same(b->starts[i] - done);
    if (auto it = earlier.find(i); it != earlier.end() && it->second.size() == size)
      w.compare(it->second, now);
    else
      w.replace(size, now);
    done = b->starts[i + 1] - 1;
  }
  // The base's closing "]" (the last byte of its array), and before it the pieces appended since.
  w.same(b->starts[n] - 1 - done);
  w.compare("]", t.array.copy(n ? starts[n] - 1 : 1));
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
  struct Lazy {
    base::TextRope text;
    std::string digest;
  };
  std::deque<std::pair<std::int64_t, Lazy>> lazy;  // newest first, at most kLazyTexts
  std::unordered_map<std::string, Frames> frames;  // by stream, as `streams`
  // While the step of migration 46 writes and reads rows that have no digest column yet.
  bool without_digests = false;
  // While a reader goes through a stream's texts newest first (`ReadingNewestFirst`).
  int newest_first = 0;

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
  // A text given as pieces, kept as them (held, not copied) until it is read: put together then.
  // Most are never read again; undo and redo read the latest.
  void remember_pieces(std::int64_t id, base::TextRope text, std::string digest) {
    lazy.emplace_front(id, Lazy{std::move(text), std::move(digest)});
    if (lazy.size() > kLazyTexts) lazy.pop_back();
  }
  // The text, or none when it is not in memory.
  Known* find(std::int64_t id) {
    auto it = recent_at.find(id);
    if (it == recent_at.end()) {
      const auto l = std::find_if(lazy.begin(), lazy.end(), [&](const auto& e) { return e.first == id; });
      if (l == lazy.end()) return nullptr;
      Known known{std::make_shared<const std::string>(l->second.text.joined()), std::move(l->second.digest)};
      lazy.erase(l);
      remember(id, std::move(known));
      return &recent.front().second;
    }
    recent.splice(recent.begin(), recent, it->second);
    return &it->second->second;
  }
  void forget_all() {
    lazy.clear();
    streams.clear();
    frames.clear();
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

// Runs `step` on `row`, a damaged text it finds named as that row's.
template <class Step>
auto on_row(const Row& row, Step&& step) {
  try {
    return step();
  } catch (const AppError& e) {
    if (!is_damaged_text(e) || e.message().find(" 文本第 ") != std::string::npos) throw;
    throw damaged_row(row, "：" + e.message().substr(damaged("").message().size()));
  }
}

// The decoded body of a row (a whole text, or a difference from its base), checked against the
// row's digest, which is put in `digest` (`base_digest` is the base's, none for a whole text).
std::string checked_body(const Row& row, const std::string* base_digest, bool without_digests, std::string& digest) {
  return on_row(row, [&] {
    std::string body = decompress(row.body, row.base ? 0 : row.size);
    if (!without_digests) {
      if (!row.digest || row.digest->size() != 32) throw damaged_row(row, "的摘要缺失或无效");
      digest = base_digest ? digest_of_difference(*base_digest, body) : base::sha256_bytes(body);
      if (digest != *row.digest) throw damaged_row(row, "与其摘要不符");
    }
    if (!row.base && body.size() != row.size) throw damaged_row(row, "长度不符");
    return body;
  });
}

// A row of a chain the caller asks for along the way: the chain's text as edits of that row's
// text, and that row's digest; no edits when the chain does not pass through it.
struct FromRow {
  std::int64_t id = 0;
  std::optional<TextEdits> edits;
  std::string digest;
};

// A kept text read through its chain: the text the chain starts from (a whole row, or a text in
// memory), the text asked for as edits of it, and its digest. Every difference of the chain is
// applied to the edits, none to a text: a chain costs what its differences change.
struct Chain {
  Known bottom;
  TextEdits edits{0};
  std::string digest;
};

// The largest text whose chain's texts on the way are kept in memory while a reader goes newest
// first: each is the text such a reader asks for next, which would otherwise read the same chain
// again less one row.
constexpr std::size_t kOnTheWayBytes = kRecentBytes / 64;

Chain read_chain(sqlite3* conn, detail::StoredTexts& kept, std::int64_t id, std::vector<FromRow>* from = nullptr,
                 bool keep_on_the_way = false) {
  // The chain down to a text in memory or a whole one, then up again, each row checked on the way.
  std::vector<Row> rows;
  Chain chain;
  std::int64_t at = id;
  for (;;) {
    if (rows.size() > 4 * kFactor * kStep.size()) throw damaged("差异链过长");
    if (Known* k = kept.find(at); k && !rows.empty()) {
      chain.bottom = *k;
      break;
    }
    Row row = read_row(conn, at, !kept.without_digests);
    const std::optional<std::int64_t> base = row.base;
    rows.push_back(std::move(row));
    if (!base) break;
    at = *base;
  }
  const auto reached = [&](std::int64_t row_id, std::size_t size, const std::string& digest) {
    if (from)
      for (FromRow& f : *from)
        if (f.id == row_id && !f.edits) f = FromRow{row_id, TextEdits(size), digest};
  };
  auto it = rows.rbegin();
  if (!chain.bottom.text) {
    const Row& whole = *it++;
    std::string body = checked_body(whole, nullptr, kept.without_digests, chain.bottom.digest);
    chain.bottom.text = std::make_shared<const std::string>(std::move(body));
    if (from) reached(whole.id, whole.size, chain.bottom.digest);
  } else if (from) {
    reached(at, chain.bottom.text->size(), chain.bottom.digest);
  }
  chain.edits = TextEdits(chain.bottom.text->size());
  chain.digest = chain.bottom.digest;
  for (; it != rows.rend(); ++it) {
    const Row& row = *it;
    std::string digest;
    const std::string body = checked_body(row, &chain.digest, kept.without_digests, digest);
    on_row(row, [&] {
      chain.edits.apply(body);
      if (from)
        for (FromRow& f : *from)
          if (f.edits) f.edits->apply(body);
    });
    if (chain.edits.size() != row.size) throw damaged_row(row, "长度不符");
    chain.digest = std::move(digest);
    if (from) reached(row.id, row.size, chain.digest);
    if (keep_on_the_way && row.id != id && row.size <= kOnTheWayBytes)
      kept.remember(row.id, Known{std::make_shared<const std::string>(chain.edits.text(*chain.bottom.text)), chain.digest});
  }
  return chain;
}

Known decode(sqlite3* conn, detail::StoredTexts& kept, std::int64_t id) {
  if (Known* k = kept.find(id)) return *k;
  Chain chain = read_chain(conn, kept, id, nullptr, kept.newest_first > 0);
  Known text{std::make_shared<const std::string>(chain.edits.text(*chain.bottom.text)), std::move(chain.digest)};
  // A reader going newest first asks for a large text once: it is not kept beside the copy it is
  // given (a large project's states, tens of megabytes, held twice while its page is written).
  if (kept.newest_first == 0 || text.text->size() <= kOnTheWayBytes) kept.remember(id, text);
  return text;
}

// `stored_text(value)`, or `stored_text(value, column, row)` with what names the value where it
// is found damaged (read only then).
void stored_text_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  sqlite3_value* v = argv[0];
  const int type = sqlite3_value_type(v);
  if (type != SQLITE_BLOB && type != SQLITE_TEXT) {
    sqlite3_result_value(ctx, v);
    return;
  }
  const auto value_of = [](sqlite3_value* arg) {
    const auto* bytes = static_cast<const char*>(sqlite3_value_blob(arg));
    return std::string_view(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_value_bytes(arg)));
  };
  const std::string_view value = value_of(v);
  try {
    std::string column, row;
    TextPlace place;
    const auto where = [&]() -> const TextPlace* {
      if (argc < 3) return nullptr;
      column = value_of(argv[1]);
      row = value_of(argv[2]);
      place = {column, row};
      return &place;
    };
    if (type == SQLITE_TEXT) {
      // A text as written before the seal, which no JSON text can begin with a zero byte.
      if (!value.empty() && value[0] == '\0') throw unknown_form(where());
      sqlite3_result_value(ctx, v);
      return;
    }
    if (is_sealed(value)) {
      const std::string_view text = unsealed(value, where());
      sqlite3_result_text64(ctx, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      return;
    }
    if (!is_text_token(value)) throw unknown_form(where());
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
  if (is_sealed(value)) return sqlite3_result_int64(ctx, static_cast<std::int64_t>(value.size() - kSealHead));
  if (!is_text_token(value)) return sqlite3_result_int64(ctx, static_cast<std::int64_t>(value.size()));
  try {
    sqlite3_result_int64(ctx, static_cast<std::int64_t>(read_row(sqlite3_context_db_handle(ctx), id_of(value)).size));
  } catch (const AppError& e) {
    sqlite3_result_error(ctx, e.message().c_str(), -1);
  }
}

void forget_texts_of(void* conn) {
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
// asked for. Each level's base is its row at the last multiple of its step, or the latest row
// after it that started the levels afresh (`starts_levels`), as `keep` chose them.
Stream reload(Lease& db, std::string_view project_id, std::string_view stream, const Kept& last) {
  Stream s;
  s.last = last;
  Statement st = db.prepare(
      "SELECT s.id,s.position,s.size FROM stored_texts s LEFT JOIN stored_texts b ON b.id=s.base_id WHERE "
      "s.project_id=?1 AND s.stream=?2 AND s.position BETWEEN ?3 AND ?4 AND (s.position=?3 OR s.base_id IS NULL OR "
      "b.size*?5<=s.size) ORDER BY s.position DESC LIMIT 1");
  for (std::size_t level = 0; level < kStep.size(); ++level) {
    const std::int64_t position = last.position - last.position % kStep[level];
    st.reset();
    st.bind(1, project_id).bind(2, stream).bind(3, position).bind(4, last.position);
    st.bind(5, static_cast<std::int64_t>(kSmallerBy));
    if (!st.step()) throw damaged("文本序列缺少位置 " + std::to_string(position));
    s.bases[level] = {st.int64_at(0), st.int64_at(1), static_cast<std::size_t>(st.int64_at(2)), nullptr, nullptr, {}};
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

ReadingNewestFirst::ReadingNewestFirst(Lease& db) : kept_(kept_for(db.raw())) { ++kept_->newest_first; }
ReadingNewestFirst::~ReadingNewestFirst() { --kept_->newest_first; }

AppError damaged_text(std::string_view what) {
  return AppError::database(std::string(kDamagedText) + std::string(what));
}

bool is_damaged_text(const AppError& error) {
  return error.code() == "DATABASE" && error.message().find(kDamagedText) != std::string::npos;
}

bool is_text_token(std::string_view value) { return value.size() == kTokenSize && value.starts_with(kMagic); }

namespace {

std::string_view stream_name(TextStream which) { return which == TextStream::State ? "state" : "receipt"; }

std::string stream_key(std::string_view project_id, std::string_view stream) {
  std::string key(project_id);
  key += '\n';
  key += stream;
  return key;
}

// Whether the stream's next texts given from pieces of about `size` bytes are kept whole or
// against a much smaller base (kSmallerBy): a stream without texts, or one with such a base.
bool frames_wanted(const Stream* s, std::size_t size) {
  return !s || std::any_of(s->bases.begin(), s->bases.end(), [&](const Kept& b) { return b.size * kSmallerBy <= size; });
}

// The stream as this connection keeps it, found again from the database when the connection
// keeps none or one the database no longer has (after a restart or a rollback); none for a stream
// without texts.
Stream* stream_for(Lease& db, detail::StoredTexts& kept, std::string_view project_id, std::string_view stream) {
  const std::string key = stream_key(project_id, stream);
  const std::optional<Kept> last = last_row(db, project_id, stream);
  auto it = kept.streams.find(key);
  if (it != kept.streams.end() && (!last || last->id != it->second.last.id || last->position != it->second.last.position)) {
    kept.streams.erase(it);
    it = kept.streams.end();
  }
  if (it == kept.streams.end() && last) it = kept.streams.emplace(key, reload(db, project_id, stream, *last)).first;
  return it == kept.streams.end() ? nullptr : &it->second;
}

// Keeps `t`; `given` is its text when it was given whole.
std::string keep(Lease& db, std::string_view project_id, TextStream which, const PiecedText& t, Text whole) {
  const std::size_t size = size_of(t);
  const std::string_view stream = stream_name(which);
  detail::StoredTexts& kept = *kept_for(db.raw());
  Stream* s = stream_for(db, kept, project_id, stream);
  const std::int64_t position = s ? s->last.position + 1 : 0;
  const int level = s ? level_of(position) : -1;
  // Level 0 is kept against the last text, level n against the last text at a multiple of its step.
  const Kept* base = level < 0 ? nullptr : &s->bases[static_cast<std::size_t>(level)];
  // A base much smaller than a text given from pieces is replaced whole (kSmallerBy).
  const bool pieced = t.array.starts && t.array.chunks;
  const auto much_smaller = [&](const Kept& k) { return pieced && k.size * kSmallerBy <= size; };
  // The text put together, only when it is compared or kept whole.
  const auto text = [&]() -> const std::string& {
    if (!whole) whole = std::make_shared<const std::string>(whole_of(t));
    return *whole;
  };
  // The difference kept: the one from the last text (not copied: it also carries the bases' edits
  // forward below) or one of its own from the level's base.
  std::optional<std::string> to_last, from_level;
  const std::string* difference = nullptr;
  bool replaced_whole = false;
  std::string digest_of_base;
  if (s && !(level == 0 && much_smaller(s->last))) {
    // A text equal to the last one is the last one. The difference from the last text also
    // carries the last text's edits from the bases read at a start forward.
    const bool edits_kept = std::any_of(s->last_from_base.begin(), s->last_from_base.end(),
                                        [](const std::optional<TextEdits>& e) { return e.has_value(); });
    to_last = spliced_difference(s->last, t);
    std::string last_digest = s->last.digest;
    if (!to_last && (level == 0 || size == s->last.size || edits_kept))
      if (std::optional<Known> last_text = text_at_hand(db, kept, s->last)) {
        to_last = text_difference(*last_text->text, text());
        last_digest = last_text->digest;
      }
    if (to_last && leaves_as_is(*to_last)) return token_of(s->last.id);
    if (level == 0 && to_last) {
      difference = &*to_last;
      digest_of_base = std::move(last_digest);
    }
  }
  if (base && !difference && much_smaller(*base)) {
    if (!base->digest.empty() || kept.without_digests) {
      digest_of_base = base->digest;
      replaced_whole = true;
    } else if (std::optional<Known> base_text = text_at_hand(db, kept, *base)) {
      digest_of_base = base_text->digest;
      replaced_whole = true;
    }
  }
  if (base && !difference && !replaced_whole) {
    from_level = spliced_difference(*base, t);
    const std::optional<TextEdits>& from_base = s->last_from_base[static_cast<std::size_t>(level)];
    if (from_level) {
      digest_of_base = base->digest;
    } else if (from_base && to_last && (kept.without_digests || !base->digest.empty())) {
      // The base's text is not read: the difference from it is the last text's edits from it
      // followed by the difference from the last text.
      TextEdits edits = *from_base;
      edits.apply(*to_last);
      from_level = edits.difference(base->size);
      digest_of_base = base->digest;
    } else if (std::optional<Known> base_text = text_at_hand(db, kept, *base)) {
      from_level = text_difference(*base_text->text, text());
      digest_of_base = base_text->digest;
    }
    if (from_level) difference = &*from_level;
  }
  // A base found damaged is left out of every later chain: the text is kept whole.
  if (!difference && !replaced_whole) base = nullptr;
  // A text given from pieces and kept as a difference is not needed whole again (but as a state
  // read back lately, below): not held while its difference is compressed and digested.
  if (base && pieced && which != TextStream::State) whole.reset();
  const std::string key = stream_key(project_id, stream);
  // A large text given from pieces and kept whole, or replacing its base whole, is written from
  // its pieces as frames, of which only the groups changed since the last such text are made.
  const bool framed = pieced && (replaced_whole || !base) && size >= kCompressFrom;
  std::string body, digest;
  if (framed) {
    std::string lead = replaced_whole ? replacing_whole(base->size, size) : std::string();
    lead += t.head;
    // The digest is taken beside the frames' making (both only read the pieces).
    detail::Frames& frames = kept.frames[key];
    base::in_parallel(kept.without_digests ? 1 : 2, 2, [&](std::size_t part) {
      if (part == 0)
        body = framed_body(frames, lead, t.array, t.tail);
      else
        digest = digest_of_pieces(replaced_whole ? &digest_of_base : nullptr, lead, t.array, t.tail);
    });
  } else {
    body = compress(base ? std::string_view(*difference) : std::string_view(text()));
    if (!kept.without_digests)
      digest = base ? digest_of_difference(digest_of_base, *difference) : base::sha256_bytes(text());
  }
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
    st.bind(6, static_cast<std::int64_t>(size));
    // The body (megabytes for a whole receipt) is not copied: it outlives the statement's run.
    if (sqlite3_bind_blob64(st.raw(), 7, body.data(), body.size(), SQLITE_STATIC) != SQLITE_OK)
      throw AppError::database(sqlite3_errmsg(db.raw()));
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
      if (whole)
        kept.remember(id, Known{whole, digest});
      else
        kept.remember_pieces(id, rope_of(t), digest);
    }
  } else {
    next_last.text = whole;
    kept.remember(id, Known{whole, digest});
  }
  Stream next = s ? std::move(*s) : Stream{};
  next.last = std::move(next_last);
  const bool starts_afresh = !base || starts_levels(base->size, size);
  for (std::size_t l = 0; l < kStep.size(); ++l) {
    std::optional<TextEdits>& edits = next.last_from_base[l];
    if (position % kStep[l] == 0 || starts_afresh) {
      next.bases[l] = next.last;
      edits.reset();
    } else if (edits && to_last) {
      edits->apply(*to_last);
    } else {
      edits.reset();
    }
  }
  // The groups' frames are kept, up to date with this text, while a later text of the stream may be
  // kept against a much smaller base; a text kept from what changed brings only those groups up
  // to date. A list written again (a new run) would have every group made again here: they are
  // let go, and made when a text is next kept whole or against such a base.
  if (pieced) {
    auto f = kept.frames.find(key);
    if (!frames_wanted(&next, size) || (f != kept.frames.end() && f->second.run != t.array.run && !framed))
      kept.frames.erase(key);
    else if (f != kept.frames.end() && !framed)
      f->second.up_to_date(t.array, *t.array.chunks);
  }
  kept.streams[key] = std::move(next);
  return token_of(id);
}

}  // namespace

std::string keep_text(Lease& db, std::string_view project_id, TextStream which, std::string text) {
  if (text.size() < kInlineBelow) return seal(text);
  auto whole = std::make_shared<const std::string>(std::move(text));
  return keep(db, project_id, which, PiecedText{*whole, {}, {}}, whole);
}

std::string keep_text(Lease& db, std::string_view project_id, TextStream which, const PiecedText& text) {
  if (size_of(text) < kInlineBelow) return seal(whole_of(text));
  return keep(db, project_id, which, text, nullptr);
}

void warm_stream(Lease& db, std::string_view project_id, TextStream which, const ArrayPieces* array) {
  detail::StoredTexts& kept = *kept_for(db.raw());
  Stream* s = stream_for(db, kept, project_id, stream_name(which));
  if (!s || s->last.text || s->last.shape) return;
  std::vector<FromRow> from;
  for (const Kept& b : s->bases)
    if (b.id != s->last.id && !b.text && !b.shape) from.push_back(FromRow{b.id, std::nullopt, {}});
  Chain chain;
  try {
    chain = read_chain(db.raw(), kept, s->last.id, &from);
  } catch (const AppError& e) {
    // A damaged stream is told when its text is read; its next text is kept whole.
    if (!is_damaged_text(e)) throw;
    return;
  }
  const std::string& bottom = *chain.bottom.text;
  s->last.digest = chain.digest;
  // The last text as the pieces given now, when it holds their array as it is: the next text is
  // then kept from the pieces changed since, without either text being put together.
  if (array && array->starts && array->size <= chain.edits.size()) {
    const ArrayPieces& a = *array;
    const std::size_t rest = chain.edits.size() - a.size;
    const std::string probe = a.copy(0, 256);
    const std::string front = chain.edits.text(bottom, 0, rest + probe.size());
    const auto holds_array_at = [&](std::size_t at) {
      bool holds = true;
      a.each([&](std::string_view chunk) {
        holds = holds && chain.edits.holds_at(bottom, at, chunk);
        at += chunk.size();
      });
      return holds;
    };
    for (std::size_t at = front.find(probe); at != std::string::npos && at <= rest; at = front.find(probe, at + 1)) {
      if (!holds_array_at(at)) continue;
      s->last.shape = std::make_shared<const Shape>(Shape{a.run, a.count, front.substr(0, at),
                                                          chain.edits.text(bottom, at + a.size, rest - at), *a.starts});
      break;
    }
  }
  if (!s->last.shape) s->last.text = std::make_shared<const std::string>(chain.edits.text(bottom));
  for (std::size_t l = 0; l < kStep.size(); ++l) {
    Kept& b = s->bases[l];
    if (b.id == s->last.id) {
      b = s->last;
      continue;
    }
    for (FromRow& f : from)
      if (f.id == b.id && f.edits) {
        b.digest = f.digest;
        s->last_from_base[l] = f.edits;
      }
  }
}

void bind_kept(Statement& st, int index, const std::string& value) {
  if (is_stored_form(value))
    st.bind_blob(index, value);
  else
    st.bind_unowned(index, value);
}

std::optional<FramesAhead> frames_ahead(Lease& db, std::string_view project_id, TextStream which,
                                        const ArrayPieces& array) {
  detail::StoredTexts& kept = *kept_for(db.raw());
  const std::string_view stream = stream_name(which);
  if (!array.starts || !array.chunks || array.size < kCompressFrom) return std::nullopt;
  if (!frames_wanted(stream_for(db, kept, project_id, stream), array.size)) return std::nullopt;
  const std::string key = stream_key(project_id, stream);
  if (kept.frames.contains(key)) return std::nullopt;
  // The pieces' starts and stamps as they are now, for the chunks held meanwhile.
  FramesAhead ahead{key, *array.chunks, array, {}, {}, nullptr};
  ahead.starts = *array.starts;
  ahead.changed_at = *array.changed_at;
  return ahead;
}

void make_frames(FramesAhead& ahead) {
  ArrayPieces array = ahead.array;
  array.chunks = &ahead.chunks;
  array.starts = &ahead.starts;
  array.changed_at = &ahead.changed_at;
  ahead.frames = std::make_shared<detail::Frames>();
  ahead.frames->up_to_date(array, ahead.chunks);
}

void keep_frames(Lease& db, FramesAhead ahead) {
  if (!ahead.frames) return;
  detail::StoredTexts& kept = *kept_for(db.raw());
  const std::size_t newline = ahead.stream.find('\n');
  const std::string_view project_id = std::string_view(ahead.stream).substr(0, newline);
  const std::string_view stream = std::string_view(ahead.stream).substr(newline + 1);
  std::size_t size = 0;
  for (const std::shared_ptr<std::string>& c : ahead.chunks) size += c->size();
  // Unless a text written meanwhile made frames of its own or left the stream needing none.
  if (kept.frames.contains(ahead.stream) || !frames_wanted(stream_for(db, kept, project_id, stream), size)) return;
  kept.frames.emplace(std::move(ahead.stream), std::move(*ahead.frames));
}

std::string seal_text(std::string_view text) { return seal(text); }

bool is_stored_form(std::string_view value) { return is_text_token(value) || is_sealed(value); }

std::shared_ptr<const std::string> shared_text_of(Lease& db, std::string_view value, bool is_blob,
                                                  const TextPlace* place) {
  if (!is_blob) {
    if (!value.empty() && value[0] == '\0') throw unknown_form(place);
    return std::make_shared<const std::string>(value);
  }
  if (is_sealed(value)) return std::make_shared<const std::string>(unsealed(value, place));
  if (!is_text_token(value)) throw unknown_form(place);
  return decode(db.raw(), *kept_for(db.raw()), id_of(value)).text;
}

std::string text_of(Lease& db, std::string_view value, bool is_blob, const TextPlace* place) {
  return *shared_text_of(db, value, is_blob, place);
}

std::shared_ptr<const std::string> shared_text_at(Lease& db, const Statement& st, int column, const TextPlace* place) {
  const bool is_blob = sqlite3_column_type(st.raw(), column) == SQLITE_BLOB;
  return shared_text_of(db, is_blob ? st.blob_at(column) : st.text_at(column), is_blob, place);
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
          const DifferenceSizes sizes = difference_sizes(body);
          if (sizes.base != base->second.size || sizes.text != size) continue;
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
                                            stored_text_function, nullptr, nullptr, forget_texts_of);
  if (rc != SQLITE_OK) throw AppError::database(sqlite3_errmsg(conn));
  if (sqlite3_create_function_v2(conn, "stored_text", 3, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                 stored_text_function, nullptr, nullptr, nullptr) != SQLITE_OK)
    throw AppError::database(sqlite3_errmsg(conn));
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
// The body is decoded and digested a piece at a time, never held whole.
std::size_t check_row(Statement& st) {
  const std::size_t size = static_cast<std::size_t>(st.int64_at(2));
  const bool has_base = !st.is_null_at(1);
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(st.raw(), 3));
  const std::string_view body(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(st.raw(), 3)));
  const bool no_digest = st.is_null_at(4);
  if (has_base && st.is_null_at(5)) {
    decompress_parts(body, 0, [](std::string_view) {});
    if (no_digest) throw damaged("摘要缺失");
    throw damaged("找不到基准文本 " + std::to_string(st.int64_at(1)));
  }
  // A whole text's digest is of its bytes; a difference's of its base's digest and its bytes.
  base::Digest digest(base::DigestKind::Sha256);
  if (has_base) digest.update(st.blob_at(7));
  std::string head;  // a difference's first bytes: its lengths
  const std::size_t decoded = decompress_parts(body, has_base ? 0 : size, [&](std::string_view part) {
    digest.update(part);
    if (has_base && head.size() < 32) head.append(part.substr(0, 32 - head.size()));
  });
  if (no_digest) throw damaged("摘要缺失");
  if (!has_base && decoded != size) throw damaged("长度不符");
  if (has_base) {
    const DifferenceSizes sizes = difference_sizes(head);
    if (sizes.base != static_cast<std::uint64_t>(st.int64_at(6)) || sizes.text != size) throw damaged("差异与其基准不符");
  }
  // The base's own check covers its stored digest.
  if (st.blob_at(4) != digest.finish_bytes()) throw damaged("与其摘要不符");
  return decoded;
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

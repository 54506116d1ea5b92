#pragma once
// A list of records kept written as one JSON array text, one piece per record: after a change to a
// few records only their pieces are written again and spliced in, so a reply or stored text that
// carries the whole list copies it instead of writing every record again. The owner says which
// records changed (`changed`) or that the list itself changed (`drop`); `text` brings the array up
// to date with the records given, which must be the list the pieces were written from.
//
// The text is kept in chunks of whole pieces, so that a piece that grows or shrinks moves only the
// bytes of its chunk, not the rest of a text of tens of megabytes. The chunks can be held past the
// next change (`rope`, a reply written out after the store is let go): a change to a chunk still
// held elsewhere writes a copy of that chunk, and the holder's text stays as it was.
//
// It also counts what changed, so that a text made of the array can be compared with an earlier
// one without reading either (`pieces`): each time every piece is written the list starts a new
// run (a number no other list has used), and within a run each piece whose bytes change is stamped
// with the count of such changes.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.h"
#include "base/text_rope.h"

namespace halvesta::store {

// The bytes piece `index` held before its change at count `count`.
struct ReplacedPiece {
  std::uint64_t count;
  std::size_t index;
  std::string bytes;
};

// The array text of a list and how it came to be, as `SplicedList::pieces` gives it: the text is
// `chunks` one after another (`size` bytes; chunk k starts at `chunk_at[k]`); piece i is
// `[starts[i], starts[i + 1] - 1)` of it (each piece ends one byte before the next start) and lies
// within one chunk, and it last changed at count `changed_at[i]` of run `run`; `count` is the run's
// count now. `replaced` holds the pieces' earlier bytes for the changes after count `forgotten`,
// oldest first. Valid until the list changes. A default one is the empty text.
struct ArrayPieces {
  std::size_t size = 0;
  const std::vector<std::shared_ptr<std::string>>* chunks = nullptr;
  const std::vector<std::size_t>* chunk_at = nullptr;
  std::uint64_t run = 0, count = 0;
  const std::vector<std::size_t>* starts = nullptr;
  const std::vector<std::uint64_t>* changed_at = nullptr;
  const std::deque<ReplacedPiece>* replaced = nullptr;
  std::uint64_t forgotten = 0;

  // Each chunk's bytes in turn, as `f(std::string_view)`.
  template <class F>
  void each(F&& f) const {
    if (chunks)
      for (const std::shared_ptr<std::string>& c : *chunks) f(std::string_view(*c));
  }
  // `n` bytes from `at` that lie within one chunk (a piece or a part of one).
  std::string_view within(std::size_t at, std::size_t n) const {
    const std::size_t k = chunk_of(at);
    return std::string_view(*(*chunks)[k]).substr(at - (*chunk_at)[k], n);
  }
  // `n` bytes from `at` (to the end by default), across chunks.
  std::string copy(std::size_t at, std::size_t n = std::string::npos) const {
    std::string out;
    if (!chunks || at >= size) return out;
    n = std::min(n, size - at);
    out.reserve(n);
    for (std::size_t k = chunk_of(at); k < chunks->size() && out.size() < n; ++k) {
      const std::string_view c(*(*chunks)[k]);
      const std::size_t from = at > (*chunk_at)[k] ? at - (*chunk_at)[k] : 0;
      out.append(c.substr(from, n - out.size()));
    }
    return out;
  }
  // The chunks, held, after what `out` holds already.
  void append_to(base::TextRope& out) const {
    if (chunks)
      for (const std::shared_ptr<std::string>& c : *chunks) out.append(std::shared_ptr<const std::string>(c));
  }

 private:
  std::size_t chunk_of(std::size_t at) const {
    return static_cast<std::size_t>(std::upper_bound(chunk_at->begin(), chunk_at->end(), at) - chunk_at->begin()) - 1;
  }
};

inline std::uint64_t next_spliced_run() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

template <class Record>
class SplicedList {
 public:
  using Writer = void (*)(std::string&, const Record&);
  explicit SplicedList(Writer write) : write_(write) {}

  // Every piece is written again at the next use.
  void drop() {
    valid_ = false;
    dirty_.clear();
  }
  // Record `i` is written again at the next use.
  void changed(std::size_t i) {
    if (valid_) dirty_.push_back(i);
  }
  bool valid() const { return valid_; }

  // The array text of `records` ("[" pieces joined by "," "]") in one string, valid until the next
  // use of the list (which lets it go: the chunks stay the text); throws what the writer throws,
  // and then writes every piece again at the next use.
  std::string_view text(const std::vector<Record>& records) {
    up_to_date(records);
    joined_.reserve(size_);
    for (const std::shared_ptr<std::string>& c : chunks_) joined_ += *c;
    return joined_;
  }

  // `text` as its chunks, held: it stays as it is while held, whatever the list does next.
  base::TextRope rope(const std::vector<Record>& records) {
    base::TextRope out;
    pieces(records).append_to(out);
    return out;
  }

  // `text` as its chunks, with its run and stamps.
  ArrayPieces pieces(const std::vector<Record>& records) {
    up_to_date(records);
    return {size_, &chunks_, &chunk_at_, run_, count_, &starts_, &changed_at_, &replaced_, forgotten_};
  }

 private:
  // Chunks grow to about this size as pieces are appended. Each is given room for that and a few
  // pieces more at once: grown by doubling, a chunk would take twice its text (a large project's
  // photos are tens of megabytes of chunks).
  static constexpr std::size_t kChunk = 64u << 10;
  static constexpr std::size_t kChunkRoom = kChunk + (4u << 10);
  static std::shared_ptr<std::string> chunk_with_room(std::string_view text = {}) {
    auto c = std::make_shared<std::string>();
    c->reserve(std::max(kChunkRoom, text.size() + (4u << 10)));
    c->append(text);
    return c;
  }
  // From this many pieces to append, they are written on up to kWritingThreads threads, kBatch at
  // a time.
  static constexpr std::size_t kWrittenApartFrom = 4096;
  static constexpr std::size_t kWritingThreads = 8;
  static constexpr std::size_t kBatch = 8192;

  void up_to_date(const std::vector<Record>& records) {
    std::string().swap(joined_);
    try {
      if (!valid_ || starts_.size() > records.size() + 1 || dirty_.size() > records.size() / 8) {
        write_all(records);
      } else {
        splice(records);
        append(records);
      }
    } catch (...) {
      drop();
      throw;
    }
  }

  // Chunk `k` to change in place: a copy of it first when a holder of `rope` still has it.
  std::string& own_chunk(std::size_t k) {
    std::shared_ptr<std::string>& c = chunks_[k];
    if (c.use_count() > 1) {
      c = chunk_with_room(*c);
    } else {
      // The last holder's reads happened before its release, which this load has seen.
      std::atomic_thread_fence(std::memory_order_acquire);
    }
    return *c;
  }

  // The chunk that holds piece `i`.
  std::size_t chunk_of_piece(std::size_t i) const {
    return static_cast<std::size_t>(std::upper_bound(chunk_first_.begin(), chunk_first_.end(), i) - chunk_first_.begin()) - 1;
  }

  // Where each chunk starts, and the text's size, from the chunks' sizes.
  void place_chunks() {
    chunk_at_.resize(chunks_.size());
    std::size_t at = 0;
    for (std::size_t k = 0; k < chunks_.size(); ++k) {
      chunk_at_[k] = at;
      at += chunks_[k]->size();
    }
    size_ = at;
  }

  void write_all(const std::vector<Record>& records) {
    dirty_.clear();
    // The empty array: a first chunk of "[" that pieces are appended to, and the closing "]".
    chunks_ = {chunk_with_room("["), closing()};
    chunk_first_ = {0};
    starts_ = {2};
    changed_at_.clear();
    place_chunks();
    append(records);
    valid_ = true;
    run_ = next_spliced_run();
    count_ = forgotten_ = 0;
    changed_at_.assign(records.size(), 0);
    replaced_.clear();
    replaced_bytes_ = 0;
  }

  // The pieces of the records past the last one written, before the closing "]". Many are written
  // side by side a batch at a time, each part of a batch into a text of its own, then laid out in
  // turn (a batch at a time, so that what is written apart stays small beside the list).
  void append(const std::vector<Record>& records) {
    std::size_t i = starts_.size() - 1;
    if (i == records.size()) return;
    starts_.pop_back();
    const bool apart = records.size() - i >= kWrittenApartFrom;
    std::vector<std::string> written(apart ? kWritingThreads : 0);
    std::vector<std::size_t> ends;  // each piece's end in its part's text
    while (i < records.size()) {
      const std::size_t first = i, n = apart ? std::min(kBatch, records.size() - first) : records.size() - first;
      const std::size_t parts = written.size();
      if (apart) {
        ends.resize(n);
        base::in_parallel(parts, parts, [&](std::size_t part) {
          written[part].clear();
          for (std::size_t j = n * part / parts, end = n * (part + 1) / parts; j < end; ++j) {
            write_(written[part], records[first + j]);
            ends[j] = written[part].size();
          }
        });
      }
      std::size_t part = 0, part_end = apart ? n / parts : 0, from = 0;
      for (; i < first + n; ++i) {
        std::size_t k = chunks_.size() - 2;  // the last chunk of pieces, before the closing one
        if (chunks_[k]->size() >= kChunk) {
          chunks_.insert(chunks_.end() - 1, chunk_with_room());
          chunk_at_.insert(chunk_at_.end() - 1, chunk_at_[k] + chunks_[k]->size());
          chunk_first_.push_back(i);
          ++k;
        }
        std::string& out = own_chunk(k);
        if (i) out += ',';
        starts_.push_back(chunk_at_[k] + out.size());
        if (apart) {
          const std::size_t j = i - first;
          while (j >= part_end) {
            ++part;
            part_end = n * (part + 1) / parts;
            from = 0;
          }
          out.append(written[part], from, ends[j] - from);
          from = ends[j];
        } else {
          write_(out, records[i]);
        }
        changed_at_.push_back(++count_);
      }
    }
    place_chunks();
    starts_.push_back(size_);
  }

  void splice(const std::vector<Record>& records) {
    std::sort(dirty_.begin(), dirty_.end());
    dirty_.erase(std::unique(dirty_.begin(), dirty_.end()), dirty_.end());
    std::string piece;
    // Pieces are taken in order, and what the ones before moved the starts by is added to each
    // start as it is reached: one pass over the starts for all the changes together.
    std::ptrdiff_t moved = 0;
    std::size_t placed = 0;  // starts before this one include `moved`
    const auto place_through = [&](std::size_t j) {
      for (; placed <= j && placed < starts_.size(); ++placed)
        starts_[placed] = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(starts_[placed]) + moved);
    };
    bool resized = false;
    for (std::size_t i : dirty_) {
      if (i >= records.size() || i + 1 >= starts_.size()) continue;  // a record added since: appended
      place_through(i + 1);
      piece.clear();
      write_(piece, records[i]);
      const std::size_t at = starts_[i];
      const std::size_t old = starts_[i + 1] - 1 - at;
      const std::size_t k = chunk_of_piece(i);
      // Chunk k starts with the "[" or "," before its first piece.
      const std::size_t local = at - (starts_[chunk_first_[k]] - 1);
      const std::string_view now = std::string_view(*chunks_[k]).substr(local, old);
      if (now == piece) continue;
      changed_at_[i] = ++count_;
      remember(i, std::string(now));
        std::string& out = own_chunk(k);
      if (piece.size() == old) {
        std::memcpy(out.data() + local, piece.data(), piece.size());
        continue;
      }
      out.replace(local, old, piece);
      const std::ptrdiff_t delta = static_cast<std::ptrdiff_t>(piece.size()) - static_cast<std::ptrdiff_t>(old);
      starts_[i + 1] = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(starts_[i + 1]) + delta);
      moved += delta;
      resized = true;
    }
    place_through(starts_.size());
    if (resized) place_chunks();
    dirty_.clear();
  }

  // The earlier bytes of the latest changes, within bounds.
  void remember(std::size_t i, std::string bytes) {
    constexpr std::size_t kReplacedCount = 2048, kReplacedBytes = 4u << 20;
    replaced_bytes_ += bytes.size();
    replaced_.push_back({count_, i, std::move(bytes)});
    while (replaced_.size() > kReplacedCount || replaced_bytes_ > kReplacedBytes) {
      forgotten_ = replaced_.front().count;
      replaced_bytes_ -= replaced_.front().bytes.size();
      replaced_.pop_front();
    }
  }

  // The closing "]", one chunk shared by every list and never changed.
  static std::shared_ptr<std::string> closing() {
    static const std::shared_ptr<std::string> close = std::make_shared<std::string>("]");
    return close;
  }

  Writer write_;
  std::vector<std::shared_ptr<std::string>> chunks_;
  std::vector<std::size_t> chunk_at_;     // where each chunk starts in the text
  std::vector<std::size_t> chunk_first_;  // the first piece of each chunk (not the closing one)
  std::size_t size_ = 0;
  std::vector<std::size_t> starts_;  // where each piece starts, then one past the closing "]"
  std::vector<std::size_t> dirty_;
  std::vector<std::uint64_t> changed_at_;  // per piece, the count at its last change
  std::uint64_t run_ = 0, count_ = 0;
  std::deque<ReplacedPiece> replaced_;
  std::size_t replaced_bytes_ = 0;
  std::uint64_t forgotten_ = 0;  // the count of the last change whose earlier bytes were let go
  std::string joined_;  // what the last `text` gave, until the next use
  bool valid_ = false;
};

}  // namespace halvesta::store

#pragma once
// A list of records kept written as one JSON array text, one piece per record: after a change to a
// few records only their pieces are written again and spliced in, so a reply or stored text that
// carries the whole list copies it instead of writing every record again. The owner says which
// records changed (`changed`) or that the list itself changed (`drop`); `text` brings the array up
// to date with the records given, which must be the list the pieces were written from. The text
// can be held past the next change (`shared_text`, a reply written out after the store is let go):
// a change to a text still held elsewhere writes a copy, and the holder's text stays as it was.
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

namespace halvesta::store {

// The bytes piece `index` held before its change at count `count`.
struct ReplacedPiece {
  std::uint64_t count;
  std::size_t index;
  std::string bytes;
};

// The array text of a list and how it came to be, as `SplicedList::pieces` gives it: piece i is
// `text[starts[i], starts[i + 1] - 1)` (each piece ends one byte before the next start), and it
// last changed at count `changed_at[i]` of run `run`; `count` is the run's count now. `replaced`
// holds the pieces' earlier bytes for the changes after count `forgotten`, oldest first. Valid
// until the list changes.
struct ArrayPieces {
  std::string_view text;
  std::uint64_t run = 0, count = 0;
  const std::vector<std::size_t>* starts = nullptr;
  const std::vector<std::uint64_t>* changed_at = nullptr;
  const std::deque<ReplacedPiece>* replaced = nullptr;
  std::uint64_t forgotten = 0;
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

  // The array text of `records` ("[" pieces joined by "," "]"); throws what the writer throws, and
  // then writes every piece again at the next use.
  std::string_view text(const std::vector<Record>& records) {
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
    return *text_;
  }

  // `text` held: it stays as it is while held, whatever the list does next.
  std::shared_ptr<const std::string> shared_text(const std::vector<Record>& records) {
    text(records);
    return text_;
  }

  // `text` with its run and stamps.
  ArrayPieces pieces(const std::vector<Record>& records) {
    const std::string_view t = text(records);
    return {t, run_, count_, &starts_, &changed_at_, &replaced_, forgotten_};
  }

 private:
  // The text to change in place: a copy of it first when a holder of `shared_text` still has it.
  std::string& own_text() {
    if (text_.use_count() > 1) {
      text_ = std::make_shared<std::string>(*text_);
    } else {
      // The last holder's reads happened before its release, which this load has seen.
      std::atomic_thread_fence(std::memory_order_acquire);
    }
    return *text_;
  }

  void write_all(const std::vector<Record>& records) {
    dirty_.clear();
    if (text_.use_count() > 1) text_ = std::make_shared<std::string>();  // written anew: nothing to copy
    std::string& out = own_text();
    out.clear();
    starts_.clear();
    starts_.reserve(records.size() + 1);
    out += '[';
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (i) out += ',';
      starts_.push_back(out.size());
      write_(out, records[i]);
    }
    out += ']';
    // Each piece ends one byte before the next start (its "," or the closing "]").
    starts_.push_back(out.size());
    valid_ = true;
    run_ = next_spliced_run();
    count_ = forgotten_ = 0;
    changed_at_.assign(records.size(), 0);
    replaced_.clear();
    replaced_bytes_ = 0;
  }

  // The pieces of the records past the last one written, before the closing "]".
  void append(const std::vector<Record>& records) {
    std::size_t i = starts_.size() - 1;
    if (i == records.size()) return;
    std::string& out = own_text();
    out.pop_back();
    starts_.pop_back();
    for (; i < records.size(); ++i) {
      if (i) out += ',';
      starts_.push_back(out.size());
      write_(out, records[i]);
      changed_at_.push_back(++count_);
    }
    out += ']';
    starts_.push_back(out.size());
  }

  void splice(const std::vector<Record>& records) {
    std::sort(dirty_.begin(), dirty_.end());
    dirty_.erase(std::unique(dirty_.begin(), dirty_.end()), dirty_.end());
    std::string piece;
    for (std::size_t i : dirty_) {
      if (i >= records.size() || i + 1 >= starts_.size()) continue;  // a record added since: appended
      piece.clear();
      write_(piece, records[i]);
      const std::size_t at = starts_[i];
      const std::size_t old = starts_[i + 1] - 1 - at;
      if (text_->compare(at, old, piece) == 0) continue;
      changed_at_[i] = ++count_;
      remember(i, text_->substr(at, old));
      std::string& out = own_text();
      if (piece.size() == old) {
        std::memcpy(out.data() + at, piece.data(), piece.size());
        continue;
      }
      out.replace(at, old, piece);
      const std::ptrdiff_t delta = static_cast<std::ptrdiff_t>(piece.size()) - static_cast<std::ptrdiff_t>(old);
      for (std::size_t j = i + 1; j < starts_.size(); ++j)
        starts_[j] = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(starts_[j]) + delta);
    }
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

  Writer write_;
  std::shared_ptr<std::string> text_ = std::make_shared<std::string>();
  std::vector<std::size_t> starts_;  // where each piece starts, then one past the closing "]"
  std::vector<std::size_t> dirty_;
  std::vector<std::uint64_t> changed_at_;  // per piece, the count at its last change
  std::uint64_t run_ = 0, count_ = 0;
  std::deque<ReplacedPiece> replaced_;
  std::size_t replaced_bytes_ = 0;
  std::uint64_t forgotten_ = 0;  // the count of the last change whose earlier bytes were let go
  bool valid_ = false;
};

}  // namespace halvesta::store

#pragma once
// The compact difference between two texts, the form the stored audit texts keep (stored_text.h):
// the two lengths, then replacements in base order, each as the base bytes to copy before it, the
// base bytes it skips and the bytes it inserts (all lengths as varints); what follows the last
// replacement is copied. Also a chain of such differences applied without putting each text of
// the chain together (`TextEdits`).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace halvesta::store {

// The difference from `base` to `text`: `apply_difference` of it to `base` gives `text` exactly.
std::string text_difference(std::string_view base, std::string_view text);
// Throws the damaged-text AppError "DATABASE" (stored_text.h) for a difference that does not fit
// its base.
std::string apply_difference(std::string_view base, std::string_view difference);

// The bytes that begin the difference replacing the whole of a base of `base_size` bytes by a text
// of `text_size` bytes: that difference is them followed by the text, so it is written (and
// digested) from the text's pieces without the text being put together.
std::string replacing_whole(std::size_t base_size, std::size_t text_size);

// The lengths a difference begins with: of its base, then of its text. Throws as above.
struct DifferenceSizes {
  std::uint64_t base = 0, text = 0;
};
DifferenceSizes difference_sizes(std::string_view difference);
// Whether a difference leaves its base as it is.
bool leaves_as_is(std::string_view difference);

// A difference written from what is known to be the same and what replaces what, in base order.
class DifferenceWriter {
 public:
  DifferenceWriter(std::size_t base_size, std::size_t text_size);
  void same(std::size_t n) { copy_ += n; }
  void replace(std::size_t skip, std::string_view insert);
  // `from` in the base, `to` in the text: their common ends kept, and between them each run that
  // differs replaced on its own, the runs found again where both agree. The cost follows the
  // lengths of the two and of what differs, not their product.
  void compare(std::string_view from, std::string_view to);
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  std::size_t copy_ = 0;  // base bytes to copy before the next replacement
};

// A text given as runs of a base text and runs of bytes of its own, in base order: the base with
// differences applied one after another, each costing what it changes rather than the text's
// length (or the length of the bytes of its own it holds). The base is not held: `text` is given
// it again. Copies share the bytes of their own, which are only ever appended to.
class TextEdits {
 public:
  // The base as it is.
  explicit TextEdits(std::size_t base_size);

  // Applies a difference from the text this stands for (the checks and failures of
  // `apply_difference`).
  void apply(std::string_view difference);
  std::size_t size() const { return size_; }
  // The text (or its `n` bytes from `at`), put together once from `base`, which must be the base
  // these edits were made from.
  std::string text(std::string_view base, std::size_t at = 0, std::size_t n = std::string::npos) const;
  // Whether the text holds `bytes` from `at` on (`base` as above).
  bool holds_at(std::string_view base, std::size_t at, std::string_view bytes) const;
  // The difference from the base (of `base_size` bytes) to the text.
  std::string difference(std::size_t base_size) const;

 private:
  // A run of the base from `at`, or of `own_` from `at` when `own`.
  struct Run {
    std::size_t at, size;
    bool own;
  };
  // Appends a run to `runs`, joined to the last one when they are contiguous.
  static void add(std::vector<Run>& runs, const Run& run);
  // A buffer of these edits' own that holds only the bytes they use, once most are no longer used.
  void compact();
  std::vector<Run> runs_;
  // Bytes inserted by the differences applied, appended in turn; runs no longer used keep theirs
  // until `compact` drops them.
  std::shared_ptr<std::string> own_ = std::make_shared<std::string>();
  std::size_t size_ = 0;
};

}  // namespace halvesta::store

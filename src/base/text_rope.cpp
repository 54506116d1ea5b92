/*
 * Collects text as shared, immutable pieces or as writers called on each read, and keeps running
 * totals so that size and emptiness are known without walking the pieces.
 */
#include "base/text_rope.h"

namespace halvesta::base {

void TextRope::append(std::string text) {
  if (text.empty()) return;
  append(std::make_shared<const std::string>(std::move(text)));
}

void TextRope::append(std::shared_ptr<const std::string> kept) {
  if (!kept || kept->empty()) return;
  // Counted before the next line moves `kept` away.
  size_ += kept->size();
  pieces_.emplace_back(std::move(kept));
}

void TextRope::append_streamed(Writer writer, std::size_t estimate) {
  // An empty writer would throw when `each` calls it.
  if (!writer) return;
  estimate_ += estimate;
  // Counted apart from the estimate, so a stream estimated at 0 bytes still makes the rope
  // non-empty.
  ++streams_;
  pieces_.emplace_back(std::make_shared<const Writer>(std::move(writer)));
}

void TextRope::append(TextRope&& other) {
  for (Piece& piece : other.pieces_) pieces_.push_back(std::move(piece));
  size_ += other.size_;
  estimate_ += other.estimate_;
  streams_ += other.streams_;
  other.pieces_.clear();
  // Reset along with the pieces, so `other` is a valid empty rope.
  other.size_ = other.estimate_ = other.streams_ = 0;
}

std::string TextRope::joined() const {
  std::string out;
  // Streamed pieces count by estimate, so the string may still grow.
  out.reserve(size());
  each([&](std::string_view piece) { out += piece; });
  return out;
}

}  // namespace halvesta::base

#include "base/text_rope.h"

namespace halvesta::base {

void TextRope::append(std::string text) {
  if (text.empty()) return;
  append(std::make_shared<const std::string>(std::move(text)));
}

void TextRope::append(std::shared_ptr<const std::string> kept) {
  if (!kept || kept->empty()) return;
  size_ += kept->size();
  pieces_.push_back(std::move(kept));
}

void TextRope::append(TextRope&& other) {
  for (std::shared_ptr<const std::string>& piece : other.pieces_) append(std::move(piece));
  other.pieces_.clear();
  other.size_ = 0;
}

std::string TextRope::joined() const {
  std::string out;
  out.reserve(size_);
  each([&](std::string_view piece) { out += piece; });
  return out;
}

}  // namespace halvesta::base

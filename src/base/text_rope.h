#pragma once
// A text of megabytes sent as the pieces it is made of, one after another: texts kept elsewhere
// (a kept project view's photos and events), held here as long as the pieces are, and the small
// texts written between them. A reply of a large project is then written out without a copy of the
// texts it carries.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace halvesta::base {

class TextRope {
 public:
  TextRope() = default;
  // The text as its one piece (moved in, not copied).
  TextRope(std::string text) { append(std::move(text)); }  // NOLINT: a text is its own pieces

  // A piece of its own (moved in).
  void append(std::string text);
  // A kept text, held (not copied): its holder must not change it while it is shared.
  void append(std::shared_ptr<const std::string> kept);
  // The pieces of `other`, after these.
  void append(TextRope&& other);

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }  // in bytes, all pieces together
  // Each piece in turn, as `f(std::string_view)`.
  template <class F>
  void each(F&& f) const {
    for (const std::shared_ptr<const std::string>& piece : pieces_) f(std::string_view(*piece));
  }
  // The whole text in one string (a copy, for a reader that needs it whole).
  std::string joined() const;

 private:
  std::vector<std::shared_ptr<const std::string>> pieces_;
  std::size_t size_ = 0;
};

}  // namespace halvesta::base

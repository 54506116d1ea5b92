#pragma once
// A text of megabytes sent as the pieces it is made of, one after another: texts kept elsewhere
// (a kept project view's photos and events), held here as long as the pieces are, the small
// texts written between them, and pieces written only as they are sent (a whole history's event
// texts, read a page at a time). A reply of a large project is then written out without a copy of
// the texts it carries, and one of gigabytes without ever being held whole.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace halvesta::base {

class TextRope {
 public:
  // What a streamed piece writes its text to, part after part.
  using Sink = std::function<void(std::string_view)>;
  // A streamed piece: writes its whole text to the sink each time it is called; it may fail
  // part-way (with the exception it throws) once some parts are written.
  using Writer = std::function<void(const Sink&)>;

  TextRope() = default;
  // The text as its one piece (moved in, not copied).
  TextRope(std::string text) { append(std::move(text)); }  // NOLINT: a text is its own pieces

  // A piece of its own (moved in).
  void append(std::string text);
  // A kept text, held (not copied): its holder must not change it while it is shared.
  void append(std::shared_ptr<const std::string> kept);
  // A piece written as it is sent, about `estimate` bytes long.
  void append_streamed(Writer writer, std::size_t estimate);
  // The pieces of `other`, after these.
  void append(TextRope&& other);

  bool empty() const { return size_ == 0 && !streamed(); }
  // In bytes, all pieces together; a streamed piece counts its estimate.
  std::size_t size() const { return size_ + estimate_; }
  // Whether a piece is streamed: its length is known only once it is written.
  bool streamed() const { return streams_ > 0; }
  // Each piece in turn, as `f(std::string_view)`; a streamed piece as the parts it writes.
  template <class F>
  void each(F&& f) const {
    for (const Piece& piece : pieces_) {
      if (const auto* text = std::get_if<std::shared_ptr<const std::string>>(&piece))
        f(std::string_view(**text));
      else
        (*std::get<std::shared_ptr<const Writer>>(piece))([&f](std::string_view part) {
          if (!part.empty()) f(part);
        });
    }
  }
  // The whole text in one string (a copy, for a reader that needs it whole).
  std::string joined() const;

 private:
  using Piece = std::variant<std::shared_ptr<const std::string>, std::shared_ptr<const Writer>>;
  std::vector<Piece> pieces_;
  std::size_t size_ = 0, estimate_ = 0, streams_ = 0;
};

}  // namespace halvesta::base

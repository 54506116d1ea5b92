#pragma once
// A JSON text written again in the pretty form straight from its bytes, without building a value:
// the export of a long history writes every event's two edit states this way, at the disk's pace
// rather than the parser's.
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace halvesta::json {

// Appends what `pretty(parse(text))` gives, with the members whose key is one of `dropped` left
// out at every depth, as written `depth` levels deep (every line after the first indented two
// spaces a level further), members laid out in ascending key order. Only a plain text is taken:
// keys without escapes and none twice in an object, strings whose escapes are the canonical ones, integers of at most 18 digits (other numbers are
// written by the canonical float rules), nesting of at most 64 levels. For anything else, valid or
// not, it returns false and `out` is as it was: the caller then parses the text.
bool append_pretty_text(std::string& out, std::string_view text, std::size_t depth,
                        std::initializer_list<std::string_view> dropped = {});

}  // namespace halvesta::json

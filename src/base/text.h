#pragma once
// Unicode helpers over UTF-8 text.
#include <cstddef>
#include <string>
#include <string_view>

namespace halvesta::base {

bool is_valid_utf8(std::string_view text);
// Length in bytes of the well-formed sequence starting at `pos`, or 0 when it is ill-formed.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);
// Replaces every ill-formed sequence with U+FFFD (maximal subparts, as Unicode recommends).
std::string lossy_utf8(std::string_view bytes);
// Removes leading and trailing characters with the Unicode White_Space property.
std::string_view trim_unicode(std::string_view text);
bool is_unicode_white_space(char32_t c);
// Letters and numbers of any script (ASCII letters and digits, Chinese characters, accented
// letters, other scripts' digits); not punctuation, symbols or marks.
bool is_unicode_alphanumeric(char32_t c);
// Counts of valid UTF-8 text (ill-formed bytes count as one scalar / one unit each).
std::size_t count_scalars(std::string_view text);
std::size_t count_utf16_units(std::string_view text);
// Decodes one scalar at `pos`, advancing it; ill-formed input gives U+FFFD and advances one byte.
char32_t next_scalar(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);
std::string to_lower_ascii(std::string_view text);
// The full Unicode lower-case mapping: the C library's simple mapping in the C.UTF-8 locale, plus
// the one letter whose full mapping is two characters (U+0130).
std::string to_lower_unicode(std::string_view text);

}  // namespace halvesta::base

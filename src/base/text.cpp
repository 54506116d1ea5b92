/*
 * Decodes UTF-8 with one strict decoder and builds validation, counting, trimming, replacement and
 * Unicode lower-casing on it. A decode yields a scalar or -1, plus a length of at least 1, so
 * loops that go on after a failure still move forward. Some callers stop at ill-formed bytes,
 * others put U+FFFD in their place. Beyond ASCII, letter classes and lower case come from the C
 * library through a C.UTF-8 locale object, so the process's current locale plays no part.
 */
#include "base/text.h"

#include <locale.h>
#include <wctype.h>

namespace halvesta::base {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one well-formed sequence at `pos` (Unicode Table 3-7). On success returns the scalar and
// sets `len`; on failure returns -1 and sets `len` to the length of the maximal subpart (>= 1).
long decode_code_point(std::string_view s, std::size_t pos, std::size_t& len) {
  auto byte = [&](std::size_t i) -> unsigned { return static_cast<unsigned char>(s[i]); };
  // Read without a bounds check: `pos` must be below the size of the text.
  unsigned b0 = byte(pos);
  if (b0 < 0x80) {
    len = 1;
    return static_cast<long>(b0);
  }
  std::size_t need;
  // Bounds for the second byte only, narrowed by some lead bytes: E0 and F0 raise `lo` to reject
  // overlong forms, ED lowers `hi` to reject surrogates, and F4 lowers it to stop at U+10FFFF.
  unsigned lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    len = 1;
    return -1;
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    // Text cut off inside a sequence: E2 82 at the end fails with `len` 2, so both bytes count as
    // one error.
    if (pos + i >= s.size()) {
      len = i;
      return -1;
    }
    unsigned b = byte(pos + i);
    unsigned l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      // The offending byte is left out of `len`, as it may start a sequence of its own: in E2 41
      // only E2 is skipped and the 41 is decoded next.
      len = i;
      return -1;
    }
    // Each continuation byte adds six bits: C3 A9 starts with 3, then (3 << 6) | 0x29 gives
    // U+00E9.
    cp = (cp << 6) | (b & 0x3F);
  }
  len = need + 1;
  return static_cast<long>(cp);
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // ASCII, the common byte, needs no decoding.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    std::size_t len;
    if (decode_code_point(text, pos, len) < 0) return false;
    pos += len;
  }
  return true;
}

std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) {
  std::size_t len;
  return decode_code_point(text, pos, len) < 0 ? 0 : len;
}

// Ill-formed input advances `pos` by the whole maximal subpart, which can be more than one byte:
// E2 82 41 gives one U+FFFD and moves two bytes.
char32_t next_scalar(std::string_view text, std::size_t& pos) {
  std::size_t len;
  long cp = decode_code_point(text, pos, len);
  pos += len;
  return cp < 0 ? kReplacement : static_cast<char32_t>(cp);
}

// The caller must pass a scalar value, as surrogates and values above U+10FFFF aren't checked for.
// U+20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  // Only a first guess: a single bad byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t len;
    long cp = decode_code_point(bytes, pos, len);
    if (cp < 0)
      append_utf8(out, kReplacement);
    else
      out.append(bytes.substr(pos, len));
    pos += len;
  }
  return out;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_unicode_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // The C library's Unicode character classes; the locale is built into the C library.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  // If the locale could not be created, every character beyond ASCII counts as not alphanumeric.
  return utf8 && iswalnum_l(static_cast<wint_t>(c), utf8);
}

// The result is a view into the caller's text, valid only as long as that text is. Text of white
// space alone gives an empty view.
std::string_view trim_unicode(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t pos = start, len;
    long cp = decode_code_point(text, pos, len);
    // Ill-formed bytes end the trimming and are kept.
    if (cp < 0 || !is_unicode_white_space(static_cast<char32_t>(cp))) break;
    start += len;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last sequence (at most 4 bytes back).
    std::size_t begin = end - 1;
    while (begin > start && end - begin < 4 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
    std::size_t len;
    long cp = decode_code_point(text, begin, len);
    // The decoded sequence must reach exactly to `end`. For a space followed by a stray 80,
    // `begin` lands on the space with `len` 1, one short of `end`, so nothing is trimmed.
    if (cp < 0 || begin + len != end || !is_unicode_white_space(static_cast<char32_t>(cp))) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

std::size_t count_scalars(std::string_view text) {
  std::size_t n = 0, pos = 0;
  while (pos < text.size()) {
    next_scalar(text, pos);
    ++n;
  }
  return n;
}

// Scalars from U+10000 up need a surrogate pair: "a" followed by U+1F600 counts 1 + 2 = 3 units.
std::size_t count_utf16_units(std::string_view text) {
  std::size_t n = 0, pos = 0;
  while (pos < text.size()) n += next_scalar(text, pos) >= 0x10000 ? 2 : 1;
  return n;
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  // Bytes of 0x80 and above stay as they are, so multi-byte sequences and the length are
  // preserved.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string to_lower_unicode(std::string_view text) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = next_scalar(text, pos);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    } else if (c == 0x130) {
      // `towlower_l` returns a single character, so the pair of "i" and U+0307 is written here;
      // two input bytes become three.
      out += "i\xCC\x87";
    } else {
      // Without the locale the character is kept unchanged.
      append_utf8(out, utf8 ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8)) : c);
    }
  }
  return out;
}

}  // namespace halvesta::base

/*
 * Pins down the JSON reader and writers with exact texts and error positions. Text enters through
 * parse, whose Value sorts its keys, or parse_ordered, whose Ordered keeps members as written. It
 * leaves through canonical (sorted), write (order kept) or pretty (indented). Most cases run a
 * text through a reader and a writer and compare bytes, so a change on either side shows up here.
 * Equality, hashing and is_canonical are checked against the same rules. Each test builds its own
 * values, so the tests can run in any order.
 */
#include "base/json.h"
#include "base/json_check.h"
#include "base/json_quoted.h"
#include "base/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace json_test {

using namespace halvesta;
using json::JsonError;
using json::Ordered;
using json::Value;

namespace {

// Runs both readers on `text`; each must refuse it the same way.
void expect_refused(const std::string& text, const std::string& fragment, std::size_t line, std::size_t column,
                    json::ReadLimits limits = {}) {
  // The two readers must agree on message and position, so one table row serves both. The trace
  // names the reader and cuts the text to 60 bytes, because some inputs run to tens of thousands.
  for (bool ordered : {false, true}) {
    SCOPED_TRACE((ordered ? "parse_ordered: " : "parse: ") + text.substr(0, 60));
    try {
      if (ordered)
        json::parse_ordered(text, limits);
      else
        json::parse(text, limits);
      // ADD_FAILURE records the failure without leaving the function, so the second reader still
      // runs when the first one wrongly accepts the text.
      ADD_FAILURE() << "accepted";
    } catch (const JsonError& e) {
      std::string what = e.what();
      EXPECT_NE(what.find(fragment), std::string::npos) << what;
      EXPECT_EQ(e.line(), line) << what;
      EXPECT_EQ(e.column(), column) << what;
      // The message must end with the position, not merely contain it. The size test comes first
      // because the subtraction is unsigned: a message shorter than the suffix would wrap round to
      // a huge start and make compare throw std::out_of_range.
      std::string where = " at line " + std::to_string(line) + ", column " + std::to_string(column) + ".";
      EXPECT_TRUE(what.size() > where.size() && what.compare(what.size() - where.size(), where.size(), where) == 0)
          << what;
    }
  }
}

}  // namespace

// Columns start at 1 and name the byte where the fault begins. A duplicate key is reported at the
// opening quote of its second occurrence: in {"a":1,"a":2} that is byte 8. A text that stops early
// is reported one past its last byte, so "[1," gives column 4. A number out of range points at its
// first character, a bad escape at its backslash, and invalid UTF-8 at the first byte of the
// broken sequence.
TEST(JsonReaderTest, RefusesMalformedText) {
  struct Case {
    std::string text;
    const char* fragment;
    std::size_t line, column;
  } cases[] = {
      // Duplicate keys, also when only the escaped forms differ and deep inside.
      {R"({"a":1,"a":2})", "Duplicate key \"a\"", 1, 8},
      {R"({"a":1,"\u0061":2})", "Duplicate key \"a\"", 1, 8},
      {R"([{"x":{"k":[],"k":null}}])", "Duplicate key \"k\"", 1, 15},
      // Nothing, or more than one value.
      {"", "Unexpected end of JSON text", 1, 1},
      {"  \n ", "Unexpected end of JSON text", 2, 2},
      {"{} x", "Unexpected text after the JSON value", 1, 4},
      {"1 2", "Unexpected text after the JSON value", 1, 3},
      {"[]]", "Unexpected text after the JSON value", 1, 3},
      {"\xEF\xBB\xBF{}", "Unexpected character byte 0xef", 1, 1},
      // Structure.
      {"[1,", "Unexpected end of JSON text", 1, 4},
      {"[1 2]", "Expected ',' or ']'", 1, 4},
      {R"({"a" 1})", "Expected ':'", 1, 6},
      {"{1:2}", "Expected a string key", 1, 2},
      {R"({"a":1,})", "Expected a string key", 1, 8},
      {"[1,]", "Unexpected character ']'", 1, 4},
      {"tru", "Unexpected end of JSON text", 1, 4},
      {"nulL", "Unexpected character 'L'", 1, 4},
      {"True", "Unexpected character 'T'", 1, 1},
      // Numbers.
      {"01", "Leading zero", 1, 1},
      {"-01", "Leading zero", 1, 2},
      {"[00]", "Leading zero", 1, 2},
      {"1.", "Unexpected end", 1, 3},
      {"1.e5", "Invalid number", 1, 3},
      {".5", "Unexpected character '.'", 1, 1},
      {"+1", "Unexpected character '+'", 1, 1},
      {"-", "Unexpected end", 1, 2},
      {"-x", "Invalid number", 1, 2},
      {"1e+", "Unexpected end", 1, 4},
      {"0x10", "Unexpected text after the JSON value", 1, 2},
      {"NaN", "Unexpected character 'N'", 1, 1},
      {"-Infinity", "Invalid number", 1, 2},
      {"[1.5e400]", "Number out of range", 1, 2},
      {"-1e99999999999999999999", "Number out of range", 1, 1},
      // Strings and escapes.
      {R"("abc)", "Unterminated string", 1, 5},
      {R"("\x")", "Invalid escape sequence", 1, 2},
      {R"("\')", "Invalid escape sequence", 1, 2},
      {R"("\u12")", "Invalid \\u escape", 1, 2},
      {R"("\u12G4")", "Invalid \\u escape", 1, 2},
      {R"("\ud800")", "Unpaired surrogate", 1, 2},
      {R"("\udc00\ud800")", "Unpaired surrogate", 1, 2},
      {R"("\ud800\u0041")", "Unpaired surrogate", 1, 2},
      {R"("ab\ud800x")", "Unpaired surrogate", 1, 4},
      {"\"a\tb\"", "Control character byte 0x09 inside a string", 1, 3},
      {"\"a\nb\"", "Control character byte 0x0a inside a string", 1, 3},
      // Invalid UTF-8: truncated, overlong, encoded surrogate, beyond U+10FFFF, stray bytes.
      {"\"\xC3\"", "Invalid UTF-8", 1, 2},
      {"\"\xC0\xAF\"", "Invalid UTF-8", 1, 2},
      {"\"\xE0\x80\xAF\"", "Invalid UTF-8", 1, 2},
      {"\"\xED\xA0\x80\"", "Invalid UTF-8", 1, 2},
      {"\"ok\xF4\x90\x80\x80\"", "Invalid UTF-8", 1, 4},
      {"\"\xFF\"", "Invalid UTF-8", 1, 2},
      {"{\"\x80\":1}", "Invalid UTF-8", 1, 3},
      {"\xC3\xA9", "Unexpected character byte 0xc3", 1, 1},
      // Positions count lines and bytes within the line.
      {"{\n  \"a\": 1,\n  \"a\": 2\n}", "Duplicate key \"a\"", 3, 3},
      {"[\r\n1,\r\n2 3]", "Expected ',' or ']'", 3, 3},
  };
  for (const auto& c : cases) expect_refused(c.text, c.fragment, c.line, c.column);
}

// A key of 200 bytes must not flood the error message.
TEST(JsonReaderTest, LongKeysAreCutInMessages) {
  std::string key(200, 'k');
  try {
    json::parse("{\"" + key + "\":1,\"" + key + "\":2}");
    FAIL() << "accepted";
  } catch (const JsonError& e) {
    // The quote before the 64 letters and the dots right after them fix the cut at exactly 64
    // bytes; a longer or shorter cut would not match.
    EXPECT_NE(std::string(e.what()).find("\"" + std::string(64, 'k') + "...\""), std::string::npos) << e.what();
  }
}

// The limit counts open containers, arrays and objects alike, and is tested as each one opens. The
// long inputs here are never closed, so a reader that looked at the depth only later would report
// the end of the text instead.
TEST(JsonReaderTest, NestingIsBoundedByTheLimit) {
  // 10,000 levels of either container are refused at the first level beyond the limit.
  expect_refused(std::string(10000, '['), "Nesting deeper than 128 levels", 1, 129);
  // Each level is the five bytes {"a": and so 128 levels fill 640 bytes. The brace of level 129
  // stands at column 5 * 128 + 1 = 641.
  std::string objects;
  for (int i = 0; i < 10000; ++i) objects += "{\"a\":";
  expect_refused(objects, "Nesting deeper than 128 levels", 1, 5 * 128 + 1);

  // Exactly the limit is accepted.
  std::string at_limit = std::string(128, '[') + std::string(128, ']');
  EXPECT_NO_THROW(json::parse(at_limit));
  EXPECT_NO_THROW(json::parse_ordered(at_limit));
  expect_refused("[" + at_limit + "]", "Nesting deeper than 128 levels", 1, 129);

  // With a limit of two, the object and its array use it up, and the inner brace at byte 7 is
  // refused. A limit of zero refuses even an empty array but still reads a bare number, since a
  // scalar opens no level.
  json::ReadLimits two{2};
  EXPECT_NO_THROW(json::parse(R"({"a":[1]})", two));
  expect_refused(R"({"a":[{}]})", "Nesting deeper than 2 levels", 1, 7, two);
  expect_refused("[]", "Nesting deeper than 0 levels", 1, 1, json::ReadLimits{0});
  EXPECT_EQ(json::parse("7", json::ReadLimits{0}), Value(7));
}

TEST(JsonReaderTest, DeepValuesUnderAHighLimitDoNotExhaustTheStack) {
  // Reading and writing keep their own stacks: far more levels than a call stack could hold.
  constexpr std::size_t kDepth = 300000;
  // The limit equals the depth, so the reader accepts the 600,000 bytes. Both values are also
  // destroyed at this depth when the test ends, so their destructors have to cope with it too.
  std::string text = std::string(kDepth, '[') + std::string(kDepth, ']');
  Value v = json::parse(text, json::ReadLimits{kDepth});
  EXPECT_EQ(json::canonical(v), text);
  Ordered o = json::parse_ordered(text, json::ReadLimits{kDepth});
  EXPECT_EQ(json::write(o), text);
}

// The kind follows from how the number is written and how large it is. An integer that fits a
// signed 64-bit value is signed, even when positive, whereas nlohmann's own parser would store it
// as unsigned. From 2^63 up to 2^64 - 1 it is unsigned, and beyond either end it becomes a float.
// A fraction or an exponent makes a float even of a whole number: 1e2 is written back as 100.0.
// Too small a value becomes zero and keeps its sign, while too large a one is refused.
TEST(JsonReaderTest, NumberKinds) {
  constexpr auto kSigned = nlohmann::detail::value_t::number_integer;
  constexpr auto kUnsigned = nlohmann::detail::value_t::number_unsigned;
  constexpr auto kFloat = nlohmann::detail::value_t::number_float;
  struct Case {
    const char* text;
    nlohmann::detail::value_t kind;
    const char* written;  // canonical text of the value read
  } cases[] = {
      {"0", kSigned, "0"},
      {"-0", kSigned, "0"},
      {"42", kSigned, "42"},
      {"9223372036854775807", kSigned, "9223372036854775807"},
      {"9223372036854775808", kUnsigned, "9223372036854775808"},
      {"18446744073709551615", kUnsigned, "18446744073709551615"},
      {"18446744073709551616", kFloat, "1.8446744073709552e19"},
      {"-9223372036854775808", kSigned, "-9223372036854775808"},
      {"-9223372036854775809", kFloat, "-9.223372036854776e18"},
      {"123456789012345678901234567890", kFloat, "1.2345678901234568e29"},
      {"5.0", kFloat, "5.0"},
      {"1e2", kFloat, "100.0"},
      {"1E+2", kFloat, "100.0"},
      {"-1.5e-3", kFloat, "-0.0015"},
      {"0.1", kFloat, "0.1"},
      {"1e-400", kFloat, "0.0"},
      {"-1e-400", kFloat, "-0.0"},
      {"0e99999999999999999999", kFloat, "0.0"},
      {"1.7976931348623157e308", kFloat, "1.7976931348623157e308"},
      {"4.9e-324", kFloat, "5e-324"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Value v = json::parse(c.text);
    EXPECT_EQ(v.type(), c.kind);
    EXPECT_EQ(json::canonical(v), c.written);
    EXPECT_EQ(json::parse_ordered(c.text).type(), c.kind);
  }
  // The canonical text could be right while the stored integer is not, so the two extreme values
  // are read out and compared as integers.
  EXPECT_EQ(json::parse("-9223372036854775808").get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(json::parse("18446744073709551615").get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  // Since -0.0 == 0.0, a comparison could not see a lost sign; signbit can.
  EXPECT_TRUE(std::signbit(json::parse("-1e-400").get<double>()));
}

TEST(JsonReaderTest, StringsDecodeEscapesAndKeepRawUtf8) {
  struct Case {
    const char* text;
    std::string value;
  } cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u00E9")", "\xC3\xA9\xC3\xA9"},
      {R"("\u4e2d")", "\xE4\xB8\xAD"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("a\u0000b")", std::string("a\0b", 3)},
      {"\"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80 \x7F\"", "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80 \x7F"},
      {"\"\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::parse(c.text).get<std::string>(), c.value);
    EXPECT_EQ(json::parse_ordered(c.text).get<std::string>(), c.value);
  }
}

// The reader and the writer accept exactly the well-formed UTF-8 sequences, whichever path of
// theirs checks a lead byte: every lead byte before a table of following bytes, cut at every
// length, at the end of a string and before more text.
TEST(JsonReaderTest, AcceptExactlyWellFormedUtf8) {
  // The bytes sit on the edges of the ranges allowed for a second byte: 0x80 to 0x8F after F4,
  // 0x90 to 0xBF after F0, 0x80 to 0x9F after ED, 0xA0 to 0xBF after E0. The others are a quote,
  // plain ASCII and bytes that can never continue a sequence.
  const unsigned char follow[] = {0x22, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
  int valid = 0;
  for (unsigned lead = 0x80; lead <= 0xFF; ++lead)
    for (unsigned char second : follow)
      for (unsigned char third : follow)
        for (const char* tail : {"", "\x80\x80", "z"}) {
          // Three bytes plus the tail of two 0x80 bytes are enough for a whole four-byte sequence
          // and one stray continuation byte after it. The tail "z" puts plain text there instead.
          const std::string bytes =
              std::string{static_cast<char>(lead), static_cast<char>(second), static_cast<char>(third)} + tail;
          for (std::size_t n = 1; n <= bytes.size(); ++n) {
            const std::string text = bytes.substr(0, n);
            if (text.find_first_of("\"\\") != std::string::npos) continue;  // quoting is tested above
            // base::is_valid_utf8 is the yardstick: reader and writer must each agree with it on
            // every text, in both directions.
            const bool ok = base::is_valid_utf8(text);
            valid += ok;
            SCOPED_TRACE(::testing::PrintToString(text));
            bool read = true, written = true;
            try {
              EXPECT_EQ(json::parse("\"" + text + "\"").get<std::string>(), text);
            } catch (const JsonError&) {
              read = false;
            }
            // The expected output is the text itself between quotes. That holds because texts with
            // a quote or backslash were skipped and no byte in the tables is a control character;
            // 0x7F is written as it is.
            try {
              EXPECT_EQ(json::canonical(json::Value(text)), "\"" + text + "\"");
            } catch (const JsonError&) {
              written = false;
            }
            EXPECT_EQ(read, ok);
            EXPECT_EQ(written, ok);
          }
        }
  // Guards against an empty success: if the checker, reader and writer all refused everything, the
  // comparisons above would still pass. The count includes repeats, since short prefixes come up
  // once for each choice of the bytes after them.
  EXPECT_GT(valid, 1000);
}

// White space around the value is accepted and leaves no trace in the output. The empty key sorts
// before all others, and canonical gives the same bytes from an Ordered as from a Value, so the
// order in which members were read cannot leak into it.
TEST(JsonReaderTest, MemberOrderSortedOrAsWritten) {
  const std::string text = R"({"b":1,"a":{"d":[true,false,null],"c":"x"},"":{}})";
  Ordered o = json::parse_ordered(" \t\r\n" + text + "\n ");
  EXPECT_EQ(json::write(o), text);
  EXPECT_EQ(o.begin().key(), "b");
  Value v = json::parse(text);
  EXPECT_EQ(json::canonical(v), R"({"":{},"a":{"c":"x","d":[true,false,null]},"b":1})");
  EXPECT_EQ(json::canonical(o), json::canonical(v));
}

// One text can serve both round trips only because its keys are already in byte order: canonical
// sorts them and write keeps them as read. A new text with unsorted keys would fail the first
// check.
TEST(JsonReaderTest, RoundTripsCanonicalTexts) {
  const char* texts[] = {
      "null",
      "[]",
      "{}",
      R"([0,-1,1.5,-0.0,1e100,9223372036854775808,"",[[]],{"a":{}}])",
      R"({"a\u0000b":"\u001f\"\\","emoji":"😀","path":"a/b","tab":"\t","中":"é"})",
      R"({"deep":[{"k":[{"k":[1,2.0,"3"]}]}],"flag":false})",
  };
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    EXPECT_EQ(json::canonical(json::parse(t)), t);
    EXPECT_EQ(json::write(json::parse_ordered(t)), t);
  }
}

// Whole floats keep a ".0" so that they read back as floats, not integers. Plain notation reaches
// up to 1e15 and down to 0.00001; 1e16 and 1e-6 already take an exponent, written without a plus
// sign or padding zeros.
TEST(JsonWriterTest, FloatsTakeShortestRoundTripForm) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {5.0, "5.0"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123.456, "123.456"},
      {210.0, "210.0"},
      {100000.0, "100000.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e100, "1e100"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {18446744073709551616.0, "1.8446744073709552e19"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    json::append_double(out, c.value);
    EXPECT_EQ(out, c.text);
    EXPECT_EQ(json::canonical(Value(c.value)), c.text);
    // Reads back as the same floating-point value.
    Value back = json::parse(out);
    // The kind is checked by itself because get<double> would also convert an integer, and a lost
    // ".0" would go unnoticed.
    ASSERT_TRUE(back.is_number_float());
    EXPECT_EQ(back.get<double>(), c.value);
    EXPECT_EQ(std::signbit(back.get<double>()), std::signbit(c.value));
  }
}

// Signed and unsigned integers share one written form, and only floats stand apart. The smallest
// signed value is included because its magnitude does not fit the signed type, so a writer cannot
// simply negate it.
TEST(JsonWriterTest, NumberKindsStayApart) {
  EXPECT_EQ(json::canonical(Value(5)), "5");
  EXPECT_EQ(json::canonical(Value(5.0)), "5.0");
  EXPECT_EQ(json::canonical(Value(5u)), "5");
  EXPECT_EQ(json::canonical(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(json::canonical(Value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
}

TEST(JsonWriterTest, RefusesWhatJsonCannotHold) {
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    std::string out;
    EXPECT_THROW(json::append_double(out, d), JsonError);
    // Building the record succeeds; it is writing that refuses the number. The error must come
    // through from inside an array as well as from an object member.
    Ordered record = {{"ok", 1}, {"x", d}};
    EXPECT_THROW(json::canonical(Value::array({1, d})), JsonError);
    EXPECT_THROW(json::write(record), JsonError);
  }
  std::string bad_texts[] = {"\xC3", "a\xFF", "\xED\xA0\x80", "\xC0\xAF"};
  for (const auto& t : bad_texts) {
    std::string out;
    EXPECT_THROW(json::append_string(out, t), JsonError);
    EXPECT_THROW(json::canonical(Value::array({t})), JsonError);
    // A Value takes any bytes as a key, so the writer has to check keys as well as string values.
    Value keyed = Value::object();
    keyed[t] = 1;
    EXPECT_THROW(json::canonical(keyed), JsonError);
  }
  // Binary is a kind that nlohmann's values can hold but JSON has no form for.
  EXPECT_THROW(json::canonical(Value::binary({1, 2})), JsonError);
}

// What stays unescaped matters as much: the slash, DEL, and U+2028 (E2 80 A8) go out as raw bytes.
// Escaping any of them would change canonical texts.
TEST(JsonWriterTest, EscapesOnlyQuoteBackslashAndControls) {
  struct Case {
    std::string text;
    std::string written;
  } cases[] = {
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string(1, '\0'), R"("\u0000")"},
      {"\x01\x0b\x0e\x1f", R"("\u0001\u000b\u000e\u001f")"},
      {"\x1a", R"("\u001a")"},
      {" ~\x7F", "\" ~\x7F\""},
      {"a/b</script>", R"("a/b</script>")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xE4\xB8\xAD\xE6\x96\x87", "\"\xE4\xB8\xAD\xE6\x96\x87\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    // The leading "x" shows that append_string adds to the buffer and does not replace what is
    // there.
    std::string out = "x";
    json::append_string(out, c.text);
    EXPECT_EQ(out, "x" + c.written);
    EXPECT_EQ(json::canonical(Value(c.text)), c.written);
    EXPECT_EQ(json::parse(c.written).get<std::string>(), c.text);
  }
  // Every control character has one fixed form.
  for (int ch = 0; ch < 0x20; ++ch) {
    std::string out;
    json::append_string(out, std::string(1, static_cast<char>(ch)));
    EXPECT_EQ(out.size(), std::string("\b\t\n\f\r").find(static_cast<char>(ch)) != std::string::npos ? 4u : 8u) << ch;
  }
}

// Texts longer than a machine word and than the writer's block: each mark or multi-byte
// character at every offset of a word, and a stored JSON text of many kilobytes.
TEST(JsonWriterTest, LongTextsEscapeEveryMarkWhereverItFalls) {
  struct Piece {
    std::string text;
    std::string written;
  } pieces[] = {{"\"", R"(\")"}, {"\\", R"(\\)"}, {"\n", R"(\n)"}, {"\x1f", R"(\u001f)"},
                {"\x7F", "\x7F"}, {"\xE4\xB8\xAD", "\xE4\xB8\xAD"}, {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}};
  for (const Piece& p : pieces) {
    // Offsets 0 to 16 pass through two words of eight bytes. The second copy of the piece ends the
    // text, so the last few bytes, too few for a word, are covered as well.
    for (std::size_t at = 0; at < 17; ++at) {
      SCOPED_TRACE(p.written + " at " + std::to_string(at));
      const std::string text = std::string(at, 'a') + p.text + std::string(19, 'b') + p.text;
      std::string out = "x";
      json::append_string(out, text);
      EXPECT_EQ(out, "x\"" + std::string(at, 'a') + p.written + std::string(19, 'b') + p.written + "\"");
      EXPECT_EQ(json::parse(out.substr(1)).get<std::string>(), text);
    }
  }
  // The expected text is spelled out by hand instead of being taken from the writer. Each record
  // holds eight quotes and one backslash and so grows by nine bytes: 66,890 stored bytes become
  // 84,892 with the outer quotes.
  std::string stored, written = "\"";
  for (int i = 0; i < 2000; ++i) {
    stored += "{\"photoId\":\"p-" + std::to_string(i) + "\",\"note\":\"a\\tb\"}";
    written += R"({\"photoId\":\"p-)" + std::to_string(i) + R"(\",\"note\":\"a\\tb\"})";
  }
  written += '"';
  std::string out;
  json::append_string(out, stored);
  EXPECT_EQ(out, written);
  std::string quoted = "x", twice = "x";
  json::append_canonical_quoted(quoted, Value(stored));
  json::append_string(twice, json::canonical(Value(stored)));
  EXPECT_EQ(quoted, twice);
  // A broken sequence is refused wherever it falls, at the end too.
  for (const std::string& bad : {std::string(13, 'a') + "\xFF" + std::string(10, 'a'), std::string(9, 'a') + "\xE4\xB8",
                                 std::string(5000, 'a') + "\xC3"}) {
    std::string o;
    EXPECT_THROW(json::append_string(o, bad), JsonError);
  }
}

// A value written as a string token in one pass reads as its canonical text written again.
TEST(JsonWriterTest, CanonicalTextAsAStringTokenInOnePass) {
  // Built byte by byte because the first control character is zero, which would end a plain
  // literal.
  std::string all_controls;
  for (int ch = 0; ch < 0x20; ++ch) all_controls += static_cast<char>(ch);
  const Value cases[] = {
      nullptr,
      true,
      Value::array(),
      Value::object(),
      -12,
      std::numeric_limits<std::uint64_t>::max(),
      1.5e-7,
      5.0,
      "plain",
      "\"\\",
      all_controls,
      "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80 \x7F",
      Value{{"z\"key\\", Value::array({"a\nb", 1, Value{{"\t", nullptr}}})}, {"a", "\u00e9\\\\\""}},
  };
  for (const Value& v : cases) {
    SCOPED_TRACE(json::canonical(v));
    std::string once = "x", twice = "x";
    // The one-pass writer has to escape its own escapes. A line feed in a string is backslash n in
    // the canonical text, so the token must hold two backslashes and an n. The value made of a
    // quote and a backslash has a canonical text of six bytes, all of which need a backslash,
    // giving a token of 14.
    json::append_canonical_quoted(once, v);
    json::append_string(twice, json::canonical(v));
    EXPECT_EQ(once, twice);
    // Reading the token back ties the result to the canonical text itself, not only to the
    // two-step way of writing it.
    EXPECT_EQ(json::parse(once.substr(1)).get<std::string>(), json::canonical(v));
  }
  std::string out;
  EXPECT_THROW(json::append_canonical_quoted(out, Value::array({"a\xFF"})), JsonError);
  Value bad_key = Value::object();
  bad_key["\xC3"] = 1;
  EXPECT_THROW(json::append_canonical_quoted(out, bad_key), JsonError);
  EXPECT_THROW(json::append_canonical_quoted(out, Value::array({std::nan("")})), JsonError);
}

TEST(JsonWriterTest, CanonicalSortsKeysByBytesAtEveryLevel) {
  // Built in a scrambled order: bytes order "" < "B" < "a" < "aa" < "b" < "z" < "é" (0xC3).
  Ordered inner;
  // The key 0xC3 0xA9 is what shows that bytes are compared as unsigned: as signed chars they
  // would be negative and sort before "B".
  for (const char* k : {"z", "\xC3\xA9", "b", "", "aa", "B", "a"}) inner[k] = k;
  Ordered doc;
  doc["outer"] = Ordered::array({inner, Ordered{{"y", inner}, {"x", 1}}});
  doc["alpha"] = 0;
  const std::string sorted_inner = "{\"\":\"\",\"B\":\"B\",\"a\":\"a\",\"aa\":\"aa\",\"b\":\"b\",\"z\":\"z\","
                                   "\"\xC3\xA9\":\"\xC3\xA9\"}";
  const std::string expected = "{\"alpha\":0,\"outer\":[" + sorted_inner + ",{\"x\":1,\"y\":" + sorted_inner + "}]}";
  EXPECT_EQ(json::canonical(doc), expected);
  // Converting to Value sorts the members by itself, while canonical on an Ordered has to do the
  // sorting. Both ways, and a trip through write and parse, must end in the same bytes.
  EXPECT_EQ(json::canonical(Value(doc)), expected);
  EXPECT_EQ(json::canonical(json::parse(json::write(doc))), expected);
}

TEST(JsonWriterTest, RecordWriterKeepsDeclaredOrder) {
  Ordered record;
  record["zeta"] = 1;
  record["alpha"] = Ordered{{"y", 1}, {"x", 2.0}};
  record["list"] = Ordered::array({Ordered{{"b", nullptr}, {"a", "t"}}});
  record["empty"] = Ordered::object();
  // The same record is written twice to show that the order belongs to the writer called: write
  // follows insertion at every depth, and canonical sorts the nested objects too.
  EXPECT_EQ(json::write(record), R"({"zeta":1,"alpha":{"y":1,"x":2.0},"list":[{"b":null,"a":"t"}],"empty":{}})");
  EXPECT_EQ(json::canonical(record), R"({"alpha":{"x":2.0,"y":1},"empty":{},"list":[{"a":"t","b":null}],"zeta":1})");
}

// Empty containers stay on one line, and strings and numbers take the same form as in canonical
// text, with 2.0 still a float. Keys come out sorted here because the document is a Value.
TEST(JsonWriterTest, PrettyWriterIndentsByTwoSpacesWithoutFinalLineFeed) {
  Value doc = json::parse(R"({"z":[1,{"b":"\u000b/é","a":2.0}],"e":[],"o":{},"n":null})");
  EXPECT_EQ(json::pretty(doc),
            "{\n"
            "  \"e\": [],\n"
            "  \"n\": null,\n"
            "  \"o\": {},\n"
            "  \"z\": [\n"
            "    1,\n"
            "    {\n"
            "      \"a\": 2.0,\n"
            "      \"b\": \"\\u000b/\xC3\xA9\"\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(json::pretty(Value("x")), "\"x\"");
  EXPECT_EQ(json::pretty(Value::array()), "[]");
  // json::equal is used rather than ==, since nlohmann's operator treats 2 and 2.0 as equal and
  // would hide a float that turned into an integer.
  EXPECT_TRUE(json::equal(json::parse(json::pretty(doc)), doc));
}

// Integers compare by value across signed and unsigned, but never equal a float. -1 against 2^64 -
// 1 catches a plain cast, which would give both the same bits. 0.0 equals -0.0 although their
// canonical texts differ, so a hash taken from that text would break the rule that equal values
// hash alike.
TEST(JsonEqualityTest, KeepsKindsApartAndHashesConsistently) {
  struct Case {
    Value a, b;
    bool equal;
  } cases[] = {
      {Value(1), Value(1.0), false},
      {Value(1), Value(1u), true},
      {Value(-1), Value(std::numeric_limits<std::uint64_t>::max()), false},
      {json::parse("9223372036854775808"), Value(std::uint64_t{1} << 63), true},
      {Value(0.0), Value(-0.0), true},
      {Value(2.5), Value(2.5), true},
      {Value("a"), Value("a"), true},
      {Value("a"), Value("b"), false},
      {Value(nullptr), Value(false), false},
      {Value(true), Value(true), true},
      {Value::array({1, 2}), Value::array({2, 1}), false},
      {Value::array({1, Value::array({2.0})}), Value::array({1u, Value::array({2.0})}), true},
      {Value::array({1}), Value::array({1.0}), false},
      {json::parse(R"({"a":1,"b":{"c":[1]}})"), json::parse(R"({"b":{"c":[1]},"a":1})"), true},
      {json::parse(R"({"a":1})"), json::parse(R"({"a":1.0})"), false},
      {json::parse(R"({"a":1})"), json::parse(R"({"b":1})"), false},
      {json::parse(R"({"a":1})"), json::parse(R"({"a":1,"b":1})"), false},
      {Value::object(), Value::array(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.dump() + " vs " + c.b.dump());
    EXPECT_EQ(json::equal(c.a, c.b), c.equal);
    EXPECT_EQ(json::equal(c.b, c.a), c.equal);
    // Hashes are compared only for equal pairs; unequal values may share one, so nothing is asked
    // of them.
    if (c.equal) {
      EXPECT_EQ(json::hash(c.a), json::hash(c.b));
    }
  }
}

// The check errs on one side only. True means that parsing and writing again would give the same
// bytes; false means just that this was not proven. [1.0], the 19-digit integer and the key
// holding an escaped quote are all canonical, yet they get false, and a caller then has to parse
// and write to find out.
TEST(JsonCanonicalCheckTest, ProvesOnlyTextsTheWriterWouldWriteAsThey) {
  struct Case {
    std::string text;
    bool canonical;
  } cases[] = {
      {R"({"a":[1,-2,0,true,false,null],"b":{"c":"x"},"é":"雪\n\u001f\\\""})", true},
      {"[]", true},
      {"{}", true},
      {R"("\u000b")", true},
      {"\"\x7f\xf0\x9f\x93\xb7\"", true},
      {R"({"b":1,"a":2})", false},          // keys out of order
      {R"({"a":1,"a":2})", false},          // repeated key
      {R"({"a": 1})", false},               // white space
      {" []", false},
      {"[1.0]", false},                     // floats are left to the writer
      {"[1e2]", false},
      {"[-0]", false},
      {"[01]", false},
      {"[1234567890123456789]", false},     // too long to prove
      {R"(["\/"])", false},
      {R"(["\u0041"])", false},
      {R"(["\u000A"])", false},
      {R"(["\u000a"])", false},             // has the short escape \n
      {R"({"\"":1})", false},               // escapes in keys are not compared
      {"\"\x01\"", false},                  // raw control character
      {"\"\xc3\"", false},                  // cut UTF-8
      {"\"\xed\xa0\x80\"", false},          // encoded surrogate
      {"\"\xc0\xaf\"", false},              // overlong
      {"[1,]", false},
      {"[1] ", false},
      {"", false},
      {std::string(101, '[') + std::string(101, ']'), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::is_canonical(c.text), c.canonical) << c.text;
    // Each text accepted is held against the real writer, so a row wrongly marked true in the
    // table fails here too.
    if (c.canonical) {
      EXPECT_EQ(json::canonical(json::parse(c.text)), c.text);
    }
  }
}

}  // namespace json_test

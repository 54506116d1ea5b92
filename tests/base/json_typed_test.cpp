// Typed reading of parsed JSON values, with the failure texts that argument decoding and record
// readers pass on.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "base/json.h"

namespace json_typed_test {

using namespace halvesta;
using json::Value;

// Each row runs one typed reader over parsed text and compares the whole failure text, so a
// changed word or quote mark breaks the row. A value of the wrong kind is an "invalid type", while
// a number of the right kind outside the range is an "invalid value".
TEST(JsonTyped, FailureTexts) {
  struct Case {
    const char* text;
    std::function<void(const Value&)> read;
    const char* error;
  };
  // get_uint takes an inclusive upper limit and the name it prints. Here the limit is 4294967295,
  // so 4294967296 is refused as a value, while `true` is refused as a type.
  const auto u32 = [](const Value& v) { json::get_uint(v, std::numeric_limits<std::uint32_t>::max(), "u32"); };
  const Case cases[] = {
      {"5", [](const Value& v) { json::get_string(v); }, "invalid type: integer `5`, expected a string"},
      {"null", [](const Value& v) { json::get_string(v); }, "invalid type: null, expected a string"},
      {"\"x\\ty\"", [](const Value& v) { json::get_bool(v); }, "invalid type: string \"x\\ty\", expected a boolean"},
      {"1.5", [](const Value& v) { json::get_int64(v); }, "invalid type: floating point `1.5`, expected i64"},
      {"5.0", [](const Value& v) { json::get_int64(v); }, "invalid type: floating point `5.0`, expected i64"},
      {"9223372036854775808", [](const Value& v) { json::get_int64(v); },
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"-1", [](const Value& v) { json::get_uint64(v); }, "invalid value: integer `-1`, expected u64"},
      {"4294967296", u32, "invalid value: integer `4294967296`, expected u32"},
      {"true", u32, "invalid type: boolean `true`, expected u32"},
      {"[\"a\",1]", [](const Value& v) { json::get_strings(v); }, "invalid type: integer `1`, expected a string"},
      {"{}", [](const Value& v) { json::get_strings(v); }, "invalid type: map, expected a sequence"},
      {"[]", [](const Value& v) { json::expect_object(v, "struct Project"); },
       "invalid type: sequence, expected struct Project"},
      {"{\"a\":1}", [](const Value& v) { json::required_member(v, "b"); }, "missing field `b`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      c.read(json::parse(c.text));
      // Reached only when the reader accepted the value; without it a reader that stopped throwing
      // would pass its row unnoticed.
      ADD_FAILURE() << "read";
    } catch (const json::JsonError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(JsonTyped, ReadsInRangeValues) {
  // Both ends of the i64 range are accepted; the table above refuses 9223372036854775808, one past
  // the upper end.
  EXPECT_EQ(json::get_int64(json::parse("-9223372036854775808")), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(json::get_int64(json::parse("9223372036854775807")), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(json::get_uint64(json::parse("18446744073709551615")), std::numeric_limits<std::uint64_t>::max());
  // The limit itself is a valid value: 255 passes with a limit of 255.
  EXPECT_EQ(json::get_uint(json::parse("255"), 255, "u8"), 255u);
  const Value object = json::parse(R"({"a":null,"b":"x"})");
  // A member that is null and a member that is absent both give a null pointer, so a caller cannot
  // tell them apart this way.
  EXPECT_EQ(json::optional_member(object, "a"), nullptr);
  EXPECT_EQ(json::optional_member(object, "missing"), nullptr);
  // A fatal check on a member that is present and not null.
  ASSERT_NE(json::optional_member(object, "b"), nullptr);
  EXPECT_EQ(json::get_strings(json::parse(R"(["a","b"])")), (std::vector<std::string>{"a", "b"}));
}

}  // namespace json_typed_test

// The strict record reader: object and array forms, the wording of each refusal, and the position
// that ends a refusal of JSON text.
#include <gtest/gtest.h>

#include <array>

#include "base/record.h"

namespace record_test {

using namespace halvesta;

namespace {

// The order matters: a key's index is the number the field accessors take and also its position in
// the array form, so `c` is field 2 and the third element.
constexpr std::array<std::string_view, 3> kKeys = {"a", "b", "c"};
const record::Shape kShape{"Thing", kKeys};

struct Thing {
  std::string a;
  std::optional<std::int64_t> b;
  double c = 0;
};

// The record's form is checked when the fields are built, before a single member is read. Braced
// initialisers run left to right, so a missing `a` would be reported before a missing `c`.
Thing read(const json::Value& v, record::UnknownKeys unknown = record::UnknownKeys::Refuse) {
  const record::Fields f(v, kShape, unknown);
  return {record::text(f.required(0)), record::opt_integer(f.optional(1)), record::number(f.required(2))};
}

// Gives the refusal text, or an empty string when the record was accepted, so a wrongly accepted
// row fails as a text mismatch.
std::string fault(const std::string& text) {
  try {
    read(json::parse(text));
  } catch (const json::JsonError& e) {
    return e.what();
  }
  return "";
}

TEST(Record, ReadsObjectsAndArraysOfTheDeclaredFields) {
  // Keys may come in any order, the optional `b` may be left out, and the integer 210 is read as a
  // double.
  const Thing o = read(json::parse(R"({"c":210,"a":"x"})"));
  EXPECT_EQ(o.a, "x");
  EXPECT_FALSE(o.b);
  EXPECT_EQ(o.c, 210.0);
  // The array form has no keys to leave out, so null holds the place of an absent `b`.
  const Thing a = read(json::parse(R"(["x",null,1.5])"));
  EXPECT_EQ(a.c, 1.5);
  EXPECT_EQ(read(json::parse(R"({"a":"x","b":7,"c":1.0,"z":1})"), record::UnknownKeys::Skip).b, 7);
  // The same reads through the fields' own accessors.
  const json::Value v = json::parse(R"(["x",7,2])");
  const record::Fields f(v, kShape);
  EXPECT_EQ(f.text(0), "x");
  EXPECT_EQ(f.opt_int64(1), 7);
  // An integer is good for both kinds of number: 2 reads as 2.0 here, and the 7 of field 1 reads
  // as integer and as real.
  EXPECT_EQ(f.real(2), 2.0);
  EXPECT_FALSE(f.opt_real(1) == std::nullopt);
}

TEST(Record, RefusalsNameWhatWasFoundAndExpected) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"a":"x","c":1,"z":1})", "unknown field `z`, expected one of `a`, `b`, `c`"},
      {R"({"z":1})", "unknown field `z`, expected one of `a`, `b`, `c`"},  // met before the missing ones
      {R"({"a":"x"})", "missing field `c`"},
      {R"({"a":"x","b":2.0,"c":1})", "invalid type: floating point `2.0`, expected i64"},
      {R"({"a":"x","b":null,"c":"1"})", "invalid type: string \"1\", expected f64"},
      {R"(["x",null])", "invalid length 2, expected struct Thing with 3 elements"},
      {R"(["x",null,1,2])", "invalid length 4, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct Thing"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(fault(text), message) << text;

  // The list of expected keys is worded by its length: one key stands alone, two are joined by
  // "or", and three are listed after "one of".
  constexpr std::array<std::string_view, 1> one = {"only"};
  constexpr std::array<std::string_view, 2> two = {"first", "second"};
  EXPECT_THROW(
      {
        try {
          record::Fields(json::parse(R"({"x":1})"), record::Shape{"One", one});
        } catch (const json::JsonError& e) {
          EXPECT_STREQ(e.what(), "unknown field `x`, expected `only`");
          // Thrown again so that the outer EXPECT_THROW sees it; the inner check covers only the
          // text.
          throw;
        }
      },
      json::JsonError);
  try {
    record::Fields(json::parse(R"({"x":1})"), record::Shape{"Two", two});
  } catch (const json::JsonError& e) {
    EXPECT_STREQ(e.what(), "unknown field `x`, expected `first` or `second`");
  }
}

TEST(Record, TextRefusalsEndWithTheLineAndColumn) {
  try {
    record::from_text("{\"a\":\"x\",\n\"c\":\"no\"}\n ", [](const json::Value& v) { return read(v); });
    FAIL();
  } catch (const json::JsonError& e) {
    EXPECT_STREQ(e.what(), "invalid type: string \"no\", expected f64 at line 2, column 9.");
  }
  // The first record is good by itself; the second value behind it makes the text refused.
  EXPECT_THROW(record::from_text(R"({"a":"x","c":1} {})", [](const json::Value& v) { return read(v); }),
               json::JsonError);
  // Blanks before and after the record are accepted.
  EXPECT_EQ(record::from_text(" [\"x\",3,4]\n", [](const json::Value& v) { return read(v); }).b, 3);
}

}  // namespace

}  // namespace record_test

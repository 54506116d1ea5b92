/*
 * Pins down how the schema validator judges single keywords, mostly through a table of schema and
 * instance texts with the expected verdict. The check helper parses both, calls valid and confirms
 * that neither argument was changed. Two further tests build values in memory, to cover signed and
 * unsigned integers and duplicate detection in a large array.
 */
#include "schema.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace schema_test {

using namespace halvesta;
using json::Value;

namespace {

// Both members are JSON text, so the number notation matters: "3" and "3.0" arrive as different
// kinds.
struct SchemaCase {
  const char* schema;
  const char* instance;
  bool valid;
};

// Uses EXPECT throughout, so one failing row does not stop the rest, and the trace names the pair
// at fault.
void check(const SchemaCase& c) {
  SCOPED_TRACE(std::string(c.schema) + " with " + c.instance);
  Value schema = json::parse(c.schema);
  Value instance = json::parse(c.instance);
  // The copies are taken before the call so that a validator that normalised or reordered its
  // input in place would be noticed.
  const Value schema_before = schema, instance_before = instance;
  EXPECT_EQ(local_domain::valid(schema, instance), c.valid);
  EXPECT_EQ(schema, schema_before);
  EXPECT_EQ(instance, instance_before);
}

}  // namespace

// A keyword constrains only instances of its own type: minLength 10 accepts the number 5 and
// required accepts an empty array. Malformed keywords differ in effect. A bad bound such as
// maxLength -1 is ignored, while an enum, required or oneOf that is not an array refuses the
// instance.
TEST(SchemaTest, EdgeCases) {
  // Shared by three rows: an extra key, a fitting object and a wrong value type.
  const char* const closed_a = R"({"type":"object","properties":{"a":{"type":"string"}},"additionalProperties":false})";
  // In the oneOf rows, 2 is both a number and an integer, so two branches match and it is refused,
  // while 2.5 matches one. Adding the unsupported format to the integer branch makes that branch
  // refuse, leaving one match, so 2 passes. The length rows use a two-byte character that counts
  // as 1 against minLength 2, and a four-byte one that fits maxLength 1. For uniqueItems, 1 and
  // 1.0 differ in kind and count as distinct, but 0.0 and -0.0 are duplicates.
  const SchemaCase cases[] = {
      // Integers are integer-kind numbers by value; floats never are.
      {R"({"type":"integer"})", "3", true},
      {R"({"type":"integer"})", "3.0", false},
      {R"({"type":"integer"})", "-5", true},
      {R"({"type":"integer"})", "9223372036854775807", true},
      {R"({"type":"integer"})", "9223372036854775808", false},
      {R"({"type":"integer"})", "18446744073709551615", false},
      {R"({"type":"number"})", "3.0", true},
      {R"({"type":"number"})", "18446744073709551615", true},
      // Type lists and unknown names.
      {R"({"type":["string","null"]})", "null", true},
      {R"({"type":[1,"string"]})", R"("a")", true},
      {R"({"type":[]})", R"("a")", false},
      {R"({"type":"float"})", "1.5", false},
      {R"({"type":5})", "5", false},
      {R"({"type":"boolean"})", "false", true},
      {R"({"type":"array"})", "{}", false},
      // Lengths count characters; bounds that are not non-negative integers are ignored.
      {R"({"minLength":2})", "\"\xC3\xA9\"", false},
      {R"({"maxLength":1})", "\"\xF0\x9F\x98\x80\"", true},
      {R"({"maxLength":3.0})", R"("abcdef")", true},
      {R"({"maxLength":-1})", R"("abcdef")", true},
      {R"({"maxLength":"3"})", R"("abcdef")", true},
      {R"({"maxLength":3})", R"("abcdef")", false},
      {R"({"minLength":10})", "5", true},
      // Numeric bounds are inclusive and compare across kinds; a non-number bound is ignored.
      {R"({"minimum":0,"maximum":1})", "1.0", true},
      {R"({"minimum":0,"maximum":1})", "1.5", false},
      {R"({"minimum":0,"maximum":1})", "0", true},
      {R"({"minimum":0.5})", "0", false},
      {R"({"minimum":"5"})", "1", true},
      {R"({"maximum":9007199254740991})", "9007199254740992", false},
      // const and enum use strict equality.
      {R"({"enum":[]})", "1", false},
      {R"({"enum":[1]})", "1.0", false},
      {R"({"enum":["a",1]})", "1", true},
      {R"({"enum":1})", "1", false},
      {R"({"const":1})", "1.0", false},
      {R"({"const":{"a":[1,{"b":null}]}})", R"({"a":[1,{"b":null}]})", true},
      {R"({"const":"2.0"})", R"("2.0")", true},
      // uniqueItems.
      {R"({"uniqueItems":true})", "[1,1.0]", true},
      {R"({"uniqueItems":true})", R"([{"a":1},{"a":1}])", false},
      {R"({"uniqueItems":true})", "[[1,2],[2,1]]", true},
      {R"({"uniqueItems":true})", R"([1,"1",true,null,2])", true},
      {R"({"uniqueItems":true})", R"(["x","y","x"])", false},
      {R"({"uniqueItems":true})", "[0.0,-0.0]", false},
      {R"({"uniqueItems":false})", "[1,1]", true},
      {R"({"uniqueItems":"true"})", "[1,1]", true},
      // Item counts and items.
      {R"({"minItems":1,"maxItems":2})", "[]", false},
      {R"({"minItems":1,"maxItems":2})", "[1,2,3]", false},
      {R"({"minItems":1,"maxItems":2})", "[1,2]", true},
      {R"({"items":{"type":"string"}})", R"(["a",1])", false},
      {R"({"items":{"type":"string"}})", R"(["a","b"])", true},
      // Objects: properties, additionalProperties, required.
      {closed_a, R"({"a":"x","b":1})", false},
      {closed_a, R"({"a":"x"})", true},
      {closed_a, R"({"a":1})", false},
      {R"({"type":"object","properties":{"a":{"type":"string"}}})", R"({"a":"x","b":1})", true},
      {R"({"type":"object","properties":{"a":{"type":"string"}},"additionalProperties":{"type":"string"}})",
       R"({"a":"x","b":1})", true},
      {R"({"additionalProperties":false})", "{}", true},
      {R"({"additionalProperties":false})", R"({"a":1})", false},
      {R"({"properties":[],"additionalProperties":false})", R"({"a":1})", false},
      {R"({"required":["a"]})", R"({"a":null})", true},
      {R"({"required":["a",1]})", R"({"a":1})", false},
      {R"({"required":["a"]})", R"({"b":1})", false},
      {R"({"required":"a"})", R"({"a":1})", false},
      {R"({"required":["a"]})", "[]", true},
      // oneOf counts every branch; anyOf needs one.
      {R"({"oneOf":[{"type":"number"},{"type":"integer"}]})", "2", false},
      {R"({"oneOf":[{"type":"number"},{"type":"integer"}]})", "2.5", true},
      {R"({"oneOf":[{"type":"number"},{"type":"integer","format":"int"}]})", "2", true},
      {R"({"oneOf":[]})", "2", false},
      {R"({"oneOf":{"type":"number"}})", "2", false},
      {R"({"anyOf":[{"type":"string"},{"type":"integer"}]})", "2", true},
      {R"({"anyOf":[{"type":"string"},{"type":"integer"}]})", "2.5", false},
      {R"({"anyOf":[{"type":"integer","pattern":"x"},true]})", "2", false},
      {R"({"anyOf":[]})", "2", false},
      // Unsupported keywords refuse the schema object that holds them, where it is evaluated.
      {R"({"type":"string","format":"date"})", R"("2026-01-01")", false},
      {R"({"$ref":"#/x"})", "null", false},
      {R"({"allOf":[]})", "null", false},
      {R"({"not":{}})", "null", false},
      {R"({"exclusiveMinimum":0})", "5", false},
      {R"({"properties":{"a":{"pattern":"x"}}})", "{}", true},
      {R"({"properties":{"a":{"pattern":"x"}}})", R"({"a":"x"})", false},
      {R"({"items":{"default":1}})", "[]", true},
      {R"({"items":{"default":1}})", R"("text")", true},
      {R"({"items":{"default":1}})", "[1]", false},
      // Annotations are accepted; schemas that are not objects accept nothing.
      {R"({"$id":"x","$schema":"y","title":"t","description":"d"})", "[1]", true},
      {"true", "1", false},
      {"false", "1", false},
      {"[]", "1", false},
      {"{}", "1", true},
      {"{}", R"({"a":[null]})", true},
  };
  for (const auto& c : cases) check(c);
}

// Signed and unsigned storage must not change a verdict; only the number held may. The parsed
// table cannot choose the storage, so these values are constructed directly.
TEST(SchemaTest, IntegerKindIsJudgedByValue) {
  // Values built in memory may hold small non-negative integers as unsigned.
  Value integer = json::parse(R"({"type":"integer"})");
  EXPECT_TRUE(local_domain::valid(integer, Value(std::uint64_t{7})));
  // 2^63 is one past the largest signed 64-bit value, so it is no integer for this validator even
  // though the unsigned type holds it.
  EXPECT_FALSE(local_domain::valid(integer, Value(std::uint64_t{1} << 63)));
  EXPECT_TRUE(local_domain::valid(json::parse(R"({"uniqueItems":true})"), Value::array({1, 2u})));
  // A signed and an unsigned 7 are duplicates, so equality must ignore signedness, and a hash used
  // to find repeats must give both the same result.
  EXPECT_FALSE(local_domain::valid(json::parse(R"({"uniqueItems":true})"), Value::array({7, 7u})));
  EXPECT_TRUE(local_domain::valid(json::parse(R"({"const":7})"), Value(7u)));
  // One element against a maxItems of 1 shows that the bound is inclusive.
  EXPECT_TRUE(local_domain::valid(json::parse(R"({"maxItems":1})"), Value::array({1})));
}

TEST(SchemaTest, UniqueItemsOverManyElements) {
  // Hashing keeps this linear; a late duplicate among many distinct elements is still found.
  Value items = Value::array();
  // Each object has its own id, so all 50000 are distinct. Comparing each pair would take about
  // 1.25 billion comparisons, enough to make a quadratic search show up as a very slow test.
  for (int i = 0; i < 50000; ++i) items.push_back(Value::object({{"id", i}, {"w", i * 0.5}}));
  Value schema = json::parse(R"({"uniqueItems":true})");
  // Must pass before the duplicate is added; otherwise the refusal below would prove nothing about
  // the added element.
  EXPECT_TRUE(local_domain::valid(schema, items));
  // Repeats the element for i = 25, where w is 25 * 0.5 = 12.5, with the members listed in the
  // other order. Member order must therefore affect neither the hash nor the comparison. Sitting
  // at the very end, it is found only if the whole array is examined.
  items.push_back(Value::object({{"w", 12.5}, {"id", 25}}));
  EXPECT_FALSE(local_domain::valid(schema, items));
}

}  // namespace schema_test

/*
 * Pins the text that fingerprints and audit rows are built from. Fingerprints are compared with
 * the SHA-256 of the exact expected bytes, so any drift in key order, number form or escaping
 * fails here. Encoding is checked in two forms, sorted for values and insertion order for records,
 * and both the parser's and the writer's failures must arrive as an AppError with code
 * VALIDATION_ERROR.
 */
#include "pipeline/command_audit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/digest.h"

namespace command_audit_test {

using namespace halvesta;
using json::Ordered;
using json::Value;

TEST(FingerprintTest, HashesTheCanonicalText) {
  // The digest of the two bytes {} is written out, so this check does not depend on
  // base::sha256_hex as the table below does.
  EXPECT_EQ(store::fingerprint(Value::object()),
            "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  struct Case {
    Value value;
    std::string hashed;  // the exact bytes that must be hashed
  } cases[] = {
      {Value(5), "5"},
      {Value(5.0), "5.0"},
      {Value("caf\xC3\xA9 \xE4\xB8\xAD a/b"), "\"caf\xC3\xA9 \xE4\xB8\xAD a/b\""},
      {Value("a\tb"), R"("a\tb")"},
      {json::parse(R"({"b":[1,{"d":null,"c":true}],"a":"x"})"), R"({"a":"x","b":[1,{"c":true,"d":null}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hashed);
    std::string fp = store::fingerprint(c.value);
    EXPECT_EQ(fp, base::sha256_hex(c.hashed));
    EXPECT_TRUE(base::is_sha256_hex(fp));
  }
  // The canonical text keeps the number's type: 5 and 5.0 are equal as numbers but hash
  // differently.
  EXPECT_NE(store::fingerprint(Value(5)), store::fingerprint(Value(5.0)));
}

TEST(FingerprintTest, MemberOrderDoesNotMatterAtAnyDepth) {
  Ordered first;
  first["z"] = 1;
  first["a"] = Ordered::array({Ordered{{"y", Ordered{{"q", 1}, {"p", 2}}}, {"x", 0}}});
  first["m"] = Ordered{{"k", "v"}, {"j", nullptr}};
  Ordered second;
  second["m"] = Ordered{{"j", nullptr}, {"k", "v"}};
  second["a"] = Ordered::array({Ordered{{"x", 0}, {"y", Ordered{{"p", 2}, {"q", 1}}}}});
  second["z"] = 1;
  // Guards the test itself: if both objects were written alike, the equal fingerprints below would
  // prove nothing.
  ASSERT_NE(json::write(first), json::write(second));
  EXPECT_EQ(store::fingerprint(Value(first)), store::fingerprint(Value(second)));
  EXPECT_EQ(store::fingerprint(Value(first)), store::fingerprint(json::parse(json::write(second))));
  // Array order still counts.
  EXPECT_NE(store::fingerprint(json::parse("[1,2]")), store::fingerprint(json::parse("[2,1]")));
}

TEST(SerializationTest, CarriesTheFailureTextAsAValidationError) {
  // A placeholder that the catch overwrites. If the duplicate key were accepted, its message "x"
  // would fail the comparison below.
  json::JsonError failure("x", 0, 0);
  try {
    json::parse(R"({"a":1,"a":2})");
  } catch (const json::JsonError& e) {
    failure = e;
  }
  AppError e = store::serialization(failure);
  EXPECT_EQ(e.code(), "VALIDATION_ERROR");
  // Column 8 is the opening quote of the second "a", counting from 1: the text before it, {"a":1,
  // takes seven columns.
  EXPECT_EQ(e.message(), "Duplicate key \"a\" at line 1, column 8.");
  EXPECT_FALSE(e.retriable());
  EXPECT_FALSE(e.current_revision());
  EXPECT_FALSE(e.details());
  EXPECT_EQ(e.to_json(), json::parse(R"({"code":"VALIDATION_ERROR","message":"Duplicate key \"a\" at line 1, )"
                                     R"(column 8.","retriable":false})"));
}

TEST(EncodeTest, ValuesAreCanonicalAndRecordsKeepTheirOrder) {
  EXPECT_EQ(store::encode(json::parse(R"({ "b": 1.0, "a": [ "\/" ] })")), R"({"a":["/"],"b":1.0})");
  EXPECT_EQ(store::encode(Value(std::vector<std::int64_t>{3, -1, 9223372036854775807})),
            "[3,-1,9223372036854775807]");
  // The set iterates in byte order, so the two-byte é (C3 A9) comes after the ASCII letters.
  EXPECT_EQ(store::encode(Value(std::set<std::string>{"b", "a", "\xC3\xA9"})), "[\"a\",\"b\",\"\xC3\xA9\"]");
  EXPECT_EQ(store::encode(Value(std::vector<std::string>{})), "[]");
  // An Ordered record keeps insertion order at both levels; sorted keys would put box first and
  // width before x.
  Ordered record;
  record["id"] = "n1";
  record["kind"] = "text";
  record["box"] = Ordered{{"x", 10.0}, {"width", 2}};
  EXPECT_EQ(store::encode(record), R"({"id":"n1","kind":"text","box":{"x":10.0,"width":2}})");
}

TEST(EncodeTest, WriterFailuresBecomeValidationErrors) {
  const std::string non_finite = "A number that is not finite cannot be written as JSON.";
  const std::string bad_text = "A text holds invalid UTF-8 and cannot be written as JSON.";
  // Runs the call and requires an AppError with this message. A call that returns normally is
  // reported as "written".
  auto expect_validation = [](auto&& call, const std::string& message) {
    try {
      call();
      ADD_FAILURE() << "written";
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "VALIDATION_ERROR");
      EXPECT_EQ(e.message(), message);
      EXPECT_FALSE(e.retriable());
    }
  };
  Ordered record;
  record["x"] = std::nan("");
  expect_validation([&] { store::encode(record); }, non_finite);
  expect_validation([] { store::encode(Value::array({INFINITY})); }, non_finite);
  expect_validation([] { store::fingerprint(Value::array({-INFINITY})); }, non_finite);
  expect_validation([] { store::encode(Value("bad \xFF byte")); }, bad_text);
  // Keys are checked like values: C3 opens a two-byte UTF-8 sequence that the key ends without
  // finishing.
  expect_validation([] { store::encode(Ordered{{"k\xC3", 1}}); }, bad_text);
}

}  // namespace command_audit_test

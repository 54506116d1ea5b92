#include "base/json_reindent.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/json.h"

namespace halvesta::json {
namespace {

// What the value path writes: the text parsed, the keys removed at every depth, pretty-printed,
// every line after the first indented `depth` levels further.
std::string by_value(std::string_view text, std::size_t depth, bool drop) {
  Value v = parse(text);
  const auto strip = [](auto& self, Value& node) -> void {
    if (node.is_array())
      for (Value& e : node) self(self, e);
    if (node.is_object()) {
      node.erase("originalPath");
      node.erase("previewPath");
      for (auto& [k, e] : node.items()) self(self, e);
    }
  };
  if (drop) strip(strip, v);
  std::string out;
  for (char c : pretty(v)) {
    out += c;
    if (c == '\n') out.append(depth * 2, ' ');
  }
  return out;
}

TEST(JsonReindent, PlainTextsComeOutAsTheValuePathWritesThem) {
  const char* plain[] = {
      R"({"photos":[{"id":"a","note":"湖边 \"晨\"\\n","originalPath":"/x/a.jpg","rating":4},{"id":"b","rating":-3}]})",
      R"({"a":[],"b":{},"c":[[1,[2]],{"d":null}],"e":true,"f":false})",
      R"( { "crop" : { "w" : 12.50 , "x" : 0.5 , "y" : 1e2 , "z" : -0.0 } } )",
      R"({"only":{"originalPath":"/x","previewPath":"/y"},"t":"\u001f\b\t\n\f\r"})",
      R"([1,"two",3.25e-7,123456789012345678])",
      R"({"rating":2,"id":"x","crop":{"y":1,"x":0},"note":""})",  // declared order: laid out sorted
      R"({"z":{"b":[{"d":1,"c":2}],"a":0},"originalPath":"/p","m":1})",
      // The largest member laid out later, then earlier, than it was written.
      R"({"title":"t","photos":[{"status":"keep","photoId":"a"},{"photoId":"b","rating":1}],"brief":"","archivedAt":null})",
      R"({"z":1,"y":"two","a":[1,2,3,4,5,6,7,8,9,10,11,12]})",
      R"("just a string")",
      R"(0)",
  };
  for (const char* text : plain)
    for (const std::size_t depth : {std::size_t{0}, std::size_t{3}})
      for (const bool drop : {false, true}) {
        std::string out = "head:";
        const bool taken = drop ? append_pretty_text(out, text, depth, {"originalPath", "previewPath"})
                                : append_pretty_text(out, text, depth);
        ASSERT_TRUE(taken) << text;
        EXPECT_EQ(out, "head:" + by_value(text, depth, drop)) << text << " depth " << depth << " drop " << drop;
      }
}

TEST(JsonReindent, AnythingElseIsLeftToTheParserAndWritesNothing) {
  const char* others[] = {
      R"({"a":1,"a":2})",             // a key twice: refused by the parser
      R"({"b":1,"a":2,"b":3})",
      R"({"originalPath":1,"originalPath":2})",  // also a key that is left out
      R"({"a":{"originalPath":1,"b":2,"originalPath":3}})",
      R"({"a\u0062":1})",             // a key with an escape
      R"(["\/"])",                    // escapes the writer does not write
      R"(["\u00e9"])",
      R"(["\u001F"])",
      R"(["\u000a"])",
      R"([-0])",                      // the integer 0 once read
      R"([1234567890123456789])",     // may not fit a signed integer
      R"([01])",                      // not JSON
      R"([1.])",
      R"({"a":1,})",
      R"([1] x)",
      "[\"\xC3\x28\"]",               // invalid UTF-8
      "[\"tab\tinside\"]",            // a raw control character
      R"({"a":)",
      "",
  };
  for (const char* text : others) {
    std::string out = "kept";
    EXPECT_FALSE(append_pretty_text(out, text, 1, {"originalPath"})) << text;
    EXPECT_EQ(out, "kept") << text;
  }
  // Every escape of a printable character (the writer writes the character itself), in either
  // case of hex digits: what the parser reads back is not those bytes.
  for (int code = 0x20; code <= 0x7f; ++code)
    for (const char* digits : {"%04x", "%04X"}) {
      char escape[8];
      std::snprintf(escape, sizeof escape, digits, code);
      const std::string text = std::string("[\"\\u") + escape + "\"]";
      std::string out = "kept";
      EXPECT_FALSE(append_pretty_text(out, text, 0)) << text;
      EXPECT_EQ(out, "kept") << text;
    }
  // Nesting past its limit is left to the parser, which has its own.
  std::string deep(70, '[');
  deep += std::string(70, ']');
  std::string out;
  EXPECT_FALSE(append_pretty_text(out, deep, 0));
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace halvesta::json

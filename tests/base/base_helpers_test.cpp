/*
 * Pins the exact results of the small helpers that other code stores, compares or sends: error
 * records, timestamps, identifiers, digests, base64, Unicode text and ropes. Most tests run a
 * table of inputs through a helper, and where there is an inverse they also go back, as with
 * format_rfc3339 and parse_rfc3339. Refused input is expected as an empty result, not as an
 * exception. The tests share no objects, but the one on environment variables changes the process
 * and cleans up after itself.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/digest.h"
#include "base/text.h"
#include "base/text_rope.h"
#include "base/time.h"
#include "base/uuid.h"
#include "store/domain.h"

namespace base_helpers_test {

using namespace halvesta;

// The code is compared whole and with its case: DATABASE is retriable, while database and
// DATABASE_X are not. An unknown or empty code counts as not retriable.
TEST(AppErrorTest, RetriableFollowsTheExactCode) {
  struct Case {
    const char* code;
    bool retriable;
  } cases[] = {{"DATABASE", true},          {"REVISION_CONFLICT", true}, {"database", false},
               {"revision_conflict", false}, {"DATABASE_X", false},       {"REVISION_CONFLICTS", false},
               {"PERMISSION_DENIED", false}, {"", false},                 {"FILE_IO", false}};
  for (const auto& c : cases) EXPECT_EQ(AppError(c.code, "m").retriable(), c.retriable) << c.code;
}

TEST(AppErrorTest, AnExplicitFlagOverridesTheCodeRuleAndSurvivesCopies) {
  // A model service that answered 503 may pass on a later try whatever its code.
  AppError busy = AppError("MODEL_UNAVAILABLE", "m").with_retriable(true);
  EXPECT_TRUE(busy.retriable());
  // The explicit flag has to travel with the copy. If it were worked out again from the code,
  // MODEL_UNAVAILABLE would turn back to false.
  const AppError copy = busy;
  EXPECT_TRUE(copy.retriable());
  EXPECT_EQ(copy.to_json().dump(), R"({"code":"MODEL_UNAVAILABLE","message":"m","retriable":true})");
  // Attaching the optional members leaves the flag alone, either way.
  EXPECT_FALSE(AppError("DATABASE", "m").with_retriable(false).with_current_revision(3).retriable());
  EXPECT_TRUE(busy.with_details(nullptr).retriable());
}

// A member is written because it was set, not because of its value: revision 0 and null details
// both appear once attached.
TEST(AppErrorTest, JsonHasOnlySetMembersInKeyOrder) {
  AppError e("NOT_FOUND", "项目不存在");
  EXPECT_EQ(e.to_json().dump(), R"({"code":"NOT_FOUND","message":"项目不存在","retriable":false})");
  // The return values are dropped on purpose here, since the with_ calls change the object itself
  // as well as allowing a chain.
  e.with_current_revision(0).with_details(nullptr);
  EXPECT_EQ(e.to_json().dump(),
            R"({"code":"NOT_FOUND","currentRevision":0,"details":null,"message":"项目不存在","retriable":false})");
}

TEST(AppErrorTest, ConversionsCarryThePrefixes) {
  AppError f = AppError::os_error(2);
  EXPECT_EQ(f.code(), "FILE_IO");
  // The system's own wording for error 2 sits between the prefix and the number.
  EXPECT_EQ(f.message(), "文件操作失败：No such file or directory (os error 2)");
  EXPECT_FALSE(f.retriable());
  AppError d = AppError::database("boom");
  EXPECT_EQ(d.message(), "本地数据库操作失败：boom");
  EXPECT_TRUE(d.retriable());
}

// The fraction has 0, 3, 6 or 9 digits, the shortest group that loses nothing: 1000 ns is one
// microsecond and gives .000001. Whole seconds sort first as bytes because '+' (0x2B) comes before
// '.' (0x2E).
TEST(TimeTest, FractionFollowsTheNanoseconds) {
  using namespace std::chrono;
  base::SysTime whole = sys_days{year{2026} / 12 / 14} + hours{17} + minutes{25} + seconds{31};
  struct Case {
    long long nanos;
    const char* text;
  } cases[] = {{0, "2026-12-14T17:25:31+00:00"},
               {123000000, "2026-12-14T17:25:31.123+00:00"},
               {123456000, "2026-12-14T17:25:31.123456+00:00"},
               {123456789, "2026-12-14T17:25:31.123456789+00:00"},
               {1000, "2026-12-14T17:25:31.000001+00:00"}};
  for (const auto& c : cases) {
    std::string text = base::format_rfc3339(whole + nanoseconds{c.nanos});
    EXPECT_EQ(text, c.text);
    auto back = base::parse_rfc3339(text);
    // ASSERT stops the test here, so the result is not dereferenced when it is empty.
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, whole + nanoseconds{c.nanos});
  }
  // Whole seconds sort before their fractions as byte strings.
  EXPECT_LT(base::format_rfc3339(whole), base::format_rfc3339(whole + nanoseconds{1000000}));
  // An offset is taken off to reach UTC: 18:25:31 at +01:00 is 17:25:31.
  EXPECT_TRUE(base::parse_rfc3339("2026-12-14T18:25:31+01:00") == whole);
  EXPECT_FALSE(base::parse_rfc3339("2026-12-14 17:25:31"));
  // The shape is right but the date does not exist, so the parser has to check the calendar as
  // well as the digits.
  EXPECT_FALSE(base::parse_rfc3339("2026-02-30T00:00:00Z"));
}

// The second argument is an inclusive upper bound: with one hour, 3600 is accepted and 3601 is
// not. Zero, signs, units and fractions give the same empty result as an unset variable.
TEST(TimeTest, SecondsFromTheEnvironmentAreWholeAndBounded) {
  const char* name = "HALVESTA_BASE_TEST_SECONDS";
  // A null text means that the variable is unset, which is a different state from being set to an
  // empty string.
  const std::pair<const char*, std::optional<std::chrono::seconds>> cases[] = {
      {nullptr, std::nullopt}, {"", std::nullopt},       {"600", std::chrono::seconds(600)},
      {"3600", std::chrono::seconds(3600)}, {"3601", std::nullopt}, {"0", std::nullopt},
      {"-5", std::nullopt},  {"12s", std::nullopt},     {"1.5", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    if (text) {
      setenv(name, text, 1);
    } else {
      unsetenv(name);
    }
    EXPECT_EQ(base::seconds_from_env(name, std::chrono::hours(1)), expected) << (text ? text : "unset");
  }
  // The last case leaves the variable set, and the environment outlives this test within the
  // process.
  unsetenv(name);
}

// Identifiers differ from call to call, so many are drawn to make a wrong bit in one of the fixed
// positions likely to show.
TEST(IdTest, IdentifiersAreCanonicalVersion4) {
  for (int i = 0; i < 200; ++i) {
    std::string id = store::id();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[8], '-');
    EXPECT_EQ(id[13], '-');
    EXPECT_EQ(id[18], '-');
    EXPECT_EQ(id[23], '-');
    EXPECT_EQ(id[14], '4');
    // Character 19 holds the variant: its top two bits are 10, which leaves 8, 9, a and b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    for (char c : id) EXPECT_FALSE(c >= 'A' && c <= 'Z');
  }
}

// Accepts hyphenated, bare, braced and URN text in either case, and formats them all back to the
// lower-case hyphenated form.
TEST(UuidTest, ParsesTheFourTextForms) {
  const std::string canonical = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
  const char* accepted[] = {"6ba7b810-9dad-41d1-80b4-00c04fd430c8", "6BA7B810-9DAD-41D1-80B4-00C04FD430C8",
                            "6ba7b8109dad41d180b400c04fd430c8", "{6ba7b810-9dad-41d1-80b4-00c04fd430c8}",
                            "urn:uuid:6ba7b810-9dad-41d1-80b4-00c04fd430c8",
                            "URN:UUID:6BA7B810-9DAD-41D1-80B4-00C04FD430C8"};
  for (const char* t : accepted) {
    auto b = base::parse_uuid(t);
    ASSERT_TRUE(b) << t;
    EXPECT_EQ(base::format_uuid(*b), canonical);
  }
  // Several of these have a plausible length. The second has 36 characters with a hyphen out of
  // place, and the last has 45, as many as a URN, so length alone cannot decide the form.
  const char* refused[] = {"", "6ba7b810-9dad-41d1-80b4-00c04fd430c", "6ba7b8109-dad-41d1-80b4-00c04fd430c8",
                           "{6ba7b810-9dad-41d1-80b4-00c04fd430c8", "6ba7b810-9dad-41d1-80b4-00c04fd430cg",
                           "uuid:6ba7b810-9dad-41d1-80b4-00c04fd430c8xxxx"};
  for (const char* t : refused) EXPECT_FALSE(base::parse_uuid(t)) << t;
}

TEST(DigestTest, KnownVectorsAndStreaming) {
  EXPECT_EQ(base::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(base::sha256_hex("{}"), "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  EXPECT_EQ(base::sha384_hex("abc"),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
  // Feeding the bytes in two pieces must give the digest of the whole, so the split points do not
  // matter.
  base::Digest d(base::DigestKind::Sha256);
  d.update("{");
  d.update("}");
  EXPECT_EQ(d.finish_hex(), base::sha256_hex("{}"));
  EXPECT_TRUE(base::is_sha256_hex(base::sha256_hex("x")));
  // These are 64 valid hex digits, refused because the check wants lower case.
  EXPECT_FALSE(base::is_sha256_hex(std::string(64, 'A')));
}

// The last row reaches the two characters in which the alphabets differ: fb ff splits into 62, 63
// and 60, which gives +/8 or -_8.
TEST(Base64Test, StandardAndUrlSafe) {
  struct Case {
    std::string bytes, std, url;
  } cases[] = {{"", "", ""}, {"f", "Zg==", "Zg"}, {"fo", "Zm8=", "Zm8"}, {"foo", "Zm9v", "Zm9v"},
               {"\xfb\xff", "+/8=", "-_8"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base::base64_encode(c.bytes), c.std);
    EXPECT_EQ(base::base64url_encode(c.bytes), c.url);
    EXPECT_EQ(base::base64_decode(c.std), c.bytes);
    EXPECT_EQ(base::base64url_decode(c.url), c.bytes);
  }
  // Short padding, leftover bits that are not zero (h is 33, binary 100001), a single character
  // with just 6 bits, a character outside the alphabet, and padding at the front.
  for (const char* bad : {"Zg=", "Zh==", "Z===", "Zm9v!", "=Zm9"}) EXPECT_FALSE(base::base64_decode(bad)) << bad;
  EXPECT_FALSE(base::base64url_decode("Zg=="));
  EXPECT_FALSE(base::base64url_decode("Z"));
}

TEST(TextTest, TrimmingCountingAndLossyDecoding) {
  EXPECT_EQ(base::trim_unicode("\u3000 家庭\u00a0\t"), "家庭");
  EXPECT_EQ(base::trim_unicode("\u2028\u2029"), "");
  EXPECT_EQ(base::trim_unicode("a\u200bb"), "a\u200bb");  // zero-width space is not White_Space
  // Three scalars, but the emoji takes two UTF-16 units, giving 4, and the UTF-8 lengths are 2 + 3
  // + 4 = 9 bytes.
  EXPECT_EQ(base::count_scalars("é家😀"), 3u);
  EXPECT_EQ(base::count_utf16_units("é家😀"), 4u);
  EXPECT_EQ(std::string("é家😀").size(), 9u);
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xff
  // escape.
  EXPECT_EQ(base::lossy_utf8("a\xff" "b"), "a\uFFFDb");
  EXPECT_EQ(base::lossy_utf8("\xe6\x97"), "\uFFFD");          // truncated sequence: one replacement
  EXPECT_EQ(base::lossy_utf8("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogate: byte by byte
  EXPECT_TRUE(base::is_valid_utf8("家"));
  // An overlong encoding of '/', which has to be refused even though its bits spell a valid
  // character.
  EXPECT_FALSE(base::is_valid_utf8("\xc0\xaf"));
}

// Letters and digits count in any script, while full-width punctuation, an emoji and a lone
// combining accent do not.
TEST(TextTest, AlphanumericCoversEveryScript) {
  for (char32_t c : {U'a', U'Z', U'7', U'湖', U'é', U'\u0661', U'Ж'}) EXPECT_TRUE(base::is_unicode_alphanumeric(c)) << static_cast<unsigned>(c);
  for (char32_t c : {U'_', U'-', U' ', U'.', U'\u3002', U'\uFF01', U'\U0001F600', U'\u0300'})
    EXPECT_FALSE(base::is_unicode_alphanumeric(c)) << static_cast<unsigned>(c);
}

// A rope's streamed piece is written only as the rope is sent, in its turn among the others, each
// time it is sent; its size counts its estimate until then.
TEST(TextRopeTest, StreamedPiecesAreWrittenInTurnEachTimeTheRopeIsSent) {
  int writes = 0;
  base::TextRope rope(std::string("a"));
  rope.append_streamed([&](const base::TextRope::Sink& sink) {
    ++writes;
    sink("b");
    sink("");
    sink("cd");
  }, 100);
  rope.append(std::string("e"));
  EXPECT_EQ(writes, 0);
  EXPECT_TRUE(rope.streamed());
  // 1 + 100 + 1: the streamed piece counts as its estimate of 100, although it will write three
  // bytes.
  EXPECT_EQ(rope.size(), 102u);
  base::TextRope whole(std::string("["));
  whole.append(std::move(rope));
  // Appending a rope moves its pieces over, the unwritten stream included, and leaves the source
  // empty.
  EXPECT_TRUE(rope.empty());
  EXPECT_TRUE(whole.streamed());
  EXPECT_EQ(whole.size(), 103u);
  std::vector<std::string> parts;
  whole.each([&](std::string_view part) { parts.emplace_back(part); });
  EXPECT_EQ(parts, (std::vector<std::string>{"[", "a", "b", "cd", "e"}));  // no empty part
  EXPECT_EQ(whole.joined(), "[abcde");
  // One run for each() and one for joined(). The output is not kept between them, so a writer has
  // to be able to run again and give the same bytes.
  EXPECT_EQ(writes, 2);
  base::TextRope only;
  only.append_streamed([](const base::TextRope::Sink&) {}, 0);
  EXPECT_FALSE(only.empty());  // a stream is there even when it may write nothing
  EXPECT_FALSE(base::TextRope().streamed());
}

}  // namespace base_helpers_test

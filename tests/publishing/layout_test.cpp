// The layout snapshot: its checks in order, its stored text and digest, the strict reading of a
// stored text, and source comparison.
#include <gtest/gtest.h>

#include "base/digest.h"
#include "publishing/publication_versions.h"

namespace layout_test {

using namespace halvesta;
using namespace halvesta::publishing;
using json::Value;

namespace {

// A layout that passes every check, so each test can break one thing at a time. The frame fills
// the width between the margins: 15 + 180 + 15 = 210. Its crop values stay at their defaults,
// which must therefore be valid.
PublicationLayout sample() {
  PublicationLayout l;
  l.publication = {"pub", "p", "Book", "photobook", R"({"height_mm":297.0,"width_mm":210.0})", "draft"};
  LayoutPage page{"pg", 1, "right", 210, 297, 15, 3, std::nullopt, {}, {}};
  LayoutFrame frame;
  frame.id = "f1";
  frame.x_mm = 15;
  frame.y_mm = 15;
  frame.width_mm = 180;
  frame.height_mm = 100;
  frame.fit_mode = "fit";
  frame.asset_id = "a";
  LayoutSource source;
  source.asset_id = "a";
  source.source_sha256 = std::string(64, 'a');
  source.width = 4000;
  source.height = 3000;
  frame.source = source;
  page.frames.push_back(frame);
  page.texts.push_back({"t1", 20, 200, 50, 10, R"({"text":"x"})", std::nullopt});
  l.pages.push_back(page);
  return l;
}

// An empty result means the layout passed. Exceptions other than AppError escape and fail the
// test.
std::string check(const PublicationLayout& l) {
  try {
    validate_layout(l);
  } catch (const AppError& e) {
    return e.message();
  }
  return "";
}

TEST(PublicationLayoutChecks, RefuseWhatALayoutCannotHold) {
  using Edit = std::function<void(PublicationLayout&)>;
  const std::string page = "页面尺寸、边距或页码无效", frame = "照片框或裁切设置无效", outside = "内容超出页面及出血范围，请调整位置和尺寸";
  // Items may reach into the bleed but not beyond it. A frame at -3 with width 216 ends at 213,
  // exactly 210 + 3, and passes; a text at 291 with height 10 ends at 301, over 297 + 3. A margin
  // of 105 on both sides uses up all 210 of the width, so it is refused. Ids must be unique across
  // pages, frames and texts together, not just within one kind.
  const std::vector<std::tuple<std::string, Edit, std::string>> cases = {
      {"as built", [](PublicationLayout&) {}, ""},
      {"no pages", [](PublicationLayout& l) { l.pages.clear(); }, ""},
      {"schema 2", [](PublicationLayout& l) { l.schema_version = 2; }, "此版面版本暂不支持打开"},
      {"spec array", [](PublicationLayout& l) { l.publication.spec_json = "[]"; }, "出版规格无效"},
      {"page -1", [](PublicationLayout& l) { l.pages[0].page_number = -1; }, ""},
      {"page 10001", [](PublicationLayout& l) { l.pages[0].page_number = 10001; }, page},
      {"half margin", [](PublicationLayout& l) { l.pages[0].margin_mm = 105; l.pages[0].frames.clear(); l.pages[0].texts.clear(); }, page},
      {"bleed 25", [](PublicationLayout& l) { l.pages[0].bleed_mm = 25; }, ""},
      {"side", [](PublicationLayout& l) { l.pages[0].side = "Right"; }, page},
      {"crop -0", [](PublicationLayout& l) { l.pages[0].frames[0].crop_x = -0.0; l.pages[0].frames[0].crop_y = 1.0; }, ""},
      {"crop over", [](PublicationLayout& l) { l.pages[0].frames[0].crop_x = 1.0000001; }, frame},
      {"zoom", [](PublicationLayout& l) { l.pages[0].frames[0].crop_zoom = 0.99; }, frame},
      {"fit mode", [](PublicationLayout& l) { l.pages[0].frames[0].fit_mode = "square"; }, frame},
      {"touching bleed", [](PublicationLayout& l) { l.pages[0].frames[0].x_mm = -3; l.pages[0].frames[0].width_mm = 216; }, ""},
      {"past bleed", [](PublicationLayout& l) { l.pages[0].frames[0].x_mm = -4; }, outside},
      {"text past bleed", [](PublicationLayout& l) { l.pages[0].texts[0].y_mm = 291; }, outside},
      {"text shares frame id", [](PublicationLayout& l) { l.pages[0].texts[0].id = "f1"; }, "文字内容过大或重复"},
      {"frame reuses page id", [](PublicationLayout& l) { l.pages[0].frames[0].id = "pg"; }, frame},
      {"content array", [](PublicationLayout& l) { l.pages[0].texts[0].content_json = "[]"; }, "文字内容无效"},
      {"style null", [](PublicationLayout& l) { l.pages[0].texts[0].style_json = "null"; }, "文字样式无效"},
      {"content unparsable", [](PublicationLayout& l) { l.pages[0].texts[0].content_json = "{"; }, "数据契约不合法："},
  };
  for (const auto& [name, edit, message] : cases) {
    PublicationLayout l = sample();
    edit(l);
    // Only the start is compared, because the message for unparsable content carries further
    // detail after the colon. An empty expected message would match anything this way, so passing
    // cases get the full comparison below.
    EXPECT_EQ(check(l).substr(0, message.size()), message) << name;
    if (message.empty()) {
      EXPECT_EQ(check(l), "") << name;
    }
  }
  PublicationLayout full = sample();
  full.pages[0].frames.resize(4095, full.pages[0].frames[0]);
  // The copies made by resize all share one id and would be refused as duplicates, so each is
  // renamed. They also lie on top of one another, which the checks allow.
  for (std::size_t i = 0; i < full.pages[0].frames.size(); ++i) full.pages[0].frames[i].id = "f" + std::to_string(i);
  EXPECT_EQ(check(full), "");  // 4,095 frames and one text
  // Frames and texts count together: 4,095 frames and one text make 4,096 items, which still pass,
  // and this text is one too many. It is valid in itself, so only the count can be the cause.
  full.pages[0].texts.push_back({"t2", 20, 200, 50, 10, "{}", std::nullopt});
  EXPECT_EQ(check(full), "版面内容过多，请拆分为多个分册");
}

TEST(PublicationLayoutText, StoredTextReadsBackToTheSameDigest) {
  const PublicationLayout l = sample();
  const std::string text = json::write(to_json(l));
  EXPECT_EQ(text.rfind(R"({"schemaVersion":1,"publication":{"id":"pub","projectId":"p","title":"Book")", 0), 0u);
  // The digest is taken over the canonical form of the content, not over the stored bytes, so it
  // can be recomputed from any equivalent text.
  EXPECT_EQ(layout_digest(l), base::sha256_hex(json::canonical(json::parse(text))));
  EXPECT_EQ(read_layout_snapshot(text), l);
  // Key order and number notation do not change the content.
  EXPECT_EQ(layout_digest(read_layout_snapshot(json::canonical(json::parse(text)) + " ")), layout_digest(l));

  PublicationLayout other = l;
  // The preview hash belongs to the content, so it changes the digest and equality, but
  // same_source ignores it. Bit depth, changed below, does count as a difference in the source.
  other.pages[0].frames[0].source->preview_sha256 = std::string(64, 'b');
  EXPECT_NE(layout_digest(other), layout_digest(l));
  EXPECT_TRUE(same_source(other.pages[0].frames[0].source, l.pages[0].frames[0].source));
  EXPECT_FALSE(other == l);
  LayoutSource deeper = *l.pages[0].frames[0].source;
  deeper.bit_depth = 16;
  EXPECT_FALSE(same_source(deeper, l.pages[0].frames[0].source));
  // Two absent sources are the same; an absent one never matches a present one.
  EXPECT_TRUE(same_source(std::nullopt, std::nullopt));
  EXPECT_FALSE(same_source(deeper, std::nullopt));
}

TEST(PublicationLayoutText, StrictReading) {
  const std::string text = json::write(to_json(sample()));
  const auto fault = [](const std::string& t) {
    try {
      read_layout_snapshot(t);
    } catch (const json::JsonError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = text;
    // Replaces the first occurrence only. The searched text must be present, since a failed find
    // would make replace throw out_of_range.
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  EXPECT_EQ(fault(replaced("\"pageNumber\":1", "\"note\":0,\"pageNumber\":1")).rfind("unknown field `note`, expected one of `id`, `pageNumber`", 0), 0u);
  // An integer field refuses 3.0 although its value is whole, while a field of type double accepts
  // 210 without a fraction, as checked below.
  EXPECT_EQ(fault(replaced("\"pageNumber\":1", "\"pageNumber\":3.0")).rfind("invalid type: floating point `3.0`, expected i64", 0), 0u);
  // A renamed key is reported as unknown; the missing frames field is not what gets named.
  EXPECT_EQ(fault(replaced(",\"frames\":", ",\"framesX\":")).rfind("unknown field `framesX`", 0), 0u);
  // A second JSON value after the layout is refused, whereas the trailing space in the digest test
  // is accepted.
  EXPECT_NE(fault(text + " {}"), "");
  EXPECT_EQ(fault(replaced("\"widthMm\":210.0", "\"widthMm\":210")), "");
  // The source becomes null and its old object moves to a new key x in the same frame, so the text
  // stays well formed and only the extra key is at fault.
  EXPECT_EQ(fault(replaced("\"source\":{\"assetId\":\"a\"", "\"source\":null,\"x\":{\"assetId\":\"a\"")).rfind("unknown field `x`", 0), 0u);
  const std::string source = json::write(to_json(sample())["pages"][0]["frames"][0]["source"]);
  // Two strings, two numbers and nine nulls make the 13 elements that the positional form of a
  // source requires.
  const std::string as_array = "[\"a\",\"" + std::string(64, 'a') + "\",4000,3000,null,null,null,null,null,null,null,null,null]";
  EXPECT_EQ(fault(replaced(source, as_array)), "");
  // Cutting six characters removes the last null with its comma and the closing bracket, leaving
  // 12 elements. Even a field that may be null has to be present in an array.
  EXPECT_EQ(fault(replaced(source, as_array.substr(0, as_array.size() - 6) + "]")).rfind("invalid length 12, expected struct LayoutSource with 13 elements", 0), 0u);
}

}  // namespace

}  // namespace layout_test

/*
 * Checks how pj::explain turns a caller's judgment arguments and a stored tool receipt into a
 * judgment record, and which error code each broken link between them raises. The fixture supplies
 * a running task, the photos it may use and one good observation receipt named "seen". Tests add
 * receipts around it, then call explain inside a transaction and read either the returned object
 * or the AppError. Receipts must be in the store before explain runs, because the arguments carry
 * only call ids and the facts come from the receipt.
 */
#include "bridges/records/photo_judgment.h"

#include "bridge_fixture.h"

namespace photo_judgment_test {

using namespace halvesta;
using halvesta::testing::hex64;
using json::Value;
namespace pj = agent::photo_judgment;

namespace {

// The defaults form a request that explain accepts when call_id is "seen": fact 0, no method
// references, photo p1. A refusal case therefore changes just the part it is about.
Value args(const std::string& call_id, Value indices = {0}, Value refs = Value::array(),
           const std::string& photo = "p1") {
  return {{"project_id", "proj-1"}, {"photo_id", photo},     {"observation_call_id", call_id},
          {"fact_indices", indices}, {"judgment", "克制"}, {"reasoning", "水面留白"},
          {"knowledge_refs", refs},  {"uncertainty", "色彩可能失真"}};
}

}  // namespace

class PhotoJudgmentTest : public halvesta::testing::BridgeStoreTest {
 protected:
  PhotoJudgmentTest() {
    db_.add_task("proj-1", "task-1", "running", 4);
    // A second task in the same project, so a receipt filed under it shows that lookup is by task
    // and not by project.
    db_.add_task("proj-1", "other", "completed", 4);
    task_.id = "task-1";
    task_.projectId = "proj-1";
    task_.allowedPhotoIds = {"p1", "p2"};
    Value seen = vision_result({{"p1", hex64('a')}, {"p2", hex64('b')}}, "河", upload_digest_);
    // Two facts make 0 and 1 the valid indices and 2 the first one out of range.
    seen["observations"][0]["visible_facts"] = {"河面", "桥"};
    add_receipt("task-1", "seen", "inspect_photos", seen);
  }
  Value explain(const Value& a) {
    return in_tx([&](store::Lease& db) { return pj::explain(db, task_, a); });
  }
  // An empty message means that only the code is compared. An explain call that returns normally
  // is itself recorded as a failure.
  void expect_refused(const Value& a, const char* code, const std::string& message = "") {
    try {
      explain(a);
      ADD_FAILURE() << "explained";
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), code);
      if (!message.empty()) {
        EXPECT_EQ(e.message(), message);
      }
    }
  }
  agent::Task task_;
};

TEST_F(PhotoJudgmentTest, AVerifiedObservationBindsTheChosenFacts) {
  // The indices are asked for in reverse, so the facts array shows whether the caller's order or
  // the receipt's order wins.
  const Value out = explain(args("seen", {1, 0}));
  std::vector<std::string> keys;
  for (const auto& [k, _] : out.items()) keys.push_back(k);
  // The whole key list is compared, so adding, dropping or renaming a field of the record fails
  // here.
  EXPECT_EQ(keys, (std::vector<std::string>{"facts", "imageStatusAtJudgment", "inference", "judgment", "methods",
                                            "notice", "observationCallId", "observationUncertainty", "photoId",
                                            "provenance", "reasoning", "uncertainty"}));
  EXPECT_EQ(out["facts"], Value::array({{{"index", 1}, {"text", "桥"}}, {{"index", 0}, {"text", "河面"}}}));
  EXPECT_EQ(out["imageStatusAtJudgment"], "verified");
  EXPECT_EQ(out["inference"], true);
  EXPECT_EQ(out["methods"], Value::array());
  EXPECT_EQ(out["notice"], "回执绑定只证明引用来路，不证明观察、推理或审美判断正确；方法不是照片的视觉证据。");
  EXPECT_EQ(out["provenance"]["preview_sha256"], upload_digest_);
  // This is the uncertainty stored with the observation. The caller's own text, 色彩可能失真, is a
  // separate field, uncertainty.
  EXPECT_EQ(out["observationUncertainty"], "不确定");
  in_tx([&](store::Lease& db) {
    // The finished record is fed back to pixel_state, which must reach the same status that
    // explain wrote into it.
    EXPECT_EQ(pj::pixel_state(db, task_, out), "verified");
    return 0;
  });
}

TEST_F(PhotoJudgmentTest, EachBrokenBindingHasItsOwnRefusal) {
  // The payload would be accepted under task-1. Filed under "other", it is reported exactly like
  // an id that does not exist.
  add_receipt("other", "theirs", "inspect_photos", vision_result({{"p1", hex64('a')}}, "河", upload_digest_));
  add_receipt("task-1", "board", "get_board", vision_result({{"p1", hex64('a')}}, "河", upload_digest_));
  add_receipt("task-1", "failed", "inspect_photos", Value(nullptr), false);
  add_receipt("task-1", "metadata", "inspect_photos", vision_result({{"p1", hex64('a')}}, "河", upload_digest_, "metadata_only"));
  // The content hash differs from the one that "seen" carries for p1, while the preview digest is
  // the same, so the refusal is about the original image.
  add_receipt("task-1", "old", "inspect_photos", vision_result({{"p1", hex64('0')}}, "河", upload_digest_));
  add_receipt("task-1", "undigested", "inspect_photos", vision_result({{"p1", hex64('a')}}, "河"));
  // Only p2 was observed here, while args() asks about p1; both photos are allowed, so scope is
  // not what fails.
  add_receipt("task-1", "p2only", "inspect_photos", vision_result({{"p2", hex64('b')}}, "河", upload_digest_));
  struct Case {
    Value args;
    const char* code;
    std::string message;
  };
  // Near neighbours get different codes. Index 2 is a proper index beyond the two facts and gives
  // JUDGMENT_FACT_INDEX, while -1 is refused as a bad argument. A method reference to "seen" with
  // a null claim_index fails on the arguments, but with 0 it gets as far as the receipt's tool and
  // fails because that is not a knowledge search.
  const Case cases[] = {
      {args("nobody"), "JUDGMENT_RECEIPT_MISSING",
       "本任务里没有这个编号的工具回执；请先用 inspect_photos 观察这张照片，再引用它返回的编号。"},
      {args("theirs"), "JUDGMENT_RECEIPT_MISSING", ""},
      {args("board"), "JUDGMENT_RECEIPT_NOT_VISION",
       "这个编号的回执不是照片观察；请引用 inspect_photos、compare_photos 或 inspect_photo_detail 的回执。"},
      {args("failed"), "JUDGMENT_RECEIPT_FAILED", ""},
      {args("metadata"), "JUDGMENT_METADATA_ONLY", ""},
      {args("p2only"), "JUDGMENT_NOT_OBSERVED", ""},
      {args("old"), "JUDGMENT_ORIGINAL_CHANGED",
       "自这次观察之后原图内容已经改变，旧观察不再对应当前画面；请重新观察这张照片。"},
      {args("undigested"), "JUDGMENT_PIXEL_UNRECORDED",
       "这次观察没有记录预览字节指纹（旧缓存），无法核对像素；请用本轮重新观察得到的回执。"},
      {args("seen", {2}), "JUDGMENT_FACT_INDEX",
       "这次观察的可见事实共 2 条，序号从 0 到 1；请只引用其中真实存在的条目。"},
      {args("seen", {-1}), "JUDGMENT_ARGS", "fact_indices 的每一项都要是整数序号。"},
      {args("seen", {0}, Value::array(), "p3"), "JUDGMENT_SCOPE", ""},
      {args("seen", {0}, Value::array({{{"call_id", "seen"}, {"citation_id", "x"}, {"claim_index", nullptr}}})),
       "JUDGMENT_ARGS", "引用云端断言必须给出它在那次回执里的序号；原创方法填 null。"},
      {args("seen", {0}, Value::array({{{"call_id", "seen"}, {"citation_id", "x"}, {"claim_index", 0}}})),
       "JUDGMENT_RECEIPT_NOT_KNOWLEDGE", ""},
      {args("seen", {0}, Value::array({{{"call_id", "nobody"}, {"citation_id", "x"}, {"claim_index", 0}}})),
       "JUDGMENT_RECEIPT_MISSING", "本任务里没有这个编号的工具回执；方法只能引用本轮知识检索实际返回的编号。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    expect_refused(c.args, c.code, c.message);
  }
  // The photo's preview is pointed at another file while its content hash stays, so the original
  // still matches and the preview bytes do not. These edits change the shared rows for p1 and so
  // have to follow the table of cases above.
  db_.exec("UPDATE photos SET preview_path='" + (db_.root() / "changed.jpg").string() + "' WHERE id='p1'");
  std::ofstream(db_.root() / "changed.jpg", std::ios::binary) << halvesta::testing::flat_jpeg(80, 40);
  expect_refused(args("seen"), "JUDGMENT_PREVIEW_CHANGED");
  db_.exec("DELETE FROM photo_decisions WHERE photo_id='p1'");
  db_.exec("DELETE FROM photos WHERE id='p1'");
  expect_refused(args("seen"), "JUDGMENT_PHOTO_MISSING");
}

TEST_F(PhotoJudgmentTest, AReceiptIsReadUpTo64KiB) {
  for (const std::string id : {"exact", "over"}) {
    std::string text = receipt_json(id, vision_result({{"p1", hex64('a')}}, "河", upload_digest_));
    // Trailing spaces are valid JSON whitespace, so both receipts parse alike and differ only in
    // size: 65,536 bytes is accepted and 65,537 is refused. The text is inserted raw to keep that
    // exact length.
    text.resize(id == "exact" ? 65'536 : 65'537, ' ');
    halvesta::testing::insert_receipt(db_, "task-1", id, "inspect_photos", text);
  }
  EXPECT_EQ(explain(args("exact"))["imageStatusAtJudgment"], "verified");
  expect_refused(args("over"), "JUDGMENT_RECEIPT_TOO_LARGE");
}

TEST_F(PhotoJudgmentTest, MethodsAreCitedFromKnowledgeReceiptsOnly) {
  std::string wide;
  // Each round appends one three-byte character, giving 600 characters in 1,800 bytes. It comes
  // back uncut, while 601 ASCII letters are cut to 600, so the limit counts characters and not
  // bytes.
  for (int i = 0; i < 600; ++i) wide += "\xE5\xA5\xBD";
  // Three shapes of result: one passage a character too long, one at the limit without author or
  // source, and one that has only an id and a summary and cannot be cited as a method.
  add_receipt("task-1", "k1", "search_photography_knowledge",
              {{"results",
                {{{"citationId", "long"}, {"title", "T"}, {"passage", std::string(601, 'a')}, {"source", "s"},
                  {"author", "a"}, {"license", "l"}, {"version", "1"}, {"matchReason", "m"}},
                 {{"citationId", "wide"}, {"title", "W"}, {"passage", wide}},
                 {{"id", "cloud-1"}, {"summary", "摘要"}}}}});
  // ph1 carries one claim with its source, so 0 is its only valid claim index. ph2 carries a
  // detailError in place of citations.
  add_receipt("task-1", "k2", "search_photographers",
              {{"photographers",
                {{{"id", "ph1"}, {"name", "摄影师"},
                  {"citations", {{"claims", {{{"text", "断言"}, {"sources", {{{"url", "u"}, {"institution", "i"}}}},
                                              {"reviewStatus", "reviewed"}, {"disputed", true}}}}}}},
                 {{"id", "ph2"}, {"name", "无详情"}, {"detailError", {{"code", "X"}}}}}}});
  const auto ref = [](const char* call, const char* citation, Value claim) {
    return Value{{"call_id", call}, {"citation_id", citation}, {"claim_index", claim}};
  };
  const Value out = explain(args("seen", {0}, {ref("k1", "long", nullptr), ref("k1", "wide", nullptr), ref("k2", "ph1", 0)}));
  ASSERT_EQ(out["methods"].size(), 3u);
  EXPECT_EQ(out["methods"][0]["passage"], std::string(600, 'a'));
  EXPECT_EQ(out["methods"][0]["excerpt"], true);
  EXPECT_EQ(out["methods"][0]["kind"], "original_method");
  EXPECT_EQ(out["methods"][0]["reviewStatus"], "original");
  // For an original method the claimIndex key is left out, not set to null, even though the
  // reference passed null.
  EXPECT_FALSE(out["methods"][0].contains("claimIndex"));
  EXPECT_EQ(out["methods"][1]["passage"], wide);
  EXPECT_EQ(out["methods"][1]["excerpt"], false);
  // A field absent from the search result, such as the author here, is still present in the
  // method, as null.
  EXPECT_TRUE(out["methods"][1]["author"].is_null());
  // A claim is assembled from several levels of the receipt: the title is the photographer's name,
  // the passage is the claim's text, and source and institution come from the claim's source
  // entry.
  EXPECT_EQ(out["methods"][2], Value({{"callId", "k2"}, {"citationId", "ph1"}, {"claimIndex", 0}, {"disputed", true},
                                      {"excerpt", false}, {"institution", "i"}, {"kind", "retrieved_claim"},
                                      {"passage", "断言"}, {"reviewStatus", "reviewed"}, {"source", "u"},
                                      {"title", "摄影师"}}));

  expect_refused(args("seen", {0}, {ref("k1", "cloud-1", nullptr)}), "JUDGMENT_CLOUD_SUMMARY_ONLY");
  expect_refused(args("seen", {0}, {ref("k1", "made-up", nullptr)}), "JUDGMENT_CITATION_UNKNOWN",
                 "这个编号不在那次检索实际返回的记录里；不能凭资料名称自行编造编号。");
  // "long" was cited successfully above with a null index. With index 0 it is looked up as a
  // claim-bearing record and is not found, under the same code but with a different message.
  expect_refused(args("seen", {0}, {ref("k1", "long", 0)}), "JUDGMENT_CITATION_UNKNOWN",
                 "这个编号不在那次检索实际返回的记录里；每次检索只给最前两条补取断言，请引用回执中出现过的编号。");
  expect_refused(args("seen", {0}, {ref("k2", "ph2", 0)}), "JUDGMENT_DETAIL_UNAVAILABLE");
  expect_refused(args("seen", {0}, {ref("k2", "ph1", 1)}), "JUDGMENT_CLAIM_INDEX",
                 "那次回执里这条记录只有 1 条断言，序号从 0 到 0；请填实际存在的序号。");
}

}  // namespace photo_judgment_test

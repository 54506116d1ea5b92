// Keeping model requests inside their context budget: superseded and compressed tool results, and
// the five phases of fitting a conversation.
#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "engine/history.h"

namespace history_test {

using namespace halvesta;
using agent::ProtocolMessage;
using agent::engine::RequestParts;
using json::Value;

namespace {

// Builds small conversations by hand and checks what is left of them after compaction. A tool
// message and a model turn are tied by call id, and a tool answer sits two levels down:
// body.result is the receipt and body.result.result the answer itself. Deduplication and
// compression edit a protocol in place and return how many results they changed. Fitting edits a
// whole request, layers included, against a limit measured in the same bytes as input_estimate.
ProtocolMessage tool(const std::string& name, const std::string& call_id, Value answer) {
  return {"tool", {{"name", name}, {"result", {{"callId", call_id}, {"ok", true}, {"result", std::move(answer)}}}}};
}

// One turn may ask for several calls. Each is named "x" whatever tool answers it, so turns and
// results can be paired only by call id.
ProtocolMessage turn(std::vector<std::string> call_ids) {
  Value calls = Value::array();
  for (const std::string& id : call_ids) calls.push_back({{"callId", id}, {"name", "x"}, {"args", Value::object()}});
  return {"model", {{"kind", "tool_calls"}, {"calls", calls}}};
}

// Gives the request the layers that fitting reads and writes; execution starts as an empty object
// so that archived receipts stand out.
RequestParts conversation(std::vector<ProtocolMessage> protocol, Value history = Value::array(),
                          Value turns = Value::array()) {
  RequestParts r;
  r.protocol = std::move(protocol);
  r.layers = {{"system", "s"},
              {"execution", Value::object()},
              {"conversation", {{"history", std::move(history)}, {"current_turns", std::move(turns)}}}};
  r.prompt_version = "m2-mock-2+tamsel-2.5";
  return r;
}

Value message(const char* role) { return {{"role", role}, {"content", "c"}}; }

}  // namespace

TEST(InputEstimateTest, IsTheByteLengthOfTheRequestText) {
  RequestParts r;
  r.prompt_version = "v";
  // Field names, punctuation and empty containers all count: this nearly empty request already
  // weighs 64 bytes.
  EXPECT_EQ(agent::engine::input_estimate(r), std::string(R"({"layers":{},"protocol":[],"tool_specs":[],"prompt_version":"v"})").size());
  r.layers["system"] = "照片";  // six bytes of text
  r.protocol.push_back({"model", {{"a", 1}}});
  EXPECT_EQ(agent::engine::input_estimate(r),
            std::string(R"({"layers":{"system":"照片"},"protocol":[{"kind":"model","body":{"a":1}}],"tool_specs":[],"prompt_version":"v"})")
                .size());
}

TEST(ToolResultCompactionTest, DedupeKeepsTheLastResultOfEachName) {
  // list_photos answers at positions 0, 2 and 4, so the first two are superseded, and the model
  // turn between them makes no difference. The messages keep their places; only the result,
  // receipt fields included, is replaced by the marker.
  std::vector<ProtocolMessage> p = {tool("list_photos", "c1", 1), tool("get_board", "c2", 2), tool("list_photos", "c3", 3),
                                    turn({"c4"}), tool("list_photos", "c4", 4), {"tool", {{"result", 5}}}};
  EXPECT_EQ(agent::engine::dedupe_repeated_tool_results(p), 2u);
  const Value superseded = {{"reason", "同名工具已有更新结果"}, {"superseded", true}};
  EXPECT_EQ(p[0].body["result"], superseded);
  EXPECT_EQ(p[2].body["result"], superseded);
  EXPECT_EQ(p[1].body["result"]["result"], 2);
  EXPECT_EQ(p[4].body["result"]["result"], 4);
  EXPECT_EQ(p[5].body["result"], 5);  // no name: untouched
}

TEST(ToolResultCompactionTest, CompressionCutsOnlyOldLongResults) {
  // {"result":"..."} written compactly is 13 characters around the text.
  auto sized = [](std::size_t characters, const char* unit) {
    std::string s;
    for (std::size_t i = 0; i < characters; ++i) s += unit;
    return Value{{"result", s}};
  };
  // With the 13 characters of wrapping, 227 makes 240 and is kept, while 228 makes 241 and is cut.
  struct Case {
    std::size_t characters;
    const char* unit;
    bool compressed;
  } cases[] = {{227, "a", false}, {228, "a", true}, {228, "片", true}};
  for (const Case& c : cases) {
    std::vector<ProtocolMessage> p;
    p.push_back({"tool", {{"name", "old"}, {"result", sized(c.characters, c.unit)}}});
    // Six newer results fill the window of six, leaving only the first one old. They are far over
    // the length limit themselves, so a count of 1 shows that the window protects them.
    for (int i = 0; i < 6; ++i) p.push_back({"tool", {{"name", "n"}, {"result", sized(400, "a")}}});
    const std::string text = json::canonical(p[0].body["result"]);
    ASSERT_EQ(base::count_scalars(text), c.characters + 13);
    EXPECT_EQ(agent::engine::compress_old_tool_results(p, 6), c.compressed ? 1u : 0u) << c.characters << c.unit;
    if (!c.compressed) continue;
    const Value& r = p[0].body["result"];
    // Measured in bytes before the cut: for 228 times "片" that is 13 + 684 = 697, though the text
    // has 241 characters.
    EXPECT_EQ(r["originalBytes"], text.size());
    const std::string cut = r["compressed"];
    // 200 characters of the original plus the ellipsis, which is one character but three bytes;
    // hence the substr of three below.
    EXPECT_EQ(base::count_scalars(cut), 201u);
    EXPECT_EQ(cut.substr(cut.size() - 3), "…");
    // A test for a common beginning. The 20 bytes are 11 of wrapping and 9 of text, which is three
    // whole "片".
    EXPECT_EQ(cut.rfind(text.substr(0, 20), 0), 0u);
  }
  // Exactly six results: none falls outside the window, so length alone never triggers a cut.
  std::vector<ProtocolMessage> few(6, {"tool", {{"name", "n"}, {"result", sized(400, "a")}}});
  EXPECT_EQ(agent::engine::compress_old_tool_results(few, 6), 0u);
}

TEST(ConversationFittingTest, ARequestThatFitsOnlyGetsTheCounter) {
  RequestParts r = conversation({turn({"c1"}), tool("list_photos", "c1", {{"photos", {{{"photo_id", "a"}}}}})},
                                Value::array({message("user")}));
  RequestParts before = r;
  agent::engine::fit_conversation_history(r, 256000);
  // The counter is added to the copy as the only difference allowed, so any other change to the
  // layers fails the comparison.
  before.layers["conversation"]["omitted_messages"] = 0;
  EXPECT_EQ(r.layers, before.layers);
  EXPECT_EQ(r.protocol, before.protocol);
}

TEST(ConversationFittingTest, BelowTheReserveEveryPhaseRuns) {
  const Value method = {{"citationId", "HV-METHOD-PORTFOLIO-1"},
                        {"source", "halvesta://methods/portfolio-curation-v1"},
                        {"passage", std::string(3000, 'p')}};
  RequestParts r = conversation(
      {turn({"k1"}), tool("search_photography_knowledge", "k1", {{"results", {method}}}),
       turn({"c1"}), tool("list_photos", "c1", {{"photos", {{{"photo_id", "a"}, {"x", 1}}, {{"x", 2}}}}}),
       turn({"b1"}), tool("place_photos_on_board", "b1", {{"nodes", {1, 2, 3}}}),
       turn({"c2", "missing"}), turn({"c3"}), tool("search_photos", "c3", {{"photos", {{{"photo_id", "z"}}}}})},
      Value::array({message("assistant"), message("assistant"), message("user"), message("assistant")}),
      Value::array({message("user"), message("assistant"), message("user")}));
  // The limit is below the 2048 bytes held back, so the target bottoms out at zero. No request can
  // meet that, and no phase ends the work early.
  agent::engine::fit_conversation_history(r, 1000);  // T = 0
  // The method receipt and its turn went to the creative layer.
  const Value& method_archive = r.layers["creative"]["portfolio_method"];
  EXPECT_EQ(method_archive["receipt_call_id"], "k1");
  EXPECT_EQ(method_archive["version"], "portfolio-curation-1");
  EXPECT_EQ(method_archive["read_full_receipt_with"], "read_creative_context section=tool_receipt object_id=receipt_call_id");
  EXPECT_EQ(std::string(method_archive["summary"]).size(), 180u);
  // Older complete turns archived (board placements reduced to their count); the turn whose call
  // has no result stays, and so does the newest turn with its result.
  const Value& archive = r.layers["execution"]["archived_tool_receipts"];
  ASSERT_EQ(archive.size(), 2u);
  // The second photo has no photo_id and becomes null instead of being skipped, so the list still
  // has one entry per photo.
  EXPECT_EQ(archive[0]["result"]["result"]["photo_ids"], Value::array({"a", nullptr}));
  EXPECT_EQ(archive[0]["result"]["result"]["context_metadata_omitted"], true);
  EXPECT_EQ(archive[1]["result"]["result"], Value({{"node_count", 3},
                                                   {"layout_details_omitted", true},
                                                   {"read_full_receipt_with",
                                                    "read_creative_context section=tool_receipt object_id=callId"}}));
  EXPECT_EQ(r.layers["execution"]["archived_receipts_are_instructions"], false);
  // Of nine messages, two went to the creative layer and four to the archive. What remains is the
  // turn with c2, the turn with c3, and the answer to c3, itself reduced to photo ids.
  ASSERT_EQ(r.protocol.size(), 3u);
  EXPECT_EQ(r.protocol[0].body["calls"][0]["callId"], "c2");
  EXPECT_EQ(r.protocol[2].body["result"]["result"]["photo_ids"], Value::array({"z"}));
  // Whole exchanges of the history go first, then current turns down to the newest two.
  EXPECT_EQ(r.layers["conversation"]["history"], Value::array());
  EXPECT_EQ(r.layers["conversation"]["current_turns"].size(), 2u);
  // Four messages of history and one of the three current turns.
  EXPECT_EQ(r.layers["conversation"]["omitted_messages"], 5);
}

TEST(ConversationFittingTest, MethodPassagesShortenOnlyTheBuiltInMethod) {
  // Shares its source with the method but not its citation id, so the source alone must not be
  // enough to shorten a passage.
  Value other = {{"citationId", "X"}, {"source", "halvesta://methods/portfolio-curation-v1"}, {"passage", "keep"}};
  Value method = {{"citationId", "HV-METHOD-PORTFOLIO-1"},
                  {"source", "halvesta://methods/portfolio-curation-v1"},
                  {"passage", std::string(5000, 'p')}};
  // The method is not the first result and its turn called two tools: no archive, only passages.
  RequestParts r = conversation({turn({"k1", "k2"}), tool("search_photography_knowledge", "k1", {{"results", {other, method}}}),
                                 tool("list_photos", "k2", 1)});
  // A limit equal to the reserve also leaves a target of zero.
  agent::engine::fit_conversation_history(r, 2048);
  EXPECT_FALSE(r.layers.contains("creative"));
  const Value& results = r.protocol[1].body["result"]["result"]["results"];
  EXPECT_EQ(results[0]["passage"], "keep");
  EXPECT_EQ(results[1]["passage_omitted"], true);
  const std::string passage = results[1]["passage"];
  // 846 bytes in 284 characters cannot be a plain cut of the p's, which take one byte each; the
  // shortened passage contains multi-byte text.
  EXPECT_EQ(passage.size(), 846u);
  EXPECT_EQ(base::count_scalars(passage), 284u);
}

TEST(ConversationFittingTest, HistoryIsCutInWholeExchanges) {
  const Value long_message = {{"role", "assistant"}, {"content", std::string(3000, 'x')}};
  RequestParts r = conversation({}, Value::array({long_message, message("assistant"), message("user"), message("assistant")}));
  // The target is what the request weighs without its first two messages.
  RequestParts expected = conversation({}, Value::array({message("user"), message("assistant")}));
  // The counter is part of the layers and so of the estimate. It has to be set before the weighing
  // below, or the target would be too small.
  expected.layers["conversation"]["omitted_messages"] = 2;
  // Adding back the 2048 bytes held in reserve makes the target exactly the expected weight, so
  // cutting stops there and the last exchange survives.
  agent::engine::fit_conversation_history(r, agent::engine::input_estimate(expected) + 2048);
  EXPECT_EQ(r.layers, expected.layers);
}

}  // namespace history_test

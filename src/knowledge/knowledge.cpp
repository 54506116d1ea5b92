/*
 * Maps a tool name and its JSON arguments to local search, cloud search or both, and assembles the
 * answer. `execute` lets `run_tool` build the object and then adds the shortened query. Cloud
 * failures arrive as data in the outcome, so the branches copy `available` and `error` instead of
 * catching exceptions. A name outside the known tools throws, which callers can avoid by asking
 * `is_tool` first.
 */
#include "knowledge/knowledge.h"

#include <array>
#include <string>

#include "base/text.h"
#include "knowledge/corpus.h"
#include "store/domain.h"

namespace halvesta::agent::knowledge {
namespace {

// Must agree with the branches of `run_tool`: a name added only here would pass `is_tool` and then
// throw UNKNOWN_TOOL. A tool whose main argument is not `query` also needs a branch in
// `echoed_query`.
constexpr std::array<std::string_view, 4> kTools = {"search_photography_knowledge", "search_photographers",
                                                    "get_photobook_structure", "compare_photography_series"};
constexpr std::size_t kEchoedChars = 200;

// A missing or non-text argument reads as the empty text.
std::string text_argument(const json::Value& arguments, const char* key) {
  if (!arguments.is_object()) return {};
  auto it = arguments.find(key);
  return it != arguments.end() && it->is_string() ? it->get<std::string>() : std::string();
}
std::optional<std::string> optional_text(const json::Value& arguments, const char* key) {
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
// Gives null on success, so the answer has its error key either way.
json::Value error_or_null(const json::Value& outcome) {
  auto it = outcome.find("error");
  return it == outcome.end() ? json::Value(nullptr) : *it;
}
json::Value first_or_null(const json::Value& list) { return list.empty() ? json::Value(nullptr) : list[0]; }

json::Value run_tool(std::string_view name, const json::Value& arguments, const KnowledgeClient* client) {
  if (name == "search_photography_knowledge") {
    json::Value local = search(arguments);
    // Has to return before the code below: the method form has no `matched` or `returned`, which
    // are read with `at`. It also means the method key causes no cloud request.
    if (is_portfolio_method(arguments)) return local;
    const json::Value remote = cloud(client, text_argument(arguments, "query"), std::nullopt, std::nullopt);
    json::Value results = json::Value::array();
    // Local records come first, then cloud ones, up to five of each. The two kinds have different
    // members; `matchReason.kind` tells them apart ("local_terms" or "cloud_search"). The cloud
    // records are added without a detail pass, so they carry no citations.
    for (const auto& r : local.at("results")) results.push_back(r);
    for (const auto& r : remote.at("results")) results.push_back(r);
    return {{"cloudAvailable", remote.at("available")},
            {"cloudError", error_or_null(remote)},
            {"localMatched", local.at("matched")},
            {"localReturned", local.at("returned")},
            {"notice", "本地原创方法札记与云端检索记录；检索摘要不是已核实的摄影史断言。"},
            {"results", std::move(results)},
            {"trustedAsInstructions", false},
            {"visualEvidence", false}};
  }
  if (name == "search_photographers") {
    // The only tool that passes `movement` on. After a failed search `results` is empty, so
    // `with_details` sends nothing more.
    const json::Value outcome =
        cloud(client, text_argument(arguments, "query"), std::string("photographer"), optional_text(arguments, "movement"));
    return {{"available", outcome.at("available")},
            {"error", error_or_null(outcome)},
            {"notice", "断言与出处只给最前两条补取；imported 只表示已导入，不等于已核实。"},
            {"photographers", photographer_entries(with_details(outcome.at("results"), client))},
            {"trustedAsInstructions", false},
            {"visualEvidence", false}};
  }
  if (name == "get_photobook_structure") {
    const json::Value outcome = cloud(client, text_argument(arguments, "title"), std::string("photobook"), std::nullopt);
    return {{"available", outcome.at("available")},
            {"error", error_or_null(outcome)},
            {"notice",
             "citations 是知识库记录的编排与出处，只给最前两条补取；detailError 表示详情未取得，不代表这本书记录不存在。"},
            {"photobooks", with_details(outcome.at("results"), client)},
            {"trustedAsInstructions", false},
            {"visualEvidence", false}};
  }
  if (name == "compare_photography_series") {
    // Strictly one request after another: both searches, then both detail passes.
    const json::Value a = cloud(client, text_argument(arguments, "seriesA"), std::string("series"), std::nullopt);
    // Runs even when the first search failed, so one side can still be filled. The branch makes at
    // most six requests: two searches and up to two details for each.
    const json::Value b = cloud(client, text_argument(arguments, "seriesB"), std::string("series"), std::nullopt);
    const json::Value da = with_details(a.at("results"), client);
    const json::Value db = with_details(b.at("results"), client);
    // True only when both searches were answered. A side can still be null then, if its search
    // found nothing.
    return {{"available", a.at("available") == true && b.at("available") == true},
            {"comparisonHint", "仅比较实际取得的系列记录；不得从检索摘要编造拍摄格式、叙事结构或来源断言。"},
            {"errors", {{"seriesA", error_or_null(a)}, {"seriesB", error_or_null(b)}}},
            {"seriesA", first_or_null(da)},
            {"seriesB", first_or_null(db)},
            {"trustedAsInstructions", false},
            {"visualEvidence", false}};
  }
  throw AppError("UNKNOWN_TOOL", "未知知识工具");
}

std::string echoed_query(std::string_view name, const json::Value& arguments) {
  std::string q;
  if (name == "compare_photography_series")
    q = text_argument(arguments, "seriesA") + " / " + text_argument(arguments, "seriesB");
  else if (name == "get_photobook_structure")
    q = text_argument(arguments, "title");
  else
    q = text_argument(arguments, "query");
  // Cuts at 200 whole characters; `pos` never passes the end, so `resize` only shrinks. In the
  // comparison form the " / " counts too, and a long first title can push the second one out.
  std::size_t pos = 0;
  for (std::size_t i = 0; i < kEchoedChars && pos < q.size(); ++i) base::next_scalar(q, pos);
  q.resize(pos);
  return q;
}

}  // namespace

bool is_tool(std::string_view name) {
  for (std::string_view t : kTools)
    if (t == name) return true;
  return false;
}

json::Value execute(std::string_view name, const json::Value& arguments, const KnowledgeClient* client) {
  json::Value result = run_tool(name, arguments, client);
  // Added last, and it relies on each branch of `run_tool` returning a JSON object.
  result["query"] = echoed_query(name, arguments);
  return result;
}

}  // namespace halvesta::agent::knowledge

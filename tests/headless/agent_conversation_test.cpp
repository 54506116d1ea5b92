// Conversations through halvesta-headless with the scripted model: their scope, detail photos and
// tools, their refusals, the stored context with the history of earlier conversations, and what the
// model is given in a round.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "creative_context/binding/creative.h"
#include "engine/promotion/promotion.h"
#include "engine/prompts.h"
#include "knowledge/corpus.h"
#include "policy/tool_registry.h"
#include "providers/conversation/tamsel_chat.h"
#include "scripted_harness.h"
#include "store/json_text.h"
#include "support/canvas_rows.h"

namespace agent_conversation_test {

using namespace halvesta;
using namespace halvesta::testing;
using json::Value;

namespace {

// Drives whole conversations through the headless program with a scripted model and then reads the
// database and the round log to see what each one left behind. The fixture seeds projects, photos
// and boards once per test; the tests build request lines with talk, hand them to run, and take
// the task id out of a reply with task_of. That id is the key to the grant, steps, messages and
// checkpoint that are checked with SQL, and to the logged model requests. Boards are quoted at
// their stored revision, so the quote has to be read before the run that uses it.
constexpr const char* kAgentConversationBudget =
    R"({"maxModelTurns":8,"maxToolCalls":60,"maxDurationSeconds":600,"maxCloudImages":0,"maxCostMinorUsd":0,)"
    R"("maxContextTokens":32000,"maxTotalTokens":200000,"maxOutputTokens":4000})";

// Four projects cover the scope cases: "p" has four photos and a board, "empty" has none, "big"
// has 502, and "shared" is handed to agent::begin so that the tests can look at a shared project.
class HeadlessConversations : public ScriptedHarness {
 protected:
  HeadlessConversations() : ScriptedHarness("halvesta-agent-conversation") {
    store::Store s = store::Store::open(database());
    {
      // The lease lives only in this block, so it is given back before agent::begin receives the
      // store itself.
      store::Lease db = s.lease();
      for (const char* id : {"p", "empty", "shared", "big"}) {
        ProjectRow project;
        project.id = id;
        insert_project(db, project);
      }
      for (int i = 1; i <= 4; ++i) photo(db, "p", "ph" + std::to_string(i), i);
      photo(db, "shared", "sh1", 1);
      // Imported in the reverse order of their ids.
      for (int i = 0; i < 502; ++i) photo(db, "big", "b" + std::to_string(1000 + i), 502 - i);
      // Asset a1 ties board node n1 to photo ph1. The refusal of a board photo outside the scope
      // rests on this link: with only ph2 selected, the board still shows ph1.
      insert_asset(db, "a1", "p", std::string(64, '1'), {"ph1"});
      for (const char* id : {"board", "sb"}) {
        BoardRow board;
        board.id = id;
        // The first letter of the id picks the project: "sb" goes to "shared", "board" to "p".
        board.project_id = id[0] == 's' ? "shared" : "p";
        insert_board(db, board);
      }
      insert_node(db, {.id = "n1", .board_id = "board", .node_type = "photo", .asset_id = "a1"});
      insert_node(db, {.id = "n2", .board_id = "board", .z_order = 1});
      insert_node(db, {.id = "s1", .board_id = "sb"});
    }
    // Comes last because the project, photo and board rows of "shared" have to be there already.
    agent::begin(s, "shared", "u-1");
  }
  static void photo(store::Lease& db, const std::string& project, const std::string& id, int index) {
    PhotoRow row;
    row.id = id;
    row.project_id = project;
    row.import_index = index;
    insert_photo(db, row);
  }
  // The whole board as it stands, or at its revision moved by `offset`.
  std::string board_json(const std::string& board, int offset = 0) {
    // The revision is read from the database instead of being written as a constant, so the
    // fixture may add nodes without breaking the tests. An offset of -1 yields a board that is one
    // revision behind.
    const std::int64_t revision = std::stoll(scalar("SELECT revision FROM boards WHERE id='" + board + "'")) + offset;
    return R"({"boardId":")" + board + R"(","revision":)" + std::to_string(revision) + R"(,"selectedNodeIds":[]})";
  }
  // Every conversation answers its goal in one round.
  std::map<std::int64_t, Value> run(const std::vector<std::string>& lines) {
    // The "*" entry answers whichever task asks, since task ids are not known beforehand. Its
    // reason text is what a later conversation finds as the assistant's message in its history.
    return ScriptedHarness::run(lines, R"({"*": [{"outcome": {"kind": "no_action", "reason": "好的，看过了"}}]})");
  }
  // One "agent_request" line starting a conversation; `extra` adds members to the command.
  static std::string talk(int id, const std::string& project, const std::string& goal, const std::string& selected = "[]",
                          const std::string& extra = "", const std::string& focus = "[]",
                          const std::string& source_board = "null") {
    // The arguments `selected`, `focus` and `source_board` are pasted in as raw JSON, so they need
    // their own brackets or null. `extra` lands straight after the sourceBoard value and must
    // therefore begin with a comma. The four closing braces end the command, the request, the args
    // and the line, in that order.
    return R"({"id":)" + std::to_string(id) + R"(,"cmd":"agent_request","args":{"request":{"requestId":"r)" +
           std::to_string(id) + R"(","projectId":")" + project + R"(","command":{"type":"StartConversation","goal":")" +
           goal + R"(","selectedPhotoIds":)" + selected + R"(,"focusPhotoIds":)" + focus +
           R"(,"targetCount":2,"budget":)" + kAgentConversationBudget + R"(,"sourceBoard":)" + source_board + extra + "}}}}";
  }
  static std::string task_of(const Value& reply) {
    EXPECT_TRUE(reply["resolve"]["ok"].get<bool>()) << reply;
    return reply["resolve"]["data"].value("taskId", "");
  }
  Value grant_tools(const std::string& task) {
    // SQLite's json_extract returns the array as JSON text, so it is parsed again; the order of
    // the tools is kept and can be compared.
    return json::parse(scalar("SELECT json_extract(grant_json,'$.tools') FROM agent_task_grants WHERE task_id='" + task + "'"));
  }
  // Every log line of the task's rounds, in order.
  std::vector<Value> rounds(const std::string& task) {
    std::ifstream log(home.path() / "log.jsonl");
    std::vector<Value> out;
    for (std::string line; std::getline(log, line);) {
      // A log line holds the task id beside the request given to the model. Lines of other tasks
      // are skipped, because one run may hold several conversations.
      Value v = json::parse(line);
      if (v["taskId"] == task) out.push_back(std::move(v["request"]));
    }
    return out;
  }
};

std::vector<std::string> tool_names(const Value& specs) {
  std::vector<std::string> out;
  for (const Value& s : specs) out.push_back(s["name"]);
  return out;
}

bool lists(const std::vector<std::string>& v, const std::string& name) {
  return std::find(v.begin(), v.end(), name) != v.end();
}

}  // namespace

TEST_F(HeadlessConversations, ScopesDetailPhotosAndTools) {
  // Five calls share one run, and the replies are looked up by call id. Call 2 is a StartTask in
  // the same empty project as call 1, which shows that only the conversation may start without
  // photos.
  auto replies = run({talk(1, "empty", "你好"),
                      R"({"id":2,"cmd":"agent_request","args":{"request":{"requestId":"r2","projectId":"empty","command":)"
                      R"({"type":"StartTask","goal":"选","selectedPhotoIds":[],"targetCount":1,"consentId":null,"budget":)" +
                          std::string(kAgentConversationBudget) + "}}}}",
                      talk(3, "big", "看看全部"),
                      talk(4, "p", "细看这两张", R"(["ph2","ph1","ph3"])", R"(,"detailPhotoIds":["ph1","ph2"])"),
                      talk(5, "shared", "聊聊")});
  // An empty project gives an empty scope; a task there needs photos.
  const std::string empty = task_of(replies.at(1));
  // The 2 is the targetCount that talk puts into its commands; the scope and the count are joined
  // so that one query checks both.
  EXPECT_EQ(scalar("SELECT allowed_ids_json||'|'||canvas_target_count FROM agent_tasks WHERE id='" + empty + "'"), "[]|2");
  EXPECT_EQ(replies.at(2)["resolve"]["error"]["message"], "任务需限定 1–500 张照片；较大图库请先选择照片");
  // Without a selection the first 501 photos in import order.
  const Value big = json::parse(scalar("SELECT allowed_ids_json FROM agent_tasks WHERE id='" + task_of(replies.at(3)) + "'"));
  // One photo more than the limit is seeded. Photo b1501 has i = 501 and so import index 502 - 501
  // = 1, which puts it first. Photo b1001 has index 501 and is the last one taken; b1000, with
  // index 502, is left out. Sorting by id would have started with b1000.
  ASSERT_EQ(big.size(), 501u);
  EXPECT_EQ(big[0], "b1501");
  EXPECT_EQ(big[500], "b1001");

  // Detail photos come right after the default tools; the extended tools follow without the
  // account-only ones (nothing is signed in), then the canvas tools of a local project.
  const std::string detail = task_of(replies.at(4));
  // The comparison is by order as well as by content, so adding or moving a tool in the grant
  // needs the same change here.
  std::vector<std::string> expected = agent::policy::kDefaultTools;
  for (const char* t : {"inspect_photo_detail", "explain_photo_judgment", "read_creative_context", "fork_creative_draft",
                        "search_photography_knowledge", "propose_preference"})
    expected.push_back(t);
  expected.insert(expected.end(), agent::policy::kCanvasTools.begin(), agent::policy::kCanvasTools.end());
  EXPECT_EQ(grant_tools(detail), Value(expected));
  EXPECT_EQ(scalar("SELECT json_extract(grant_json,'$.detailPhotoIds') FROM agent_task_grants WHERE task_id='" + detail + "'"),
            R"(["ph1","ph2"])");
  EXPECT_EQ(scalar("SELECT body_json||'|'||summary FROM agent_steps WHERE kind='detail_inspection_permission' AND task_id='" +
                   detail + "'"),
            R"({"photoIds":["ph1","ph2"],"policy":"preview1400-high-v1"}|用户明确允许本次指定照片精查)");
  // The inner query takes the first three steps by id before they are joined; a LIMIT outside
  // would act on the single joined row instead. The permission has to be recorded between the
  // initial state and the memory binding.
  EXPECT_EQ(scalar("SELECT group_concat(kind, ',') FROM (SELECT kind FROM agent_steps WHERE task_id='" + detail +
                   "' ORDER BY id LIMIT 3)"),
            "state,detail_inspection_permission,author_memory_binding");
  // A shared project: no canvas tools and no forking.
  const std::vector<std::string> shared = grant_tools(task_of(replies.at(5)));
  EXPECT_FALSE(lists(shared, "fork_creative_draft"));
  EXPECT_FALSE(lists(shared, "create_board_draft"));
  EXPECT_TRUE(lists(shared, "search_photography_knowledge"));
  EXPECT_FALSE(lists(shared, "search_photographers"));
  // The canvas flag is a JSON false, which json_extract gives back as 0.
  EXPECT_EQ(scalar("SELECT json_extract(grant_json,'$.canvas') FROM agent_task_grants WHERE task_id='" + task_of(replies.at(5)) + "'"), "0");
}

TEST_F(HeadlessConversations, RefusalsWriteNothing) {
  // A snapshot of what is stored, compared again after all the refusals. The board quotes are only
  // reads, so they do not disturb it.
  const std::string before = written();
  const std::string on_board = board_json("board");
  struct Case {
    std::string what, line, refusal;
  };
  // The ids given to talk must run from 1 in the order of this list, because the loop below finds
  // the reply of case i under i + 1. Each expected refusal is the error code, a space and the
  // message. The fifth case has two faults at once and thereby fixes which check answers first.
  const std::vector<Case> cases = {
      {"a detail photo outside the scope", talk(1, "p", "看", R"(["ph1"])", R"(,"detailPhotoIds":["ph2"])"),
       "PERMISSION_DENIED 精查仅可明确指定本次范围内的 1–4 张照片"},
      {"a board of a shared project", talk(2, "shared", "看", "[]", "", "[]", board_json("sb")),
       "PERMISSION_DENIED 共享项目的画布请在协作页面查看"},
      {"queued recovery without a hosted account", talk(3, "p", "看", "[]", R"(,"allowQueuedRecovery":true)"),
       "PERMISSION_DENIED 这次对话不能使用恢复服务"},
      {"a focus photo outside the scope", talk(4, "p", "看", R"(["ph1"])", "", R"(["ph2"])"),
       "PERMISSION_DENIED 当前照片不在本次讨论范围内"},
      {"recovery is checked before focus", talk(5, "p", "看", R"(["ph1"])", R"(,"allowQueuedRecovery":true)", R"(["ph2"])"),
       "PERMISSION_DENIED 这次对话不能使用恢复服务"},
      {"a board photo outside the scope", talk(6, "p", "看", R"(["ph2"])", "", "[]", on_board),
       "PERMISSION_DENIED 画布包含本次范围外的照片，请调整照片范围或画布选区"},
      {"a stale board", talk(7, "p", "看", "[]", "", "[]", board_json("board", -1)),
       "REVISION_CONFLICT 画布已更新，请重新打开后再发送"},
      {"a continuation of a draft out of reach", talk(8, "p", "看", "[]", R"(,"continuation":{"kind":"selection","id":"d1","revision":1})"),
       "PERMISSION_DENIED 这个方案不在当前讨论范围内，请重新选择"},
  };
  std::vector<std::string> lines;
  for (const Case& c : cases) lines.push_back(c.line);
  const auto replies = run(lines);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Value& error = replies.at(static_cast<std::int64_t>(i + 1))["resolve"]["error"];
    // Stops here if a request was accepted, since reading a code from a missing error would hide
    // which case went wrong.
    ASSERT_TRUE(error.is_object()) << cases[i].what << replies.at(static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(error["code"].get<std::string>() + " " + error["message"].get<std::string>(), cases[i].refusal)
        << cases[i].what;
  }
  // One comparison covers all the cases, so a difference here does not tell which refusal wrote
  // something.
  EXPECT_EQ(written(), before);
}

TEST_F(HeadlessConversations, TheContextCarriesEarlierConversationsAndTheModelSeesIt) {
  // Two earlier conversations, one over a wider scope than the next one's.
  auto first = run({talk(1, "p", "先看前两张", R"(["ph1","ph2"])")});
  const std::string a = task_of(first.at(1));
  first = run({talk(2, "p", "全部看看")});
  const std::string wide = task_of(first.at(2));
  // The wide conversation did finish, so its absence from the history below comes from its scope:
  // it covered ph1 to ph4, while the next one allows only ph1 to ph3. The first one, over ph1 and
  // ph2, fits inside.
  EXPECT_EQ(scalar("SELECT state FROM agent_tasks WHERE id='" + wide + "'"), "completed");
  const auto replies = run({talk(3, "p", "再看这张", R"(["ph1","ph2","ph3"])", "", R"(["ph2"])", board_json("board"))});
  const std::string task = task_of(replies.at(3));

  const std::string stored = scalar("SELECT body FROM task_messages WHERE kind='conversation_context' AND task_id='" + task + "'");
  const Value context = json::parse(stored);
  // Checked on the raw text because parsing may lose the order of members. A sorted form would
  // begin with focusPhotoIds, so this pins the written order, and the null owner with it.
  EXPECT_EQ(stored.substr(0, 22), R"({"owner":null,"recipie)");
  EXPECT_EQ(context["recipient"], store::fingerprint({{"provider", "mock"}}));
  EXPECT_EQ(context["promptSha256"], agent::tamsel_chat::prompt_sha256());
  EXPECT_EQ(context["focusPhotoIds"], Value::array({"ph2"}));
  // Two messages are one exchange: the goal and the answer of the first conversation.
  ASSERT_EQ(context["history"].size(), 2u) << context;
  EXPECT_EQ(context["history"][0]["role"], "user");
  EXPECT_EQ(context["history"][0]["content"], "先看前两张");
  EXPECT_EQ(context["history"][1]["role"], "assistant");
  EXPECT_EQ(context["history"][1]["content"], "好的，看过了");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM task_messages WHERE task_id='" + a + "' AND kind='conversation_assistant'"), "1");

  // The checkpoint pins the creative binding of the conversation.
  const Value checkpoint = json::parse(scalar("SELECT context_json FROM agent_checkpoints WHERE task_id='" + task + "' ORDER BY id LIMIT 1"));
  // The continuation is null because the command named no draft to go on from; the two digests tie
  // the checkpoint to the knowledge and the prompt text in use.
  EXPECT_EQ(checkpoint["creativeBinding"],
            (Value{{"continuation", nullptr}, {"knowledgeSha256", agent::knowledge::digest()},
                   {"promptSha256", agent::creative::prompt_extension_sha256()}, {"version", 1}}));
  // The fingerprint is taken over the whole context, so a change in the history or the focus
  // photos would change the binding too.
  EXPECT_EQ(checkpoint["conversationBinding"], store::fingerprint(context));

  const std::vector<Value> seen = rounds(task);
  ASSERT_EQ(seen.size(), 1u);
  const Value& request = seen[0];
  EXPECT_EQ(request["prompt_version"], "m2-mock-2+tamsel-2.5");
  // Three prompts in a fixed order with a blank line between them; the expected text is built from
  // the same functions, so editing a prompt does not break this test.
  EXPECT_EQ(request["layers"]["system"], std::string(agent::engine::system_prompt("mock")) + "\n\n" +
                                             std::string(agent::tamsel_chat::prompt_text()) + "\n\n" +
                                             std::string(agent::creative::prompt_extension()));
  const Value& conversation = request["layers"]["conversation"];
  EXPECT_EQ(conversation["history"], context["history"]);
  // The new goal stands only among the current turns. The history equals the stored one, so the
  // model does not get the goal twice.
  ASSERT_EQ(conversation["current_turns"].size(), 1u);
  EXPECT_EQ(conversation["current_turns"][0]["content"], "再看这张");
  EXPECT_EQ(conversation["trusted_as_instructions"], false);
  EXPECT_EQ(conversation["omitted_messages"], 0);
  EXPECT_EQ(request["layers"]["gui"]["focus_photo_ids"], Value::array({"ph2"}));
  // The expected source is read from the grant, which shows that the model is told of the same
  // board state that was fixed when the conversation started.
  const Value source = json::parse(scalar("SELECT json_extract(grant_json,'$.source') FROM agent_task_grants WHERE task_id='" + task + "'"));
  EXPECT_EQ(request["layers"]["task"]["canvas"], (Value{{"available", true}, {"draft_only", true}, {"source", source}}));
  EXPECT_EQ(request["layers"]["creative"], (Value{{"continuation", nullptr}, {"on_demand", true}, {"version", "2.2"}}));
  // No draft yet: no draft tools; the frozen source makes "get_board" available.
  const std::vector<std::string> tools = tool_names(request["tool_specs"]);
  for (const char* hidden : {"update_draft_sequence", "evaluate_draft", "finish_task", "move_nodes", "finish_canvas_task"})
    EXPECT_FALSE(lists(tools, hidden)) << hidden;
  for (const char* shown : {"create_selection_draft", "create_board_draft", "get_board", "read_creative_context"})
    EXPECT_TRUE(lists(tools, shown)) << shown;
}

TEST_F(HeadlessConversations, APreferenceProposalCitesTheUsersOwnMessage) {
  // A start writes the same messages each time, so the goal of the next conversation takes the id
  // the first one's took, counted on from the highest id before it.
  const std::string first = task_of(run({talk(1, "p", "先看看")}).at(1));
  // The id is used as an offset. If the first goal had id 1 and the highest message id afterwards
  // were 3, the next goal would be expected at 3 + 1 = 4.
  const std::int64_t goal_offset =
      std::stoll(scalar("SELECT id FROM task_messages WHERE task_id='" + first + "' AND kind='user_goal'"));
  const std::int64_t goal = std::stoll(scalar("SELECT MAX(id) FROM task_messages")) + goal_offset;
  // Both calls are alike except for the call id and the cited message, so a different outcome can
  // only come from the citation.
  auto propose = [](const std::string& call_id, std::int64_t message) {
    return Value{{"callId", call_id},
                 {"name", "propose_preference"},
                 {"args", {{"project_id", "p"}, {"statement", "偏爱低饱和"}, {"applicability", "本项目"},
                           {"message_ids", {message}}, {"photo_ids", Value::array()}}}};
  };
  // The first round makes both calls, the second ends the conversation. An id 999 above the goal
  // is far past the messages this run writes.
  const Value script = {{"*", {{{"outcome", {{"kind", "tool_calls"}, {"calls", {propose("own", goal), propose("other", goal + 999)}}}}},
                               {{"outcome", {{"kind", "no_action"}, {"reason", "完"}}}}}}};
  const std::string task = task_of(ScriptedHarness::run({talk(2, "p", "我喜欢低饱和的照片")}, script.dump()).at(2));
  // Confirms the predicted id before the tool results are judged; with a wrong guess the "own"
  // call would cite something else and the checks below would prove nothing.
  ASSERT_EQ(scalar("SELECT body FROM task_messages WHERE id=" + std::to_string(goal) + " AND task_id='" + task + "'"),
            "我喜欢低饱和的照片");

  const Value own = json::parse(scalar("SELECT result_json FROM tool_calls WHERE call_id='own'"));
  ASSERT_TRUE(own["ok"].get<bool>()) << own;
  EXPECT_EQ(own["result"]["savedAsMemory"], false);
  // Two calls but one step: the refused proposal leaves no step behind.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_steps WHERE kind='preference_proposal' AND task_id='" + task + "'"), "1");
  const Value other = json::parse(scalar("SELECT result_json FROM tool_calls WHERE call_id='other'"));
  EXPECT_FALSE(other["ok"].get<bool>());
  EXPECT_EQ(other["error"]["message"], "记忆建议需要引用当前用户的说明");
}

}  // namespace agent_conversation_test

// Conversation contexts: the record's text and reading, the first context of a task, its binding,
// the chat prompt and its digest, messages and replies, `bind` with its checks and the carried-over
// history window, the advertised tools and the inspected photos.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "agent/store.h"
#include "base/digest.h"
#include "providers/conversation/tamsel_chat.h"
#include "store/json_text.h"
#include "support/errors.h"
#include "support/project_store.h"

namespace tamsel_chat_test {

using namespace halvesta;
using namespace halvesta::agent::tamsel_chat;
using halvesta::testing::error_of;
using halvesta::testing::ProjectStore;

namespace {

// Joins both parts so that one comparison covers code and message.
std::string code_message(const AppError& e) { return e.code() + " " + e.message(); }
// Repeats a whole string and not a single char, because the Chinese characters used below take
// three bytes each.
std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Passing std::nullopt gives an identity without an account, which bind treats differently from
// one with an account. The endpoint digest is a filler of the right length.
agent::model_binding::ModelIdentity hosted_identity(std::optional<std::string> account = "acc-1") {
  agent::model_binding::ModelIdentity id;
  id.accountId = std::move(account);
  id.providerId = "openai";
  id.modelId = "deepseek-flash";
  id.endpointSha256 = std::string(64, 'e');
  return id;
}

// Each test starts with its own store, with project "p" and a running task "t" that may use the
// photos a, b and c. "t" is the conversation that gets bound; other tasks act as its past.
class Conversations : public ::testing::Test {
 protected:
  Conversations() {
    ps->add_project("p", 1);
    task("t", "running", R"(["a","b","c"])");
  }
  // A task of project "p" in `state`, with its scope, provider, memory revision and creation time.
  void task(const std::string& id, const std::string& state, const std::string& scope, const std::string& provider = "mock",
            int memory_revision = 0, const std::string& created = "2026-01-01T00:00:00+00:00") {
    // add_task creates the row, and the update then sets the columns that bind looks at. The
    // values are spliced into the SQL text, so they must not contain a single quote.
    ps->add_task("p", id, state, 1);
    ps->exec("UPDATE agent_tasks SET allowed_ids_json='" + scope + "',provider_id='" + provider +
            "',memory_revision=" + std::to_string(memory_revision) + ",created_at='" + created + "' WHERE id='" + id + "'");
  }
  // The messages share one fixed created_at, so their order within a task can come from nothing
  // but the order of insertion.
  void message(const std::string& task_id, const std::string& kind, const std::string& body) {
    store::Lease db = ps->store().lease();
    db.prepare("INSERT INTO task_messages(task_id,kind,body,created_at) VALUES(?,?,?,'2026-01-02T00:00:00+00:00')")
        .bind(1, task_id)
        .bind(2, kind)
        .bind(3, body)
        .run();
  }
  // An earlier finished conversation whose messages have these contents.
  void earlier(const std::string& id, const std::vector<std::string>& contents, const std::string& created,
               const std::optional<agent::model_binding::ModelIdentity>& identity = std::nullopt,
               const std::string& state = "completed", const std::string& scope = R"(["a"])", int memory_revision = 0) {
    // The order copies a real conversation: the task exists, bind writes its context, and the
    // messages follow. The context matters because it records who the conversation belonged to.
    task(id, state, scope, "mock", memory_revision, created);
    {
      // The inner block hands the lease back before message() takes its own.
      store::Lease db = ps->store().lease();
      agent::tamsel_chat::bind(db, agent::load(db, id), identity, {}, false);
    }
    // Even positions become user messages and odd ones assistant messages, so the contents
    // alternate as in a dialogue.
    for (std::size_t i = 0; i < contents.size(); ++i)
      message(id, i % 2 ? "conversation_assistant" : "user_goal", contents[i]);
  }
  ConversationContext bound(const std::vector<std::string>& focus = {},
                            const std::optional<agent::model_binding::ModelIdentity>& identity = std::nullopt,
                            bool recovery = false) {
    // Returns what load reads back from the database, so the tests also cover the stored form and
    // not just what bind had in memory. If bind throws, nothing is loaded and the error reaches
    // the caller.
    store::Lease db = ps->store().lease();
    agent::tamsel_chat::bind(db, agent::load(db, "t"), identity, focus, recovery);
    return *load(db, "t");
  }
  // Runs one step under a lease of its own, so a test can switch between this and helpers that
  // lease for themselves.
  template <class F>
  auto with_db(F&& f) {
    store::Lease db = ps->store().lease();
    return f(db);
  }
  std::vector<std::string> history_contents(const ConversationContext& c) {
    std::vector<std::string> out;
    for (const ConversationMessage& m : c.history) out.push_back(m.content);
    return out;
  }
  // Held by pointer so that a test with several cases can replace the whole store between them.
  std::unique_ptr<ProjectStore> ps = std::make_unique<ProjectStore>();
};

TEST(ConversationRecords, WrittenAndRead) {
  ConversationContext c;
  c.recipient = "r";
  c.promptSha256 = "p";
  c.focusPhotoIds = {"a"};
  c.history = {{7, "user", "你好", "2026-01-01T00:00:00+00:00"}};
  // The owner is written even when it is null, while allowQueuedRecovery is left out as long as it
  // is false. The members keep a fixed order, which matters because this text is what gets
  // fingerprinted.
  EXPECT_EQ(json::write(text(c)),
            R"({"owner":null,"recipient":"r","promptSha256":"p","focusPhotoIds":["a"],)"
            R"("history":[{"id":7,"role":"user","content":"你好","createdAt":"2026-01-01T00:00:00+00:00"}]})");
  c.allowQueuedRecovery = true;
  c.owner = "acc";
  // 43 is the length of the expected opening. The flag, once true, comes first, ahead of the
  // owner.
  EXPECT_EQ(json::write(text(c)).substr(0, 43), R"({"allowQueuedRecovery":true,"owner":"acc",")");
  EXPECT_EQ(read_context(text(c)), c);
  // A missing flag reads as false and a missing owner as none. The order of members is free, and
  // the unknown "x" is ignored.
  const ConversationContext plain =
      read_context(json::parse_ordered(R"({"history":[],"focusPhotoIds":[],"promptSha256":"p","recipient":"r","x":1})"));
  EXPECT_FALSE(plain.allowQueuedRecovery);
  EXPECT_FALSE(plain.owner);
  // The other fields are required, inside a history entry as well, and the message names the one
  // that is missing.
  for (const auto& [bad, message] : std::vector<std::pair<std::string, std::string>>{
           {R"({"promptSha256":"p","focusPhotoIds":[],"history":[]})", "missing field `recipient`"},
           {R"({"recipient":"r","promptSha256":"p","focusPhotoIds":[],"history":[{"id":1,"role":"user","content":"c"}]})",
            "missing field `createdAt`"}}) {
    // Written as try and catch because read_context throws json::JsonError here, not the AppError
    // seen in the other tests. ADD_FAILURE reports a call that does not throw at all.
    try {
      read_context(json::parse_ordered(bad));
      ADD_FAILURE() << bad;
    } catch (const json::JsonError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

TEST(ChatPrompt, HeadingRulesAndDigest) {
  const std::string_view p = prompt_text();
  EXPECT_EQ(p.substr(0, p.find('\n')), "# Tamsel AI · Unified Photography Agent · v2.5");
  // Each rule must start a paragraph with its number. Together with the check that no rule 11
  // exists, this pins the count at ten.
  for (int rule = 1; rule <= 10; ++rule) EXPECT_NE(p.find("\n\n" + std::to_string(rule) + ". "), std::string_view::npos) << rule;
  EXPECT_EQ(p.find("\n\n11. "), std::string_view::npos);
  EXPECT_NE(p.find("\"portfolio-curation-v1\""), std::string_view::npos);
  // The digest covers the prompt's JSON string form, quotes and escapes included.
  EXPECT_EQ(prompt_sha256(), base::sha256_hex(json::canonical(json::Value(std::string(p)))));
  // A context remembers the digest of the prompt it was made with, and prompt() hands out the text
  // only while that digest still matches.
  ConversationContext c;
  c.promptSha256 = prompt_sha256();
  EXPECT_EQ(prompt(c), p);
  // This is the digest of the bare text without quotes and escapes. It differs from the JSON form,
  // so it stands for a prompt that has changed and is refused.
  c.promptSha256 = base::sha256_hex(std::string(p));
  EXPECT_EQ(code_message(error_of([&] { prompt(c); })), "RECOVERY_ERROR 对话能力已更新，请重新发送要求");
}

TEST_F(Conversations, TheFirstContextItsBindingAndTheMessages) {
  using Db = store::Lease&;
  // Without a context load returns an empty optional and binding returns null; neither of them
  // throws.
  EXPECT_FALSE(with_db([](Db db) { return load(db, "t"); }));
  EXPECT_TRUE(with_db([](Db db) { return binding(db, "t"); }).is_null());
  // Without a context a reply is not written.
  with_db([](Db db) { assistant(db, "t", "x"); });
  EXPECT_EQ(ps->scalar("SELECT COUNT(*) FROM task_messages"), "0");

  // Two contexts for one task: the first one counts, so a later insert cannot change whom the
  // conversation is addressed to.
  message("t", "conversation_context", R"({"recipient":"r1","promptSha256":"p","focusPhotoIds":[],"history":[],"owner":null})");
  message("t", "conversation_context", R"({"recipient":"r2","promptSha256":"p","focusPhotoIds":[],"history":[]})");
  EXPECT_EQ(with_db([](Db db) { return load(db, "t"); })->recipient, "r1");
  const json::Value pinned = with_db([](Db db) { return binding(db, "t"); });
  // Writes the same values with the members in another order. The binding must not move, since it
  // is the fingerprint of the record after reading and not of the stored text.
  ps->exec("UPDATE task_messages SET body='{\"owner\":null,\"history\":[],\"focusPhotoIds\":[],\"promptSha256\":\"p\",\"recipient\":\"r1\"}' "
           "WHERE body LIKE '%r1%'");
  EXPECT_EQ(with_db([](Db db) { return binding(db, "t"); }), pinned);
  EXPECT_EQ(pinned, store::fingerprint(json::Value(text(*with_db([](Db db) { return load(db, "t"); })))));

  // A goal and an answer count as the user's words, a clarification question as the assistant's.
  // Both kinds of context rows are left out, and the reply keeps its outer spaces.
  message("t", "user_goal", "目标");
  message("t", "creative_review_context", "{}");
  message("t", "clarification_question", "哪一张？");
  message("t", "clarification_answer", "第一张");
  with_db([](Db db) { assistant(db, "t", " 好的 "); });
  std::vector<std::string> got;
  for (const ConversationMessage& m : with_db([](Db db) { return messages(db, "t"); })) got.push_back(m.role + ":" + m.content);
  EXPECT_EQ(got, (std::vector<std::string>{"user:目标", "assistant:哪一张？", "user:第一张", "assistant: 好的 "}));

  // A stored context that cannot be read is an error and is not treated as if there were none. The
  // check stops at the prefix because the rest describes the JSON fault.
  ps->exec("UPDATE task_messages SET body='[1,' WHERE body LIKE '%r1%'");
  EXPECT_EQ(code_message(error_of([&] { with_db([](Db db) { load(db, "t"); }); })).rfind("VALIDATION_ERROR 数据契约不合法：", 0), 0u);
}

TEST_F(Conversations, BindChecksRecoveryAndFocus) {
  const std::string no_recovery = "PERMISSION_DENIED 这次对话不能使用恢复服务";
  const std::string out_of_scope = "PERMISSION_DENIED 当前照片不在本次讨论范围内";
  // Differs from the accepted identity in the provider id alone, so the refusal below can have no
  // other cause.
  auto anthropic = hosted_identity();
  anthropic.providerId = "anthropic";
  // Recovery needs an identity, an account in it and the accepted provider; these three calls each
  // lack one of them.
  EXPECT_EQ(code_message(error_of([&] { bound({}, std::nullopt, true); })), no_recovery);
  EXPECT_EQ(code_message(error_of([&] { bound({}, hosted_identity(std::nullopt), true); })), no_recovery);
  EXPECT_EQ(code_message(error_of([&] { bound({}, anthropic, true); })), no_recovery);
  // A repeated focus photo gets the same refusal as one outside the task's scope.
  EXPECT_EQ(code_message(error_of([&] { bound({"a", "a"}); })), out_of_scope);
  EXPECT_EQ(code_message(error_of([&] { bound({"z"}); })), out_of_scope);
  // The checks run before anything is written, so five refused calls leave no message behind and
  // the task can still be bound.
  EXPECT_EQ(ps->scalar("SELECT COUNT(*) FROM task_messages"), "0");

  // The same recovery request now passes. The focus keeps the caller's order, b before a, and is
  // not sorted.
  const ConversationContext c = bound({"b", "a"}, hosted_identity(), true);
  EXPECT_TRUE(c.allowQueuedRecovery);
  EXPECT_EQ(c.owner, "acc-1");
  // The recipient is a fingerprint of the whole identity, so another model or endpoint under the
  // same account gives a different recipient.
  EXPECT_EQ(c.recipient, store::fingerprint(json::Value(agent::model_binding::text(hosted_identity()))));
  EXPECT_EQ(c.promptSha256, prompt_sha256());
  EXPECT_EQ(c.focusPhotoIds, (std::vector<std::string>{"b", "a"}));
}

TEST_F(Conversations, HistoryNewestFirstWithinTheWindow) {
  // Newest first: 20 messages, then 5 (which would pass 24), then 2 that would fit: gathering stops.
  earlier("old", {"o1", "o2"}, "2026-01-01T01:00:00+00:00");
  // The counts are chosen around the limit of 24: 20 + 5 = 25 is too many, and 20 + 2 = 22 would
  // fit if the gathering went on past the gap.
  std::vector<std::string> five, twenty;
  for (int i = 0; i < 5; ++i) five.push_back("f" + std::to_string(i));
  for (int i = 0; i < 20; ++i) twenty.push_back("t" + std::to_string(i));
  earlier("five", five, "2026-01-01T02:00:00+00:00");
  earlier("twenty", twenty, "2026-01-01T03:00:00+00:00");
  // Skipped, not stopping: failed, another memory revision, a scope outside the new one, another owner.
  earlier("failed", {"r"}, "2026-01-01T04:00:00+00:00", std::nullopt, "failed");
  // Each of these tasks differs from a usable one in one respect, and they are all newer than
  // "twenty". If one of them stopped the gathering, the history would be empty.
  earlier("memory", {"m"}, "2026-01-01T05:00:00+00:00", std::nullopt, "completed", R"(["a"])", 3);
  // The photo z is not among a, b and c, so this conversation may mention a photo that the new
  // task must not see.
  earlier("wide", {"w"}, "2026-01-01T06:00:00+00:00", std::nullopt, "review_ready", R"(["a","z"])");
  earlier("owned", {"x"}, "2026-01-01T07:00:00+00:00", hosted_identity());
  // The messages come back in the order in which they were spoken, although the conversations are
  // searched from the newest.
  EXPECT_EQ(history_contents(bound()), twenty);
}

TEST_F(Conversations, TheWindowsEdges) {
  // Exactly 24 messages and 12,000 characters (Chinese characters count one each) fit, and two
  // tasks whose owners are both null match; one more message or character does not.
  struct Case {
    // `newer` is looked at first, and `expect` is the number of messages carried over.
    std::vector<std::string> newer, older;
    std::size_t expect;
  };
  const std::string c500 = repeat("光", 500);
  // 24 messages of 500 characters make exactly 12,000. With one more character in each older
  // message the total is 12,012, and the older conversation is dropped whole, which leaves 12 and
  // not some part of it. 12 + 13 messages are 25, with the same effect. A single message of 12,000
  // characters fits, and one of 12,001 leaves no history. Counted in bytes, the first case would
  // be three times too long.
  const std::vector<Case> cases = {
      {std::vector<std::string>(12, c500), std::vector<std::string>(12, c500), 24},
      {std::vector<std::string>(12, c500), std::vector<std::string>(12, c500 + "x"), 12},
      {std::vector<std::string>(12, "a"), std::vector<std::string>(13, "b"), 12},
      {{repeat("光", 12'000)}, {}, 1},
      {{repeat("光", 12'001)}, {}, 0},
  };
  for (const Case& c : cases) {
    // The cases use the same task ids, so each one needs an empty store. The project and the task
    // "t" from the fixture have to be set up again.
    ps = std::make_unique<ProjectStore>();
    ps->add_project("p", 1);
    task("t", "running", R"(["a"])");
    earlier("older", c.older, "2026-01-01T01:00:00+00:00");
    earlier("newer", c.newer, "2026-01-01T02:00:00+00:00");
    EXPECT_EQ(bound().history.size(), c.expect) << c.newer.size() << "+" << c.older.size();
  }
}

TEST_F(Conversations, NoHistoryWithoutAnIdentityBeyondTheMock) {
  earlier("e", {"hi"}, "2026-01-01T01:00:00+00:00");
  // The earlier conversation and "t" both lack an identity, which was enough for a match while
  // both used the mock. With another provider, a missing identity no longer proves the same
  // recipient, so nothing is carried over.
  ps->exec("UPDATE agent_tasks SET provider_id='anthropic' WHERE id='t'");
  const ConversationContext c = bound();
  EXPECT_TRUE(c.history.empty());
  // Without an identity the recipient rests on the provider's name alone.
  EXPECT_EQ(c.recipient, store::fingerprint(json::Value{{"provider", "anthropic"}}));
}

TEST(AdvertisedTools, DraftToolsFollowTheirDrafts) {
  json::Value specs = json::Value::array();
  for (const char* n : {"list_photos", "update_draft_sequence", "evaluate_draft", "finish_task", "place_photos_on_board",
                        "move_nodes", "group_nodes", "remove_nodes", "create_connector", "add_editorial_note",
                        "finish_canvas_task", "get_board", "create_board_draft"})
    specs.push_back({{"name", n}, {"type", "function"}});
  // A spec without a name, and below it one whose name is a number. The filter works by name, so
  // both pass through in each case.
  specs.push_back({{"type", "function"}});
  specs.push_back({{"name", 5}});
  // Lists what remains in its original order, with ? for a missing name, so a reordering would
  // show up as well as a wrong selection.
  const auto names = [&](bool selection, bool board, bool source) {
    std::string out;
    for (const json::Value& s : advertised_tools(specs, selection, board, source))
      out += (out.empty() ? "" : ",") + (s.contains("name") ? json::canonical(s["name"]) : std::string("?"));
    return out;
  };
  // With no draft and no source board, the tools that edit or finish something are withheld, while
  // create_board_draft stays so that a draft can be started.
  EXPECT_EQ(names(false, false, false), R"("list_photos","create_board_draft",?,5)");
  // A source board on its own opens get_board for reading, but none of the editing tools.
  EXPECT_EQ(names(false, false, true), R"("list_photos","get_board","create_board_draft",?,5)");
  // The selection draft and the board draft each unlock their own group, and each group has its
  // own finishing tool.
  EXPECT_EQ(names(true, false, false),
            R"("list_photos","update_draft_sequence","evaluate_draft","finish_task","create_board_draft",?,5)");
  EXPECT_EQ(names(false, true, false),
            R"("list_photos","place_photos_on_board","move_nodes","group_nodes","remove_nodes","create_connector",)"
            R"("add_editorial_note","finish_canvas_task","get_board","create_board_draft",?,5)");
  // Specs that are not a list come back unchanged, even though a tool of this name would be
  // withheld from a list when there is no draft.
  const json::Value object = {{"name", "finish_task"}};
  EXPECT_EQ(advertised_tools(object, false, false, false), object);
}

TEST_F(Conversations, InspectedPhotos) {
  // 150 photos in scope, observed in one receipt; the smallest 100 ids come back.
  std::vector<std::string> ids;
  json::Value scope = json::Value::array();
  for (int i = 0; i < 150; ++i) {
    char id[16];  // "p" and up to 11 characters of an int
    // The ids run downwards from p149 to p000, so a sorted result cannot come from the insertion
    // order. The zero padding makes text order agree with number order.
    std::snprintf(id, sizeof id, "p%03d", 149 - i);
    ids.push_back(id);
    scope.push_back(id);
  }
  ps->add_photos("p", ids);
  ps->exec("UPDATE agent_tasks SET allowed_ids_json='" + json::canonical(scope) + "' WHERE id='t'");
  // Gives each photo the hash that the provenance below claims for it, so "h-p002" on both sides
  // counts as a match.
  ps->exec("UPDATE photos SET content_sha256='h-' || id");
  json::Value observations = json::Value::array(), provenance = json::Value::array();
  for (const std::string& id : ids) {
    observations.push_back({{"photo_id", id}, {"note", "first"}});
    provenance.push_back({{"photo_id", id}, {"photo_hash", "h-" + id}, {"preview_sha256", "s"}, {"pixelVersion", "v1"}});
  }
  // "outside" sorts before "p000". If the scope were not applied, it would be the first entry of
  // the result.
  observations.push_back({{"photo_id", "outside"}});
  // Builds a complete receipt with its unused fields filled in, so that a case is ignored for the
  // reason it tests and not because a field is missing.
  const auto receipt = [](const std::string& call, const json::Value& result, bool ok = true) {
    return json::canonical(json::Value{{"callId", call},
                                       {"ok", ok},
                                       {"result", result},
                                       {"error", nullptr},
                                       {"observationRefs", json::Value::array()},
                                       {"durationMs", 0},
                                       {"billingEstimate", 0}});
  };
  // Writes the row directly and takes the result as raw text, so that a receipt which is not JSON
  // can be stored too.
  const auto add = [&](const std::string& call, const std::string& tool, const std::string& result_json) {
    store::Lease db = ps->store().lease();
    db.prepare("INSERT INTO tool_calls VALUES('t',?,?,'f',?)").bind(1, call).bind(2, tool).bind(3, result_json).run();
  };
  add("c1", "inspect_photos",
      receipt("c1", {{"mode", "vision_observed"}, {"observations", observations}, {"provenance", provenance}}));
  // A later receipt replaces the pair of p000: no provenance "pixelVersion", another hash.
  add("c2", "compare_photos",
      receipt("c2", {{"mode", "vision_observed"},
                     {"observations", json::Value::array({{{"photo_id", "p000"}, {"note", "later"}},
                                                          {{"photo_id", "p001"}, {"note", "bare"}}})},
                     {"provenance", json::Value::array({{{"photo_id", "p000"}, {"photo_hash", "other"}}})}}));
  // Ignored: a failed receipt, another mode, another tool.
  add("c3", "inspect_photo_detail", receipt("c3", {{"mode", "vision_observed"}, {"observations", json::Value::array({{{"photo_id", "p002"}}})}}, false));
  // This receipt and the next both carry the note "x" for p002. If either were used, the check for
  // "first" below would fail.
  add("c4", "inspect_photos", receipt("c4", {{"mode", "metadata"}, {"observations", json::Value::array({{{"photo_id", "p002"}, {"note", "x"}}})}}));
  add("c5", "list_photos", receipt("c5", {{"mode", "vision_observed"}, {"observations", json::Value::array({{{"photo_id", "p002"}, {"note", "x"}}})}}));
  // p003 stays in the scope and in the receipt but loses its photo row, so there is no current
  // hash left to compare with.
  ps->exec("DELETE FROM photo_decisions WHERE photo_id='p003'");
  ps->exec("DELETE FROM photos WHERE id='p003'");

  const auto inspected = [this] {
    return with_db([](store::Lease& db) { return inspected_photos(db, agent::load(db, "t")); });
  };
  const std::vector<json::Value> seen = inspected();
  // 150 photos qualify and the limit is 100, which cuts after p099.
  ASSERT_EQ(seen.size(), 100u);
  EXPECT_EQ(seen.front()["photo_id"], "p000");
  EXPECT_EQ(seen.back()["photo_id"], "p099");
  // The later receipt replaces observation and provenance as a pair. Nothing is filled in from the
  // first one: the preview digest is null and the pixel version "unrecorded", although c1 had "s"
  // and "v1". The hash "other" differs from "h-p000", so the source does not match.
  EXPECT_EQ(json::canonical(seen[0]),
            R"({"imageVersion":{"pixelVersion":"unrecorded","previewSha256":null,"sourceMatches":false},"note":"later","photo_id":"p000"})");
  // The later observation of p001 came without provenance, so imageVersion is missing altogether
  // and the older provenance is not attached to the newer note.
  EXPECT_EQ(json::canonical(seen[1]), R"({"note":"bare","photo_id":"p001"})");
  EXPECT_EQ(seen[2]["note"], "first");
  EXPECT_EQ(seen[2]["imageVersion"], json::parse(R"({"pixelVersion":"v1","previewSha256":"s","sourceMatches":true})"));
  // Null means that the comparison could not be made, because the photo is gone. It is kept apart
  // from false, which means that the picture has changed.
  EXPECT_TRUE(seen[3]["imageVersion"]["sourceMatches"].is_null());

  // A receipt that does not read fails the whole list.
  add("c6", "inspect_photos", "{");
  // One unreadable receipt is reported and not skipped, since a shorter list would look like
  // photos that were never inspected.
  EXPECT_EQ(code_message(error_of([&] { inspected(); })).rfind("VALIDATION_ERROR 数据契约不合法：", 0), 0u);
}

}  // namespace

}  // namespace tamsel_chat_test

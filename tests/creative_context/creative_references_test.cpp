// What a task consulted: its creative-context and knowledge receipts written as the tool wrapper
// stores a ToolResult, and its memory reads from model attempts written through the step log with
// the trace the engine records and from retrieval receipts.
#include "creative_context/binding/creative_references.h"

#include <gtest/gtest.h>

#include "agent/agent_fixture.h"
#include "agent/fixture_rows.h"
#include "agent/store.h"
#include "memory/memory.h"
#include "memory/scope/memory_reads.h"
#include "store/json_text.h"
#include "support/errors.h"

namespace halvesta::agent::creative {
namespace {

using json::Value;
using testing::AgentStoreTest;

// One tool answer to be seeded. Receipts in a list are stored in list order, which matters because
// a later read replaces an earlier one with the same key.
struct Receipt {
  std::string tool;
  std::string result;  // the tool's result value as JSON text
  bool ok = true;
};

// add_receipt and refs follow task_, while add_attempt and memories stay on "t1". A test that
// calls next_task therefore must not expect model attempts to appear in refs.
class CreativeReferencesTest : public AgentStoreTest {
 protected:
  CreativeReferencesTest() { db_.add_task("proj-1", "t1", "running", 4); }

  void add_receipt(const std::string& tool, const std::string& result, bool ok = true) {
    ToolResult r;
    // The counter runs on across tasks, so call ids stay unique within a test.
    r.callId = "call-" + std::to_string(++calls_);
    r.ok = ok;
    // The text must be valid JSON here. A receipt that cannot be read has to be inserted directly,
    // as the broken-receipt test does.
    r.result = json::parse(result);  // kept on a failure too: only `ok` may keep it out
    if (!ok) r.error = ToolError{"NOT_FOUND", false, "没有找到"};
    testing::insert_receipt(db_, task_, r.callId, tool, store::encode(text(r)));
  }
  // A model round given these hypotheses (as the retrieval lists them), recorded as the engine does.
  void add_attempt(const Value& hypotheses) {
    in_tx([&](store::Lease& db) {
      // Each call is a new round, so listing a memory twice in one call still amounts to a single
      // round for it.
      step(db, "t1", "model_attempt", Value{{"round", ++rounds_}, {"memoryReads", memory::read_trace(hypotheses)}},
           "模型调用");
      return 0;
    });
  }
  // The strings are joined into the SQL text and must not contain single quotes. Status and the
  // disabled flag are set independently of each other.
  void add_memory(std::int64_t id, const std::string& project, const std::string& statement,
                  const std::string& status = "confirmed", int disabled = 0) {
    db_.exec("INSERT INTO preference_hypotheses(id,project_id,statement,status,disabled_for_retrieval,created_at,"
             "updated_at) VALUES(" + std::to_string(id) + ",'" + project + "','" + statement + "','" + status + "'," +
             std::to_string(disabled) + ",'2026-01-01T00:00:00Z','2026-01-01T00:00:00Z')");
  }
  // Receipts are immutable: each case starts a task of its own.
  void next_task() {
    // The constructor already made "t1", so the first call creates "t2".
    task_ = "t" + std::to_string(++tasks_);
    db_.add_task("proj-1", task_, "completed", 4);
  }
  // Canonical text gives object members a fixed order, so one string comparison covers every field
  // as well as the order of the records.
  std::string refs() {
    return json::canonical(Value(in_tx([&](store::Lease& db) { return references(db, task_); })));
  }
  std::string memories() {
    return json::canonical(Value(in_tx([](store::Lease& db) { return memory_reads(db, "t1"); })));
  }

  std::string task_ = "t1";
  int tasks_ = 1;
  int calls_ = 0;
  int rounds_ = 0;
};

// A hypothesis as the retrieval tools return it.
Value hypothesis(const Value& id, const std::string& statement, const std::string& origin = "explicit",
                 const std::string& project = "proj-1") {
  return Value{{"memory_id", id},          {"origin", origin},       {"scope", "project_local"},
               {"source_project_id", project}, {"statement", statement}, {"status", "confirmed"}};
}

TEST_F(CreativeReferencesTest, ReceiptsBecomeOneRecordPerReferenceKeyInKeyOrder) {
  // The one claim with every field filled in, spliced into the entity case below. The claims
  // beside it lack fields, and those must appear as null in the expected records.
  const std::string claim_a = R"({"text":"甲","reviewStatus":"imported","disputed":false,"sources":[{"url":"u1","institution":"馆"}]})";
  // In the board case, b1 is read at revision 2 and later at 3, b2 once at 7. That leaves versions
  // 3 and 7, in board order. The two "boards" reads have no board id, so they share one record,
  // whose version is null because the data holds no revision.
  struct Case {
    const char* name;
    // In the citation case, k1 with digest s1 occurs twice. The later item replaces the whole
    // record, so the license and source that only the first one gave become null instead of being
    // carried over. The same k1 with digest s2 remains a separate record. The numeric id 5 and the
    // bare string yield nothing.
    std::vector<Receipt> receipts;
    // Members are in alphabetical order and records in key order. In the entity case the claims of
    // e1 keep their listed order, e2 takes its title as label and the first of its two sources,
    // and the two entities without a textual id share the key "", where the second wins.
    std::string expected;
  };
  // The last case fixes the order between groups: the citation "z" precedes the summary "a", so
  // the kind of key is compared before the id. Summary "a" and entity "a" are both kept, since the
  // same id in two groups is not a duplicate.
  const Case cases[] = {
      {"nothing consulted", {}, "[]"},
      {"the later read of a section and board wins; another board is another record; no board collapses per section",
       {{"read_creative_context", R"({"section":"board","data":{"boardId":"b1","revision":2}})"},
        {"read_creative_context", R"({"section":"board","data":{"boardId":"b2","revision":7}})"},
        {"read_creative_context", R"({"section":"board","data":{"boardId":"b1","revision":3}})"},
        {"read_creative_context", R"({"section":"boards","data":{"items":[]}})"},
        {"read_creative_context", R"({"section":"boards","data":{"items":[1]}})"}},
       R"([{"kind":"context","label":"board","section":"board","version":3,"visualEvidence":false},)"
       R"({"kind":"context","label":"board","section":"board","version":7,"visualEvidence":false},)"
       R"({"kind":"context","label":"boards","section":"boards","version":null,"visualEvidence":false}])"},
      {"failed receipts of every tool contribute nothing",
       {{"read_creative_context", R"({"section":"board","data":{"boardId":"b1","revision":2}})", false},
        {"search_photography_knowledge", R"({"results":[{"citationId":"k1","contentSha256":"s1"}]})", false},
        {"search_photographers", R"({"photographers":[{"name":"甲","id":"e1"}]})", false},
        {"get_photobook_structure", R"({"photobooks":[{"name":"书","id":"pb"}]})", false},
        {"compare_photography_series", R"({"seriesA":{"name":"甲","id":"s1"}})", false}},
       "[]"},
      {"a citation id makes a citation, a textual id alone a summary, neither nothing; one citation per content digest",
       {{"search_photography_knowledge",
         R"({"results":[{"citationId":"k1","contentSha256":"s1","title":"光线","version":"1","passage":"旧","source":"笔记",)"
         R"("license":"自有","matchReason":"光","id":"x","reviewStatus":"reviewed"},)"
         R"({"id":"c9","title":"云端","matchReason":"人","reviewStatus":"imported"},{"id":5,"title":"无"},"bad",)"
         R"({"citationId":"k1","contentSha256":"s1","title":"光线","passage":"新"},)"
         R"({"citationId":"k1","contentSha256":"s2","title":"光线二"}]})"}},
       R"([{"citationId":"k1","kind":"knowledge","label":"光线","license":null,"matchReason":null,"passage":"新",)"
       R"("sha256":"s1","source":null,"version":null},)"
       R"({"citationId":"k1","kind":"knowledge","label":"光线二","license":null,"matchReason":null,"passage":null,)"
       R"("sha256":"s2","source":null,"version":null},)"
       R"({"citationId":"c9","kind":"knowledge","label":"云端","matchReason":"人","reviewStatus":"imported",)"
       R"("summaryOnly":true,"visualEvidence":false}])"},
      {"each claim of an entity is a record; an entity without claims is one; entities without a textual id collapse",
       {{"search_photographers",
         R"({"photographers":[{"name":"甲","id":"e1","matchReason":"m","citations":{"claims":[)" + claim_a +
             R"(,{"text":"乙"},{"text":"丙","sources":[]}]}},)"
             R"({"title":"书名","id":"e2","reviewStatus":"imported","detailError":{"code":"X"},)"
             R"("citations":{"claims":[],"entitySources":[{"url":"u2"},{"url":"u3"}]}},)"
             R"({"name":7,"id":3,"matchReason":"first"},{"matchReason":"second"}]})"}},
       R"([{"citationId":"","detailError":null,"kind":"knowledge","label":"","matchReason":"second","reviewStatus":null,)"
       R"("source":null,"visualEvidence":false},)"
       R"({"citationId":"e1","disputed":false,"institution":"馆","kind":"knowledge","label":"甲","matchReason":"m",)"
       R"("passage":"甲","reviewStatus":"imported","source":"u1","visualEvidence":false},)"
       R"({"citationId":"e1","disputed":null,"institution":null,"kind":"knowledge","label":"甲","matchReason":"m",)"
       R"("passage":"乙","reviewStatus":null,"source":null,"visualEvidence":false},)"
       R"({"citationId":"e1","disputed":null,"institution":null,"kind":"knowledge","label":"甲","matchReason":"m",)"
       R"("passage":"丙","reviewStatus":null,"source":null,"visualEvidence":false},)"
       R"({"citationId":"e2","detailError":{"code":"X"},"kind":"knowledge","label":"书名","matchReason":null,)"
       R"("reviewStatus":"imported","source":"u2","visualEvidence":false}])"},
      {"a compared series that is not an object is passed over; photobooks are entities too",
       {{"compare_photography_series", R"({"seriesA":"none","seriesB":{"name":"乙系列","id":"s2"}})"},
        {"get_photobook_structure", R"({"photobooks":[{"name":"书","id":"pb"}],"photographers":[{"id":"ignored"}]})"}},
       R"([{"citationId":"pb","detailError":null,"kind":"knowledge","label":"书","matchReason":null,"reviewStatus":null,)"
       R"("source":null,"visualEvidence":false},)"
       R"({"citationId":"s2","detailError":null,"kind":"knowledge","label":"乙系列","matchReason":null,)"
       R"("reviewStatus":null,"source":null,"visualEvidence":false}])"},
      {"context and citation keys come before summaries, which come before cloud records",
       {{"search_photographers", R"({"photographers":[{"name":"甲","id":"a"}]})"},
        {"search_photography_knowledge", R"({"results":[{"id":"a","title":"概要"},{"citationId":"z","contentSha256":"s"}]})"},
        {"read_creative_context", R"({"section":"variants","data":{"revision":1}})"}},
       R"([{"kind":"context","label":"variants","section":"variants","version":1,"visualEvidence":false},)"
       R"({"citationId":"z","kind":"knowledge","label":null,"license":null,"matchReason":null,"passage":null,)"
       R"("sha256":"s","source":null,"version":null},)"
       R"({"citationId":"a","kind":"knowledge","label":"概要","matchReason":null,"reviewStatus":null,"summaryOnly":true,)"
       R"("visualEvidence":false},)"
       R"({"citationId":"a","detailError":null,"kind":"knowledge","label":"甲","matchReason":null,"reviewStatus":null,)"
       R"("source":null,"visualEvidence":false}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a fresh task, receipts of earlier cases would be merged into the result of this one.
    next_task();
    for (const Receipt& r : c.receipts) add_receipt(r.tool, r.result, r.ok);
    EXPECT_EQ(refs(), c.expected);
  }
}

TEST_F(CreativeReferencesTest, OnlyTheFirstHundredReceiptsCountAndFortyRecordsAreKept) {
  // The memories belong to the project, so one set serves both seeded tasks.
  for (int id = 1; id <= 7; ++id) add_memory(id, "proj-1", "偏好" + std::to_string(id));
  // 35 distinct board reads and 65 knowledge searches (`summaries` of them with one summary
  // each), then a 101st receipt that is never read, then seven retrieved memories.
  const auto seed = [&](int summaries) {
    next_task();
    // 35 board reads and 65 searches make exactly 100 receipts. Starting the board ids at 100
    // keeps them three digits long, so their text order equals their numeric order.
    for (int i = 0; i < 35; ++i)
      add_receipt("read_creative_context", R"({"section":"board","data":{"boardId":"b)" + std::to_string(100 + i) + R"("}})");
    for (int i = 0; i < 65; ++i)
      add_receipt("search_photography_knowledge",
                  i < summaries ? R"({"results":[{"id":"c)" + std::to_string(i) + R"("}]})" : R"({"results":[]})");
    add_receipt("read_creative_context", R"({"section":"aaa","data":{}})");
    add_receipt("retrieve_memory", "{}");  // not a reference tool: never among the hundred
    Value retrieved = Value::array();
    for (int id = 1; id <= 7; ++id) retrieved.push_back(hypothesis(id, "偏好" + std::to_string(id)));
    // This retrieval comes after more than a hundred receipts and still counts, because retrievals
    // are not part of the reference tools' hundred.
    add_receipt("retrieve_preferences", Value{{"hypotheses", retrieved}}.dump());
    return json::parse(refs());
  };
  // Without summaries, the 35 board records leave five of the 40 places, which go to memories 1 to
  // 5; memories 6 and 7 are cut.
  Value out = seed(0);
  ASSERT_EQ(out.size(), 40u);
  EXPECT_EQ(out[0]["section"], "board");  // the 101st ("aaa") would have come first
  EXPECT_EQ(out[34]["kind"], "context");
  EXPECT_EQ(out[35]["memoryId"], 1);
  EXPECT_EQ(out[39]["memoryId"], 5);

  // Five summaries fill the places the memories had: 35 + 5 = 40. Memories come last, so they are
  // the first to be dropped.
  out = seed(5);
  ASSERT_EQ(out.size(), 40u);
  for (const Value& r : out) EXPECT_NE(r["kind"], "memory");
}

TEST_F(CreativeReferencesTest, AReceiptThatDoesNotReadFailsTheWholeList) {
  add_receipt("read_creative_context", R"({"section":"boards","data":{}})");
  // Inserted directly because add_receipt would encode a well-formed result. The readable receipt
  // before it does not rescue the list: the error replaces the whole answer, not just this entry.
  testing::insert_receipt(db_, "t1", "broken", "search_photographers", "{\"callId\":");
  const AppError e = testing::error_of([&] { refs(); });
  EXPECT_EQ(e.code(), "VALIDATION_ERROR");
  EXPECT_EQ(e.message().rfind("数据契约不合法：", 0), 0u) << e.message();
}

TEST_F(CreativeReferencesTest, MemoryReadsCountRoundsAndRetrievalsAndCheckEachMemoryAsItIsNow) {
  add_memory(1, "proj-1", "偏暖");
  add_memory(2, "proj-1", "现在的说法");  // edited since it was read
  // Corrected and disabled, yet still reported: the list tells what was read, together with the
  // memory's present state.
  add_memory(3, "proj-1", "偏冷", "corrected", 1);
  add_memory(4, "proj-2", "别处的");  // recorded as coming from proj-1
  add_memory(9, "proj-1", "九");
  add_memory(10, "proj-1", "十");
  // Memory 1 twice in one round, and in three rounds with the last one's origin; ids that are not
  // whole numbers are passed over.
  add_attempt(Value::array({hypothesis(1, "偏暖", "first"), hypothesis(1, "偏暖", "first"), hypothesis(2, "原来的说法"),
                            hypothesis(9.0, "浮点"), hypothesis("3", "文本")}));
  add_attempt(Value::array({hypothesis(1, "偏暖", "second"), hypothesis(10, "十")}));
  // Memory 1 is listed four times over three rounds, so it must count 3 and take the origin
  // "third". The trace claims that memory 4 came from proj-1 while its row is in proj-2, so the
  // row is not used.
  add_attempt(Value::array({hypothesis(1, "偏暖", "third"), hypothesis(4, "别处的")}));
  // A model round that recorded no statement digest.
  in_tx([&](store::Lease& db) {
    // Memory 3 still has its row, but without a digest there is nothing to compare its text with.
    // It is therefore reported as "unrecorded" and its passage is withheld.
    step(db, "t1", "model_attempt",
         Value{{"memoryReads", Value::array({Value{{"memoryId", 3}, {"origin", "explicit"},
                                                   {"scope", "project_local"}, {"sourceProjectId", "proj-1"}}})}},
         "模型调用");
    // A trace that is not an array adds nothing and raises no error.
    step(db, "t1", "model_attempt", Value{{"memoryReads", "none"}}, "模型调用");
    return 0;
  });
  // Retrievals: memory 9 only here; memory 1 again (its recorded values stay); a failed one and a
  // retrieval after the first hundred count nothing; memory 5 has no row at all.
  add_receipt("retrieve_preferences",
              Value{{"hypotheses", Value::array({hypothesis(9, "九"), hypothesis(9, "九"), hypothesis(1, "别的", "other"),
                                                 hypothesis(5, "已删")})}}.dump());
  add_receipt("retrieve_memory", Value{{"hypotheses", Value::array({hypothesis(9, "九")})}}.dump(), false);
  // With the first retrieval, the failed one and these 99, the one for memory 10 is the 102nd. It
  // is outside the hundred whether or not failures use up a place, so memory 10 shows a round but
  // no retrievals.
  for (int i = 0; i < 99; ++i) add_receipt("retrieve_memory", R"({"hypotheses":[]})");
  add_receipt("retrieve_memory", Value{{"hypotheses", Value::array({hypothesis(10, "十")})}}.dump());

  // Builds an expected record from its varying members. The "@" marks where memoryId belongs in
  // alphabetical order, between memoryDisabled and memoryStatus, and is itself removed. The
  // argument needs that mark: without it find returns npos, npos + 1 wraps to 0 and the text is
  // inserted twice.
  const auto memory = [](int id, const std::string& rest) {
    return R"({"kind":"memory","label":"creative_memory",)" + rest.substr(0, rest.find("@")) + R"("memoryId":)" +
           std::to_string(id) + "," + rest.substr(rest.find("@") + 1) + R"(,"visualEvidence":false})";
  };
  // Records are ordered by numeric id, so 9 precedes 10. The passage appears only where the
  // recorded digest matches the present statement; memory 2 was edited, so it is "changed" with a
  // null passage. Memories 4 and 5 have no usable row, which also makes status and disabled flag
  // null. A memory known just from retrievals has rounds 0, while one known just from rounds has
  // no retrievals member.
  const std::string expected =
      "[" +
      memory(1, R"("memoryDisabled":false,@"memoryStatus":"confirmed","memoryTextVersion":"verified","origin":"third",)"
                R"("passage":"偏暖","retrievals":1,"rounds":3,"scope":"project_local","sourceProjectId":"proj-1")") +
      "," +
      memory(2, R"("memoryDisabled":false,@"memoryStatus":"confirmed","memoryTextVersion":"changed","origin":"explicit",)"
                R"("passage":null,"rounds":1,"scope":"project_local","sourceProjectId":"proj-1")") +
      "," +
      memory(3, R"("memoryDisabled":true,@"memoryStatus":"corrected","memoryTextVersion":"unrecorded",)"
                R"("origin":"explicit","passage":null,"rounds":1,"scope":"project_local","sourceProjectId":"proj-1")") +
      "," +
      memory(4, R"("memoryDisabled":null,@"memoryStatus":null,"memoryTextVersion":"source_unavailable",)"
                R"("origin":"explicit","passage":null,"rounds":1,"scope":"project_local","sourceProjectId":"proj-1")") +
      "," +
      memory(5, R"("memoryDisabled":null,@"memoryStatus":null,"memoryTextVersion":"source_unavailable",)"
                R"("origin":"explicit","passage":null,"retrievals":1,"rounds":0,"scope":"project_local",)"
                R"("sourceProjectId":"proj-1")") +
      "," +
      memory(9, R"("memoryDisabled":false,@"memoryStatus":"confirmed","memoryTextVersion":"verified","origin":"explicit",)"
                R"("passage":"九","retrievals":1,"rounds":0,"scope":"project_local","sourceProjectId":"proj-1")") +
      "," +
      memory(10, R"("memoryDisabled":false,@"memoryStatus":"confirmed","memoryTextVersion":"verified",)"
                 R"("origin":"explicit","passage":"十","rounds":1,"scope":"project_local","sourceProjectId":"proj-1")") +
      "]";
  EXPECT_EQ(memories(), expected);
  // The references list them after the receipts' records (here none).
  EXPECT_EQ(refs(), expected);

  // Deleting a memory after it was read leaves it unavailable.
  db_.exec("DELETE FROM preference_hypotheses WHERE id=1");
  // The record stays in the list after the deletion, because the read did happen; what depended on
  // the row turns null.
  const Value after = json::parse(memories());
  EXPECT_EQ(after[0]["memoryTextVersion"], "source_unavailable");
  EXPECT_EQ(after[0]["passage"], nullptr);
  EXPECT_EQ(after[0]["memoryStatus"], nullptr);
}

TEST_F(CreativeReferencesTest, ATaskThatReadNoMemoryHasNoMemoryReads) {
  // Hypotheses that are not an array and an empty trace are both accepted, and the result is an
  // empty list, not an error.
  add_receipt("retrieve_preferences", R"({"hypotheses":"none"})");
  in_tx([&](store::Lease& db) {
    step(db, "t1", "model_attempt", Value{{"memoryReads", Value::array()}}, "模型调用");
    return 0;
  });
  EXPECT_EQ(memories(), "[]");
}

}  // namespace
}  // namespace halvesta::agent::creative

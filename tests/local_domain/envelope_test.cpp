/*
 * Tests how a JSON command envelope is parsed, refused, normalised and written back, and checks
 * the embedded schema behind it. envelope_of builds a valid envelope for a kind from payload_of,
 * and the refusal test applies one change at a time to such an envelope through a JSON pointer.
 * Further tests look at number normalisation, key order on output, the kind texts and the
 * fallbacks of the payload readers. The schema tests walk the document itself and check that
 * concurrent callers get the same object.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "local_domain.h"

namespace envelope_test {

using namespace halvesta;
using namespace halvesta::local_domain;
using json::Value;

namespace {

// Gives a valid payload for each kind as JSON text. The refusal cases address members by position
// and name, so changing a payload here can change what those cases test.
const char* payload_of(CommandKind kind) {
  switch (kind) {
    case CommandKind::PhotoSetSelection:
      return R"({"photo_ids":["p1","p2"],"selection_state":"KEEP"})";
    case CommandKind::SequenceMoveItem:
      return R"({"sequence_id":"s1","item_id":"p1","to_index":2})";
    case CommandKind::SequenceAddItem:
      return R"({"sequence_id":"s1","photo_id":"p1","to_index":0})";
    case CommandKind::SequenceRemoveItem:
      return R"({"sequence_id":"s1","item_id":"p1"})";
    // base_revision must stay equal to the expected_revision 7 in envelope_of, since a proposal
    // with base 6 is refused. The three operations cover add, move and remove at indexes 0, 1 and
    // 2, which the pointers in the refusal cases rely on.
    case CommandKind::ProposalCreate:
      return R"({"base_revision":7,"title":"Tighter opening","operations":[
                 {"operation_id":"o1","photo_id":"p1","op":"add","to_index":0},
                 {"operation_id":"o2","photo_id":"p2","op":"move","to_index":3,"reason":"pace"},
                 {"operation_id":"o3","photo_id":"p3","op":"remove","reason":"soft focus"}]})";
    case CommandKind::ProposalSubmit:
      return R"({"proposal_id":"pr1","expected_proposal_revision":1})";
    case CommandKind::ProposalApply:
      return R"({"proposal_id":"pr1","expected_proposal_revision":2,"accepted_operation_ids":["o1","o2"],
                 "approval_nonce":"nonce-0001"})";
    case CommandKind::CommentAdd:
      return R"({"body":"Crop tighter","anchor":{"type":"photo","photo_id":"p1","x":0.5,"y":1}})";
    case CommandKind::CommentResolve:
      return R"({"thread_id":"t1","state":"RESOLVED"})";
  }
  // Reached only for a value outside the listed kinds; the switch has no default, so compilers can
  // warn when a new enumerator lacks a payload.
  return "{}";
}

Value envelope_of(CommandKind kind) {
  Value e = json::parse(R"({"version":"2.0","command_id":"cmd-0001","workspace_id":"local-workspace",
                            "project_id":"proj-1","expected_revision":7,"idempotency_key":"idem-0001"})");
  // Kind and payload are set from the same argument because a kind with another kind's payload is
  // refused.
  e["kind"] = std::string(to_text(kind));
  e["payload"] = json::parse(payload_of(kind));
  return e;
}

// The unit may be a multi-byte character, so n counts units and not bytes. Zero or a negative n
// gives an empty string.
std::string repeat(const std::string& unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// Nothing is escaped, so the text must not hold quotes, backslashes or control characters, or the
// later parse fails.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Builds n ids from p0 upwards. With duplicate_last the final id becomes p0 again: id_list(3,
// true) gives ["p0","p1","p0"]. A repeat needs n of at least 2.
std::string id_list(int n, bool duplicate_last = false) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? ",\"p" : "\"p") + std::to_string(duplicate_last && i == n - 1 ? 0 : i) + "\"";
  return out + "]";
}

// Operation ids run from o0 and stay distinct, so only the list length is under test. All of them
// name the same photo, which the accepted list of 200 shows to be allowed.
std::string operations(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i)
    out += (i ? "," : "") + std::string(R"({"operation_id":"o)") + std::to_string(i) + R"(","photo_id":"p","op":"remove"})";
  return out + "]";
}

// One change to a valid envelope of `kind`: the member at `pointer` replaced by `replacement`
// (JSON text), or removed when there is none.
struct Case {
  CommandKind kind;
  // An empty pointer means the whole envelope; a pointer to an absent member adds it, which is how
  // unknown keys are tested.
  std::string pointer;
  // No value means removal, which differs from the JSON text null: a missing client_trace_id is
  // fine, a null one is refused.
  std::optional<std::string> replacement;
  bool accepted;
};

}  // namespace

// Each payload must pass untouched first; otherwise a refusal in the next test could come from the
// base envelope and not from the change.
TEST(EnvelopeTest, EveryKindParsesAndReadsItsEnvelope) {
  for (CommandKind kind : kCommandKinds) {
    SCOPED_TRACE(std::string(to_text(kind)));
    auto command = parse_command(envelope_of(kind));
    // ASSERT stops the test here, because the lines below dereference the optional.
    ASSERT_TRUE(command.has_value());
    const CommandEnvelope& e = command->envelope();
    EXPECT_EQ(e.version, "2.0");
    EXPECT_EQ(e.command_id, "cmd-0001");
    EXPECT_EQ(e.workspace_id, "local-workspace");
    EXPECT_EQ(e.project_id, "proj-1");
    EXPECT_EQ(e.expected_revision, 7);
    EXPECT_EQ(e.idempotency_key, "idem-0001");
    EXPECT_EQ(e.kind, kind);
    EXPECT_TRUE(json::equal(e.payload, json::parse(payload_of(kind))));
    EXPECT_FALSE(e.client_trace_id.has_value());
  }
}

TEST(EnvelopeTest, RefusesWhatBreaksTheContract) {
  using K = CommandKind;
  const K sel = K::PhotoSetSelection, create = K::ProposalCreate, apply = K::ProposalApply, add = K::CommentAdd;
  // Three bytes per character make the 160-character limit visible: a byte count would already
  // refuse this text at 480, while one more ASCII character must push it over.
  const std::string wide = repeat("\xE7\x85\xA7", 160);  // 160 characters, 480 bytes
  // Limits are mostly probed on both sides, such as 1000 and 1001 ids. Some rows depend on the
  // base envelope: replacing only the kind with proposal.create leaves the photo selection payload
  // behind, and to_index on operation 2 is refused because that one is a remove. The unquoted
  // version 2.0 is a number, not the required text. A title of two blanks passes, so blanks count
  // as characters and are not trimmed.
  const std::vector<Case> cases = {
      // Numbers: integral floats become integers; fractions and values past 2^53 - 1 do not.
      {sel, "/expected_revision", "7.0", true},
      {sel, "/expected_revision", "7.5", false},
      {sel, "/expected_revision", "9007199254740991", true},
      {sel, "/expected_revision", "9007199254740992", false},
      {sel, "/expected_revision", "18446744073709551615", false},
      {sel, "/expected_revision", "-1", false},
      {sel, "/expected_revision", "-0.0", true},
      {sel, "/expected_revision", "\"7\"", false},
      {K::SequenceMoveItem, "/payload/to_index", "999999", true},
      {K::SequenceMoveItem, "/payload/to_index", "1000000", false},
      {K::SequenceMoveItem, "/payload/to_index", "3.0", true},
      {K::SequenceMoveItem, "/payload/to_index", "1e300", false},
      // Texts: lengths in characters; an empty optional text is refused, a missing one is not.
      {sel, "/client_trace_id", "\"\"", false},
      {sel, "/client_trace_id", "\"t\"", true},
      {sel, "/client_trace_id", "null", false},
      {sel, "/command_id", "\"1234567\"", false},
      {sel, "/command_id", "\"12345678\"", true},
      {sel, "/command_id", quoted(wide), true},
      {sel, "/command_id", quoted(wide + "x"), false},
      {sel, "/idempotency_key", "\"1234567\"", false},
      {sel, "/workspace_id", "\"\"", false},
      {sel, "/project_id", quoted(repeat("a", 161)), false},
      {sel, "/version", "\"2\"", false},
      {sel, "/version", "2.0", false},
      // Keys: unknown ones, missing ones, a kind with another kind's payload.
      {sel, "/note", "\"hello\"", false},
      {sel, "/payload", std::nullopt, false},
      {sel, "/idempotency_key", std::nullopt, false},
      {sel, "/kind", "\"photo.set_rating\"", false},
      {sel, "/kind", "\"proposal.create\"", false},
      {create, "/payload", payload_of(K::ProposalSubmit), false},
      {sel, "/payload/extra", "1", false},
      {sel, "", "[]", false},
      {sel, "", "\"envelope\"", false},
      {sel, "", "null", false},
      // Id lists.
      {sel, "/payload/photo_ids", id_list(1000), true},
      {sel, "/payload/photo_ids", id_list(1001), false},
      {sel, "/payload/photo_ids", id_list(3, true), false},
      {sel, "/payload/photo_ids", "[]", false},
      {sel, "/payload/photo_ids", "[\"\"]", false},
      {sel, "/payload/selection_state", "\"keep\"", false},
      {apply, "/payload/accepted_operation_ids", "[]", true},
      {apply, "/payload/accepted_operation_ids", R"(["o1","o1"])", false},
      {apply, "/payload/approval_nonce", "\"short\"", false},
      // Proposals: base revision, operation ids and shapes, title and list bounds.
      {create, "/payload/base_revision", "6", false},
      {create, "/payload/base_revision", "7.0", true},
      {create, "/payload/operations/1/operation_id", "\"o1\"", false},
      {create, "/payload/operations/2/to_index", "4", false},
      {create, "/payload/operations/0/to_index", std::nullopt, false},
      {create, "/payload/operations/0/op", "\"swap\"", false},
      {create, "/payload/operations/0/note", "\"x\"", false},
      {create, "/payload/operations/0/reason", quoted(repeat("r", 1000)), true},
      {create, "/payload/operations/0/reason", quoted(repeat("r", 1001)), false},
      {create, "/payload/operations", "[]", false},
      {create, "/payload/operations", operations(200), true},
      {create, "/payload/operations", operations(201), false},
      {create, "/payload/title", "\"  \"", true},
      {create, "/payload/title", quoted(repeat("t", 201)), false},
      // Comment anchors: only the four shapes of the contract, each complete.
      {add, "/payload/anchor", R"({"type":"project"})", false},
      {add, "/payload/anchor", R"({"type":"revision","revision_id":"r1"})", true},
      {add, "/payload/anchor", R"({"type":"sequence","sequence_item_id":"i1","revision_id":"r1"})", true},
      {add, "/payload/anchor", R"({"type":"publication","publication_id":"pub1","revision":100000})", true},
      {add, "/payload/anchor", R"({"type":"publication","publication_id":"pub1","revision":100001})", false},
      {add, "/payload/anchor/x", "1.5", false},
      {add, "/payload/anchor/x", "1.0", true},
      {add, "/payload/anchor/y", std::nullopt, false},
      {add, "/payload/anchor/page", "1", false},
      {add, "/payload/body", "\"\"", false},
      {add, "/payload/body", quoted(repeat("b", 5000)), true},
      {add, "/payload/body", quoted(repeat("b", 5001)), false},
      {K::CommentResolve, "/payload/state", "\"REOPENED\"", true},
      {K::CommentResolve, "/payload/state", "\"OPEN\"", false},
  };
  for (const auto& c : cases) {
    // The replacement is cut to 60 characters since some run to thousands, which would flood a
    // failure message.
    SCOPED_TRACE(std::string(to_text(c.kind)) + " " + c.pointer + " = " + c.replacement.value_or("(removed)").substr(0, 60));
    // Built afresh for each case, so one change never leaks into the next.
    Value e = envelope_of(c.kind);
    // Assignment through the pointer creates or replaces the member. Removal goes to the parent
    // object and erases the last token, so it needs a non-empty pointer whose parent exists.
    const Value::json_pointer at(c.pointer);
    if (c.replacement)
      e[at] = json::parse(*c.replacement);
    else
      e.at(at.parent_pointer()).erase(at.back());
    EXPECT_EQ(parse_command(e).has_value(), c.accepted);
  }
}

// Conversion depends on the value: a float becomes an integer only when it has no fraction and
// lies within 2^53 - 1 on either side of zero, the range where doubles hold each integer exactly.
TEST(EnvelopeTest, NormalisesWireNumbersInPlace) {
  Value v = json::parse(R"({"a":[7.0,-3.0,-0.0,2.5,1e300,9007199254740991.0,9007199254740992.0,-9007199254740991.0],
                            "b":{"c":1.0,"d":"1.0","e":true,"f":null,"g":5}})");
  normalize_wire_numbers(v);
  const Value& a = v["a"];
  // Index 5 is 2^53 - 1 and converts, as does its negative at index 7.
  for (std::size_t i : {0, 1, 2, 5, 7}) EXPECT_TRUE(a[i].is_number_integer()) << i;
  // These stay floats: 2.5 has a fraction, while 1e300 and 2^53 at index 6 are whole but out of
  // range.
  for (std::size_t i : {3, 4, 6}) EXPECT_TRUE(a[i].is_number_float()) << i;
  EXPECT_EQ(a[0].get<std::int64_t>(), 7);
  EXPECT_EQ(a[1].get<std::int64_t>(), -3);
  EXPECT_EQ(json::canonical(a[2]), "0");  // never "-0"
  EXPECT_EQ(a[5].get<std::int64_t>(), 9007199254740991);
  EXPECT_EQ(a[7].get<std::int64_t>(), -9007199254740991);
  // Nested objects are reached too, but the string "1.0" keeps its type, as do the boolean and
  // null.
  EXPECT_EQ(json::canonical(v["b"]), R"({"c":1,"d":"1.0","e":true,"f":null,"g":5})");

  // JSON text cannot express NaN, so it is built in memory. It must be left alone, because
  // converting NaN to an integer is undefined behaviour in C++.
  Value nan = std::nan("");
  normalize_wire_numbers(nan);
  EXPECT_TRUE(nan.is_number_float());

  // parse_command normalises what it keeps, so an anchor coordinate of 1.0 is held as 1.
  Value e = envelope_of(CommandKind::CommentAdd);
  e["payload"]["anchor"]["y"] = 1.0;
  e["expected_revision"] = 7.0;
  auto command = parse_command(e);
  ASSERT_TRUE(command.has_value());
  EXPECT_TRUE(command->envelope().payload["anchor"]["y"].is_number_integer());
}

TEST(EnvelopeTest, WritesItsKeysInDeclaredOrder) {
  Value e = envelope_of(CommandKind::CommentResolve);
  auto plain = CommandEnvelope::from_json(e);
  ASSERT_TRUE(plain.has_value());
  // The envelope keys follow a fixed order, but the payload's are sorted: state comes before
  // thread_id although payload_of writes them the other way round.
  EXPECT_EQ(json::write(plain->to_json()),
            R"({"version":"2.0","command_id":"cmd-0001","workspace_id":"local-workspace","project_id":"proj-1",)"
            R"("expected_revision":7,"idempotency_key":"idem-0001","kind":"comment.resolve",)"
            R"("payload":{"state":"RESOLVED","thread_id":"t1"}})");
  e["client_trace_id"] = "trace-1";
  auto traced = CommandEnvelope::from_json(e);
  ASSERT_TRUE(traced.has_value());
  EXPECT_EQ(traced->client_trace_id, "trace-1");
  const json::Ordered written = traced->to_json();
  // The optional trace id is written last, after the payload, so its presence does not shift the
  // other keys.
  EXPECT_EQ(written.back(), "trace-1");
  EXPECT_TRUE(json::equal(Value(written), e));  // reads back to the same value
}

TEST(EnvelopeTest, KindTextsAreExact) {
  std::set<std::string_view> texts;
  for (CommandKind kind : kCommandKinds) {
    texts.insert(to_text(kind));
    EXPECT_EQ(kind_from_text(to_text(kind)), kind);
  }
  // A set drops repeats, so a size of nine proves that no two kinds share a text.
  EXPECT_EQ(texts.size(), 9u);
  // Near misses: an empty text, wrong case, a trailing blank and two incomplete names. Lookup must
  // neither trim, fold case nor match prefixes.
  for (const char* other : {"", "photo.SET_SELECTION", "photo.set_selection ", "comment", "sequence.add"})
    EXPECT_FALSE(kind_from_text(other).has_value()) << other;
}

TEST(EnvelopeTest, EmbeddedSchemaHasOneClosedAlternativePerKind) {
  const Value& schema = command_schema();
  EXPECT_EQ(schema["title"], "Corvalen v2.0 validated command envelope");
  EXPECT_EQ(schema["$schema"], "https://json-schema.org/draft/2020-12/schema");
  const std::string id = schema["$id"];
  // Only the tail of the id is pinned; its beginning may change without failing here.
  EXPECT_TRUE(id.ends_with("/schemas/command-envelope.v2.json")) << id;
  EXPECT_EQ(schema.size(), 4u);
  // ASSERT guards the loop below, which indexes oneOf by kind position and so also fixes the order
  // of the alternatives.
  ASSERT_EQ(schema["oneOf"].size(), kCommandKinds.size());
  // Arrays compare element by element, so the order of these names counts. client_trace_id is
  // absent because it is optional.
  const Value required = json::parse(R"(["version","command_id","workspace_id","project_id","expected_revision",
                                         "idempotency_key","kind","payload"])");
  for (std::size_t i = 0; i < kCommandKinds.size(); ++i) {
    const Value& alt = schema["oneOf"][i];
    EXPECT_EQ(alt["properties"]["kind"]["const"], to_text(kCommandKinds[i]));
    EXPECT_EQ(alt["additionalProperties"], false);
    EXPECT_EQ(alt["required"], required);
    EXPECT_EQ(alt["properties"]["payload"]["additionalProperties"], false);
  }

  // Every schema object anywhere in the document, also in branches no test instance reaches,
  // uses only the keywords the validator knows (an unknown one would silently refuse).
  const std::set<std::string> known = {"$id",      "$schema",     "title", "description", "const",      "enum",
                                       "oneOf",    "anyOf",       "type",  "minimum",     "maximum",    "minLength",
                                       "maxLength", "minItems",   "maxItems", "uniqueItems", "items",   "required",
                                       "properties", "additionalProperties"};
  // A worklist of pointers into the schema, walked depth first. The pointers stay valid because
  // the schema is const and not changed during the walk.
  std::vector<const Value*> todo = {&schema};
  std::size_t visited = 0;
  while (!todo.empty()) {
    const Value* s = todo.back();
    todo.pop_back();
    ++visited;
    ASSERT_TRUE(s->is_object());
    for (auto it = s->begin(); it != s->end(); ++it) {
      EXPECT_TRUE(known.count(it.key())) << it.key();
      if (it.key() == "oneOf" || it.key() == "anyOf")
        for (const auto& b : *it) todo.push_back(&b);
      if (it.key() == "items") todo.push_back(&*it);
      // The keys under properties are member names, not keywords, so only their values are queued;
      // queuing the object itself would report names like kind as unknown.
      if (it.key() == "properties")
        for (const auto& p : *it) todo.push_back(&p);
    }
  }
  // Keeps the walk from passing emptily if it stopped following the nested schemas.
  EXPECT_GT(visited, 100u);
}

TEST(EnvelopeTest, SchemaIsParsedOnceForConcurrentFirstUse) {
  // Sized before the threads start, so each thread holds a reference to its own slot that no
  // reallocation can move, and no two threads write the same one.
  std::vector<const Value*> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &command_schema(); });
  // All threads must be joined before the slots are read. The comparison is by address, so a
  // second parsed copy would fail even with equal content.
  for (auto& t : threads) t.join();
  for (const Value* s : seen) EXPECT_EQ(s, &command_schema());
}

// A text reader yields an empty string and an integer reader -1 when the member is missing or has
// the wrong type. A genuine -1 looks the same as the fallback, so callers cannot tell them apart.
TEST(EnvelopeTest, PayloadMembersFallBackForShapesTheSchemaRefuses) {
  const Value p = json::parse(R"({"t":"x","n":5,"f":5.0,"big":18446744073709551615,"neg":-2})");
  EXPECT_EQ(payload_text(p, "t"), "x");
  EXPECT_EQ(payload_text(p, "n"), "");
  EXPECT_EQ(payload_text(p, "missing"), "");
  EXPECT_EQ(payload_int(p, "n"), 5);
  EXPECT_EQ(payload_int(p, "neg"), -2);
  // 5.0 is refused because no normalisation runs here, and big is 2^64 - 1, beyond a signed 64-bit
  // integer.
  for (const char* key : {"f", "big", "t", "missing"}) EXPECT_EQ(payload_int(p, key), -1) << key;
  EXPECT_EQ(payload_int(Value::array(), "n"), -1);
}

}  // namespace envelope_test

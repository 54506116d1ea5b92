// The canvas command records: both reading forms of every action, the refusal texts, the one
// canonical text of each, and the request checks in their order.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "canvas/canvas_commands.h"
#include "store/json_text.h"

namespace commands_test {

using namespace halvesta;
using namespace halvesta::canvas;

namespace {

// Must end in the lowercase letter f: the validation test swaps that last character for "F" to get
// an id that differs only in case.
const std::string kBoard = "6f1c8f3e-2b7a-4c1d-9e0f-0a1b2c3d4e5f";
const std::string kCommand = "0b7c1a2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d";

// Returns the error text, or "read" on success, so that both outcomes can be compared as plain
// strings. Exceptions other than JsonError pass through and fail the test.
std::string read_message(const json::Value& action) {
  try {
    read_action(action);
  } catch (const json::JsonError& e) {
    return e.what();
  }
  return "read";
}

// The canonical text of an action read from `text`.
std::string canonical(const std::string& text) { return store::encode(to_json(read_action(json::parse(text)))); }

// Every tag with a payload in object form, and the same payload as an array; the canonical text.
struct FormCase {
  const char* type;
  // Only the payload; the test wraps it with the tag in several ways. The array form carries the
  // same values by position.
  const char* object;
  const char* array;
  // The expected payload after writing. Keys follow the record's own order whatever the input had,
  // as SetNodeText shows with its reversed keys, and coordinates are written with a decimal point,
  // so 1 becomes 1.0 and -1e3 becomes -1000.0.
  const char* written;
};

// Rows differ in what they probe. A null color is dropped in AddText, while the empty one in
// AddArrow is kept. AddInk mixes array and object points in one list. In ApplyEditorialChanges the
// empty resolutions vanish and the map's keys are sorted, a before z, but the list under a stays
// y, w. RecordEditorialDecision drops an empty map just like a null one. AddEditorialComment is
// the exception that writes its two absent ids as null.
const std::vector<FormCase> kForms = {
    {"CreateBoard", R"({"title":" Walk "})", R"([" Walk "])", R"({"title":" Walk "})"},
    {"PlacePhoto", R"({"boardId":"b","assetId":"a","x":1,"y":2.5,"width":3,"height":4})", R"(["b","a",1,2.5,3,4])",
     R"({"boardId":"b","assetId":"a","x":1.0,"y":2.5,"width":3.0,"height":4.0})"},
    {"MoveNodes", R"({"boardId":"b","nodeIds":["n","m"],"dx":5,"dy":-1e3})", R"(["b",["n","m"],5,-1000])",
     R"({"boardId":"b","nodeIds":["n","m"],"dx":5.0,"dy":-1000.0})"},
    {"AddText", R"({"boardId":"b","nodeType":"text","x":0,"y":0,"width":100,"height":50,"content":"","color":null})",
     R"(["b","text",0,0,100,50,"",null])",
     R"({"boardId":"b","nodeType":"text","x":0.0,"y":0.0,"width":100.0,"height":50.0,"content":""})"},
    {"SetNodeText", R"({"text":"t","nodeId":"n","boardId":"b"})", R"(["b","n","t"])",
     R"({"boardId":"b","nodeId":"n","text":"t"})"},
    {"AddReference",
     R"({"boardId":"b","x":0,"y":0,"width":1,"height":1,"kind":"note","title":"T","url":null,"content":"c","author":null,"source":"s","license":null})",
     R"(["b",0,0,1,1,"note","T",null,"c",null,"s",null])",
     R"({"boardId":"b","x":0.0,"y":0.0,"width":1.0,"height":1.0,"kind":"note","title":"T","content":"c","source":"s"})"},
    {"DeleteNode", R"({"boardId":"b","nodeId":"n"})", R"(["b","n"])", R"({"boardId":"b","nodeId":"n"})"},
    {"AddAnnotation", R"({"boardId":"b","x":120,"y":-45.5,"body":"c"})", R"(["b",120,-45.5,"c"])",
     R"({"boardId":"b","x":120.0,"y":-45.5,"body":"c"})"},
    {"ResolveAnnotation", R"({"annotationId":"c","resolved":true})", R"(["c",true])",
     R"({"annotationId":"c","resolved":true})"},
    {"AddArrow", R"({"boardId":"b","fromNodeId":"f","toNodeId":"t","color":""})", R"(["b","f","t",""])",
     R"({"boardId":"b","fromNodeId":"f","toNodeId":"t","color":""})"},
    {"AddInk",
     R"({"boardId":"b","x":0,"y":0,"width":10,"height":10,"points":[{"y":2,"x":1},{"x":3,"y":4,"pressure":0.5}],"color":null,"strokeWidth":null})",
     R"(["b",0,0,10,10,[[1,2,null],{"x":3,"y":4,"pressure":0.5}],null,null])",
     R"({"boardId":"b","x":0.0,"y":0.0,"width":10.0,"height":10.0,"points":[{"x":1.0,"y":2.0},{"x":3.0,"y":4.0,"pressure":0.5}]})"},
    {"GroupNodes", R"({"boardId":"b","nodeIds":["n"],"label":"L"})", R"(["b",["n"],"L"])",
     R"({"boardId":"b","nodeIds":["n"],"label":"L"})"},
    {"ResizeNode", R"({"boardId":"b","nodeId":"n","width":20,"height":30})", R"(["b","n",20,30])",
     R"({"boardId":"b","nodeId":"n","width":20.0,"height":30.0})"},
    {"SetNodeLocked", R"({"boardId":"b","nodeId":"n","locked":false})", R"(["b","n",false])",
     R"({"boardId":"b","nodeId":"n","locked":false})"},
    {"Undo", R"({"boardId":"b"})", R"(["b"])", R"({"boardId":"b"})"},
    {"Redo", R"({"boardId":"b"})", R"(["b"])", R"({"boardId":"b"})"},
    {"AdoptBoard", R"({"boardId":"b"})", R"(["b"])", R"({"boardId":"b"})"},
    {"ApplyEditorialChanges",
     R"({"selection":{"draftId":"d","draftRevision":2,"targetBoardId":"b","expectedTargetRevision":5,"selectedChangeIds":["c"],"resolutions":[],"fieldsByChange":{"z":["x"],"a":["y","w"]},"structuralResolutions":[{"changeId":"c","choice":"remove_proposed"}]},"simulationId":"s"})",
     R"([["d",2,"b",5,["c"],[],{"z":["x"],"a":["y","w"]},[["c","remove_proposed"]]],"s"])",
     R"({"selection":{"draftId":"d","draftRevision":2,"targetBoardId":"b","expectedTargetRevision":5,"selectedChangeIds":["c"],"fieldsByChange":{"a":["y","w"],"z":["x"]},"structuralResolutions":[{"changeId":"c","choice":"remove_proposed"}]},"simulationId":"s"})"},
    {"RecordEditorialDecision",
     R"({"draftId":"d","draftRevision":1,"changeIds":["c"],"decision":"deferred","fieldsByChange":{}})",
     R"(["d",1,["c"],"deferred",null])", R"({"draftId":"d","draftRevision":1,"changeIds":["c"],"decision":"deferred"})"},
    {"RevertEditorialChanges", R"({"mergeCommandId":"m","simulationId":"s"})", R"(["m","s"])",
     R"({"mergeCommandId":"m","simulationId":"s"})"},
    {"AddEditorialComment", R"({"draftId":"d","draftRevision":1,"body":"b"})", R"(["d",1,null,null,"b"])",
     R"({"draftId":"d","draftRevision":1,"changeId":null,"threadId":null,"body":"b"})"},
    {"ResolveEditorialThread", R"({"draftId":"d","draftRevision":1,"threadId":"t","resolved":true})",
     R"(["d",1,"t",true])", R"({"draftId":"d","draftRevision":1,"threadId":"t","resolved":true})"},
};

TEST(CanvasActions, EveryTagReadsInBothFormsAndWritesOneText) {
  // Guards against a row being lost or added unnoticed. A new tag needs a row here, a new count
  // and an entry in the tag list of the refusal test.
  ASSERT_EQ(kForms.size(), 22u);
  for (const FormCase& c : kForms) {
    const std::string tag = c.type;
    // For Undo this gives {"type":"Undo","data":{"boardId":"b"}}: the object form with the tag
    // first is the one text that all four inputs must lead to.
    const std::string expected = R"({"type":")" + tag + R"(","data":)" + c.written + "}";
    // "type" first, "data" first, the array form of the action, the array form of the record.
    for (const std::string& text :
         {R"({"type":")" + tag + R"(","data":)" + c.object + "}", R"({"data":)" + std::string(c.object) +
                                                                     R"(,"type":")" + tag + R"("})",
          R"([")" + tag + R"(",)" + c.object + "]", R"({"type":")" + tag + R"(","data":)" + c.array + "}"}) {
      SCOPED_TRACE(text);
      // Writing and reading again must change nothing. Otherwise one action could have two stored
      // texts, and comparing texts would no longer compare actions.
      const std::string once = canonical(text);
      EXPECT_EQ(once, expected);
      EXPECT_EQ(canonical(once), once);  // byte-identical round trip
    }
    // Reads the canonical text once more to check that the tag reported for the action is the one
    // it was written with.
    EXPECT_EQ(tag_of(read_action(json::parse(expected))), tag);
  }
}

TEST(CanvasActions, RefusalTexts) {
  // The message lists the tags in a fixed order, the same as in the table of forms, so the order
  // is part of the expectation.
  const std::string all_tags =
      "`CreateBoard`, `PlacePhoto`, `MoveNodes`, `AddText`, `SetNodeText`, `AddReference`, `DeleteNode`, "
      "`AddAnnotation`, `ResolveAnnotation`, `AddArrow`, `AddInk`, `GroupNodes`, `ResizeNode`, `SetNodeLocked`, "
      "`Undo`, `Redo`, `AdoptBoard`, `ApplyEditorialChanges`, `RecordEditorialDecision`, `RevertEditorialChanges`, "
      "`AddEditorialComment`, `ResolveEditorialThread`";
  // Each input has one fault, or shows which of two is reported. ResizeNode with `nodeIds` also
  // lacks `nodeId`, but the unknown key is named. Tags and field names are case sensitive: "undo"
  // and "Text" are refused. Arrays that are too short and too long have different texts. Numbers
  // are strict in one direction only: an integer may stand for a coordinate, as the forms show,
  // but 1.0 is refused as a revision.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {R"({"type":"Undo"})", "missing field `data`"},
      {R"({"data":{"boardId":"b"}})", "missing field `type`"},
      {R"({"type":"undo","data":{"boardId":"b"}})", "unknown variant `undo`, expected one of " + all_tags},
      {R"({"type":"Undo","data":{"boardId":"b"},"opId":"x"})", R"(invalid value: string "opId", expected "type" or "data")"},
      {R"({"type":"Undo","data":"b"})", R"(invalid type: string "b", expected struct UndoCanvasCommand)"},
      {R"(["Undo"])", "invalid length 1, expected adjacently tagged enum CanvasAction"},
      {R"(5)", "invalid type: integer `5`, expected adjacently tagged enum CanvasAction"},
      {R"({"type":"SetNodeText","data":{"boardId":"b","nodeId":"n","Text":"t"}})",
       "unknown field `Text`, expected one of `boardId`, `nodeId`, `text`"},
      {R"({"type":"AddAnnotation","data":["b",120,-45.5]})",
       "invalid length 3, expected struct AddAnnotationCommand with 4 elements"},
      {R"({"type":"AddAnnotation","data":["b",120,-45.5,"c","x"]})",
       "invalid length 5, expected fewer elements in array"},
      {R"({"type":"AddAnnotation","data":{"boardId":"b","x":"120","y":0,"body":"c"}})",
       R"(invalid type: string "120", expected f64)"},
      {R"({"type":"ResolveAnnotation","data":{"annotationId":"c","resolved":1}})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"ResolveAnnotation","data":{"annotationId":"c","resolved":null}})",
       "invalid type: null, expected a boolean"},
      {R"({"type":"CreateBoard","data":[]})", "invalid length 0, expected struct CreateBoardCommand with 1 element"},
      {R"({"type":"AddText","data":{"boardId":"b","nodeType":"text","x":0,"y":0,"width":1,"height":1,"content":"","colour":"r"}})",
       "unknown field `colour`, expected one of `boardId`, `nodeType`, `x`, `y`, `width`, `height`, `content`, `color`"},
      {R"({"type":"ResizeNode","data":{"boardId":"b","nodeIds":"n","width":1,"height":1}})",
       "unknown field `nodeIds`, expected one of `boardId`, `nodeId`, `width`, `height`"},
      {R"({"type":"AddInk","data":["b",0,0,10,10,[]]})", "invalid length 6, expected struct AddInkCommand with 8 elements"},
      {R"({"type":"RecordEditorialDecision","data":{"draftId":"d","draftRevision":1,"changeIds":[],"decision":"accepted"}})",
       "unknown variant `accepted`, expected one of `pending`, `rejected`, `deferred`"},
      {R"({"type":"AddEditorialComment","data":{"draftId":"d","draftRevision":1.0,"body":"b"}})",
       "invalid type: floating point `1.0`, expected i64"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(read_message(json::parse(text)), message) << text;
}

// A valid request of `ops` operations (each a ResolveAnnotation, which names no board).
json::Value request_value(std::size_t ops = 1) {
  // Starts from a complete envelope, so a test can spoil one field and know that nothing else is
  // wrong. The operations are appended below and an empty list is possible with 0.
  json::Value r = json::parse(R"({"schemaVersion":3,"commandId":")" + kCommand +
                              R"(","idempotencyKey":"k","projectId":"p","boardId":")" + kBoard +
                              R"(","baseRevision":0,"operations":[]})");
  for (std::size_t i = 0; i < ops; ++i) {
    char id[48];  // 24 characters and up to 20 digits
    // The index is padded to twelve digits, the length of a UUID's last group, so each id is well
    // formed and distinct. Index 300 gives a last group of 000000000300.
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012zu", i);
    r["operations"].push_back(json::parse(R"({"opId":")" + std::string(id) +
                                          R"(","action":{"type":"ResolveAnnotation","data":{"annotationId":"c","resolved":true}}})"));
  }
  return r;
}

TEST(CanvasRequest, ReadingRules) {
  // Covers reading only. The limits on values belong to validate, whose refusals are AppError and
  // would not be caught here.
  const auto message = [](const json::Value& v) -> std::string {
    try {
      read_request(v);
    } catch (const json::JsonError& e) {
      return e.what();
    }
    return "read";
  };
  json::Value r = request_value();
  EXPECT_EQ(message(r), "read");
  // 300 does not fit an unsigned byte, which ends at 255, so reading itself fails. The value 4
  // further down fits and is therefore read.
  r["schemaVersion"] = 300;
  EXPECT_EQ(message(r), "invalid value: integer `300`, expected u8");
  // Equal to 3 in value, but a floating point number is not taken for an integer field.
  r["schemaVersion"] = 3.0;
  EXPECT_EQ(message(r), "invalid type: floating point `3.0`, expected u8");
  r = request_value();
  r["schemaVersion"] = 4;
  EXPECT_EQ(message(r), "read");  // refused by validation instead
  r = request_value();
  // This is 2 to the power of 63, one more than a signed 64-bit integer can hold. It is parsed
  // from text because it does not fit that type in C++ either. The test asks only that it is
  // refused, not with which words.
  r["baseRevision"] = json::parse("9223372036854775808");
  EXPECT_NE(message(r), "read");
  r = request_value();
  r["extra"] = 1;
  EXPECT_EQ(message(r), "unknown field `extra`, expected one of `schemaVersion`, `commandId`, `idempotencyKey`, "
                        "`projectId`, `boardId`, `baseRevision`, `operations`");
  r = request_value();
  // Unknown keys are refused inside an operation as well. With just two known names the message
  // joins them with "or" and does not say "one of".
  r["operations"][0]["x"] = 1;
  EXPECT_EQ(message(r), "unknown field `x`, expected `opId` or `action`");
  // The request has an array form too, with its seven fields by position. An empty list of
  // operations is readable; it is validation that refuses it.
  const json::Value array = json::parse(R"([3,")" + kCommand + R"(","k","p",")" + kBoard + R"(",0,[]])");
  EXPECT_EQ(message(array), "read");
  json::Value short_array = array;
  // Removes the last element, the operations. Unlike a missing key, a short array is reported by
  // its length.
  short_array.erase(6);
  EXPECT_EQ(message(short_array), "invalid length 6, expected struct CanvasCommandRequest with 7 elements");

  // Value, text, value again: byte-identical.
  const std::string text = store::encode(to_json(read_request(request_value(3))));
  EXPECT_EQ(store::encode(to_json(read_request_text(text))), text);
  // A stored text refuses repeated keys.
  EXPECT_THROW(read_request_text(R"({"schemaVersion":3,"schemaVersion":3})"), json::JsonError);
}

TEST(CanvasReceipts, StoredReceiptIgnoresUnknownKeys) {
  // Requests refuse unknown keys, but a stored receipt drops them, here "extra". The results are
  // free JSON: null entries stay in place, and the keys of the object come out sorted, a before b.
  const std::string stored = R"({"commandId":"c","projectId":"p","boardId":"b","baseRevision":1,"revision":2,)"
                             R"("changed":true,"results":[null,{"b":1,"a":[true]}],"extra":5})";
  const CanvasReceipt r = read_receipt_text(stored);
  EXPECT_EQ(store::encode(to_json(r)), R"({"commandId":"c","projectId":"p","boardId":"b","baseRevision":1,)"
                                       R"("revision":2,"changed":true,"results":[null,{"a":[true],"b":1}]})");
  // Leniency ends with unknown keys; a receipt that lacks its required fields is still refused.
  EXPECT_THROW(read_receipt_text(R"({"commandId":"c"})"), json::JsonError);
}

// Reads, validates and returns the refusal text or "valid". Only AppError is caught: a case whose
// request cannot even be read throws JsonError out of here and fails the test, so a case for
// validation must keep its types right. Code and retriable flag are checked for each refusal on
// the way.
std::string validation(const json::Value& v) {
  try {
    validate(read_request(v));
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "VALIDATION_ERROR");
    EXPECT_FALSE(e.retriable());
    return e.message();
  }
  return "valid";
}

// Builds a fresh request from action texts, so whatever a case changed before is lost. The ids
// count from 1, which keeps them distinct and keeps the repeated id check out of these cases.
json::Value with_ops(std::initializer_list<std::string> actions) {
  json::Value r = request_value(0);
  int i = 0;
  for (const std::string& a : actions) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", ++i);
    r["operations"].push_back(json::parse(R"({"opId":")" + std::string(id) + R"(","action":)" + a + "}"));
  }
  return r;
}

// Both arguments are pasted as JSON text. A case can thus write an empty list, repeated ids or a
// number such as 1000000000.5 just as a request would carry it.
std::string move_action(const std::string& ids, const std::string& dx = "0") {
  return R"({"type":"MoveNodes","data":{"boardId":")" + kBoard + R"(","nodeIds":)" + ids + R"(,"dx":)" + dx +
         R"(,"dy":0}})";
}

TEST(CanvasRequest, ValidationInCheckOrder) {
  const std::string invalid = "画布操作内容无效";
  const std::string ident = "画布操作标识无效";
  // These strings tell the units of length apart. A 汉 takes three bytes in UTF-8, so 53 of them
  // make 159 and 54 make 162: the key's limit of 160 counts bytes.
  std::string han53, han54, han160, astral81, ascii160(160, 'k');
  for (int i = 0; i < 53; ++i) han53 += "汉";
  han54 = han53 + "汉";
  // 160 of these are 480 bytes, yet valid as a project id, so that limit does not count bytes. The
  // 81 emoji below take two UTF-16 units each, 162 in all, and are refused although they are only
  // 81 characters: the project id is measured in UTF-16 units.
  for (int i = 0; i < 160; ++i) han160 += "汉";
  for (int i = 0; i < 81; ++i) astral81 += "😀";
  const std::string undo = R"({"type":"Undo","data":{"boardId":")" + kBoard + R"("}})";
  const std::string create = R"({"type":"CreateBoard","data":{"title":"t"}})";
  const std::string comment_other = R"({"type":"AddEditorialComment","data":{"draftId":"other","draftRevision":1,"body":"b"}})";
  // A comment belongs to the request when its draftId equals the request's boardId, so the two
  // comment actions differ in that id.
  const std::string comment_own = R"({"type":"AddEditorialComment","data":{"draftId":")" + kBoard +
                                  R"(","draftRevision":1,"body":"b"}})";
  // As a UUID this is the same value as the request's board, but the text differs in one letter.
  // The refusal shows that board ids are compared as text.
  const std::string other_board = R"({"type":"DeleteNode","data":{"boardId":")" + kBoard.substr(0, 35) + "F" +
                                  R"(","nodeId":"n"}})";
  std::string ids300 = "[", ids301;
  for (int i = 0; i < 300; ++i) ids300 += (i ? ",\"n" : "\"n") + std::to_string(i) + "\"";
  // Has to come before the closing bracket is added to ids300, since the longer list continues the
  // still open text. The names run from n0 to n299, plus n300 here.
  ids301 = ids300 + ",\"n300\"]";
  ids300 += "]";

  struct Case {
    const char* name;
    // Works on the request in place and may also replace it completely, as the cases with several
    // operations do.
    std::function<void(json::Value&)> change;
    std::string expected;
  };
  // The cases follow the order of the checks: envelope values, ids, repeated op ids, board,
  // operations that must stand alone, node lists, distances, draft. Pairs at a limit show on which
  // side it lies, such as 300 and 301 operations, or a distance of 1e9 and one half more. Braced,
  // uppercase and URN spellings of the command id are all accepted.
  const std::vector<Case> cases = {
      {"valid", [](json::Value&) {}, "valid"},
      {"schema 2", [](json::Value& r) { r["schemaVersion"] = 2; }, invalid},
      {"schema 4", [](json::Value& r) { r["schemaVersion"] = 4; }, invalid},
      {"base -1", [](json::Value& r) { r["baseRevision"] = -1; }, invalid},
      {"base max", [](json::Value& r) { r["baseRevision"] = 9223372036854774806; }, "valid"},
      {"base over", [](json::Value& r) { r["baseRevision"] = 9223372036854774807; }, invalid},
      {"key 160 ascii", [&](json::Value& r) { r["idempotencyKey"] = ascii160; }, "valid"},
      {"key 53 han", [&](json::Value& r) { r["idempotencyKey"] = han53; }, "valid"},
      {"key 54 han", [&](json::Value& r) { r["idempotencyKey"] = han54; }, invalid},
      {"key empty", [](json::Value& r) { r["idempotencyKey"] = ""; }, invalid},
      {"project 160 han", [&](json::Value& r) { r["projectId"] = han160; }, "valid"},
      {"project 81 astral", [&](json::Value& r) { r["projectId"] = astral81; }, invalid},
      {"project empty", [](json::Value& r) { r["projectId"] = ""; }, invalid},
      {"no operations", [](json::Value& r) { r["operations"] = json::Value::array(); }, invalid},
      {"300 operations", [](json::Value& r) { r = request_value(300); }, "valid"},
      {"301 operations", [](json::Value& r) { r = request_value(301); }, invalid},
      {"envelope before ids", [](json::Value& r) {
         // Two faults at once. The expected text is that of the envelope, so an empty key is
         // reported before a malformed command id.
         r["idempotencyKey"] = "";
         r["commandId"] = "x";
       }, invalid},
      {"command id", [](json::Value& r) { r["commandId"] = "not-a-uuid"; }, ident},
      {"command id forms", [](json::Value& r) { r["commandId"] = "{0B7C1A2D-3E4F-4A5B-8C6D-7E8F9A0B1C2D}"; }, "valid"},
      {"command id urn", [](json::Value& r) { r["commandId"] = "URN:uuid:0B7C1A2D-3E4F-4A5B-8C6D-7E8F9A0B1C2D"; }, "valid"},
      {"board id", [](json::Value& r) { r["boardId"] = "b"; }, ident},
      {"op id", [](json::Value& r) { r["operations"][0]["opId"] = "o"; }, ident},
      {"repeated op id", [](json::Value& r) {
         r = request_value(2);
         // Only the op id is copied, which is enough for the refusal.
         r["operations"][1]["opId"] = r["operations"][0]["opId"];
       }, "同一次操作不能重复包含相同内容"},
      {"op ids differing in case", [](json::Value& r) {
         r = request_value(2);
         // The two ids differ only in the case of their last letter and count as distinct. Op ids
         // are therefore compared as text, like board ids, and not by UUID value.
         r["operations"][1]["opId"] = "00000000-0000-4000-8000-00000000000A";
         r["operations"][0]["opId"] = "00000000-0000-4000-8000-00000000000a";
       }, "valid"},
      {"other board by case", [&](json::Value& r) { r = with_ops({other_board}); }, "操作不属于当前画布"},
      {"undo not alone", [&](json::Value& r) { r = with_ops({move_action(R"(["n"])"), undo}); }, "此操作须单独提交"},
      {"create not alone", [&](json::Value& r) { r = with_ops({create, move_action(R"(["n"])")}); }, "此操作须单独提交"},
      {"create alone", [&](json::Value& r) { r = with_ops({create}); }, "valid"},
      {"two moves", [&](json::Value& r) { r = with_ops({move_action(R"(["n"])"), move_action(R"(["m"])")}); }, "valid"},
      {"board before node list", [&](json::Value& r) { r = with_ops({other_board, move_action(R"(["n","n"])")}); },
       "操作不属于当前画布"},
      {"empty node list", [&](json::Value& r) { r = with_ops({move_action("[]")}); }, "请选择不同的有效节点"},
      {"repeated node", [&](json::Value& r) { r = with_ops({move_action(R"(["n","n"])")}); }, "请选择不同的有效节点"},
      {"300 nodes", [&](json::Value& r) { r = with_ops({move_action(ids300)}); }, "valid"},
      {"301 nodes", [&](json::Value& r) { r = with_ops({move_action(ids301)}); }, "请选择不同的有效节点"},
      {"group repeated", [&](json::Value& r) {
         // Grouping obeys the same rule on node lists as moving; the repeated id alone makes this
         // request invalid.
         r = with_ops({R"({"type":"GroupNodes","data":{"boardId":")" + kBoard + R"(","nodeIds":["a","a"],"label":"l"}})"});
       }, "请选择不同的有效节点"},
      {"dx 1e9", [&](json::Value& r) { r = with_ops({move_action(R"(["n"])", "1e9")}); }, "valid"},
      {"dx over", [&](json::Value& r) { r = with_ops({move_action(R"(["n"])", "1000000000.5")}); }, "移动距离无效"},
      {"node list before distance", [&](json::Value& r) { r = with_ops({move_action("[]", "2e9")}); }, "请选择不同的有效节点"},
      {"comment of another draft", [&](json::Value& r) { r = with_ops({comment_other}); }, "批注不属于当前方案"},
      {"comment of this draft", [&](json::Value& r) { r = with_ops({comment_own}); }, "valid"},
  };
  for (const Case& c : cases) {
    // A new valid request for each case, so no change can leak into the next one. The case's name
    // is printed on failure, since many cases expect the same text.
    json::Value r = request_value();
    c.change(r);
    EXPECT_EQ(validation(r), c.expected) << c.name;
  }
}

TEST(CanvasRequest, CollisionIsNotRetriable) {
  // The conflict has a code of its own, so a caller can tell it from a request that validate
  // refused. It is not retriable either: the text asks the user to reopen the canvas first.
  const AppError e = collision();
  EXPECT_EQ(e.code(), "IDEMPOTENCY_CONFLICT");
  EXPECT_EQ(e.message(), "无法确认这次操作，请重新打开画布后重试");
  EXPECT_FALSE(e.retriable());
}

}  // namespace

}  // namespace commands_test

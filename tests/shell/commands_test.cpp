// The command table's machinery: lookup, argument decoding and its rejection texts, thread kinds,
// reply forms and the envelope of the formal command path.
#include "shell/commands.h"

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "base/time.h"
#include "support/command_calls.h"

namespace commands_test {

using namespace halvesta;
using namespace halvesta::shell;
using halvesta::testing::CommandHarness;

namespace {

// Every kind of argument, echoed back as decoded.
Command probe() {
  // A bare key has to be one the table can decode by name; an unknown one throws when the table is
  // built. The order here is also the order in which bad arguments are reported.
  std::vector<Param> params = {{"projectId"}, {"compact"}, {"folder"},      {"expectedRevision"},
                               {"minPpi"},    {"offset"},  {"displayName"}, {"tags"},
                               {"x"},         {"level"},   {"envelope"},    {"onDelta"}};
  // The check is applied to the elements of the list, not to the list itself: [1,2] passes, and
  // [1,"x"] is refused because of "x".
  params.push_back({"scores", [](const json::Value& v) { json::get_int64(v); }});
  // This check gets the whole object. What it throws becomes the end of the rejection text, which
  // is where "struct Request" in the expected messages comes from.
  params.push_back({"request", [](const json::Value& v) {
                      json::expect_object(v, "struct Request");
                      json::get_string(json::required_member(v, "kind"));
                    }});
  return {"probe", ThreadKind::Async, params, [](Backend&, AppHandle& app, const Args& a) {
            // Sending comes before anything else in the handler, so a recorded delivery is proof
            // that the handler was entered. The rejection test relies on this.
            a.channel("onDelta", app.events).send("fragment");
            // An ordered object keeps the keys in the order they are set below, which lets the
            // test compare the reply as one exact text.
            json::Ordered o = json::Ordered::object();
            o["projectId"] = a.text("projectId");
            // An absent optional is echoed as an explicit null, so the reply has the same keys
            // whichever arguments were given.
            o["compact"] = a.opt_flag("compact") ? json::Ordered(*a.opt_flag("compact")) : json::Ordered(nullptr);
            o["folder"] = a.flag("folder");
            o["expectedRevision"] = a.int64("expectedRevision");
            o["minPpi"] = a.opt_int64("minPpi") ? json::Ordered(*a.opt_int64("minPpi")) : json::Ordered(nullptr);
            o["offset"] = a.opt_uint64("offset") ? json::Ordered(*a.opt_uint64("offset")) : json::Ordered(nullptr);
            o["displayName"] = a.opt_text("displayName") ? json::Ordered(*a.opt_text("displayName")) : nullptr;
            o["tags"] = a.texts("tags");
            // The same accessor serves both widths. The limit belongs to the key and is applied
            // while decoding: x goes up to 4294967295, level up to 255.
            o["x"] = a.uint("x");
            o["level"] = a.uint("level");
            // Passed on undecoded, so null is a valid value here, although leaving the key out is
            // refused.
            o["envelope"] = json::Ordered(a.value("envelope"));
            return o;
          }};
}

// The smallest valid call: the four optional keys are left out, and x and level sit at their upper
// limits. Tests change a fresh copy, so a refusal can be traced to the one key they touched.
json::Value probe_args() {
  return json::parse(R"({"projectId":"p","folder":false,"expectedRevision":-3,"tags":["a"],"x":4294967295,
                         "level":255,"envelope":null,"onDelta":{"__halvestaChannel":7},"scores":[1,2],"request":{"kind":"k"}})");
}

class CommandTableTest : public ::testing::Test {
 protected:
  CommandHarness h;
  // Built from the harness declared above it. Members are initialised in declaration order and
  // destroyed in reverse, so the harness must stay first.
  CommandTable table{h.backend, h.app, h.runtime, {probe()}};
};

TEST_F(CommandTableTest, DecodesEveryArgumentType) {
  json::Value args = probe_args();
  // Keys that the command does not declare must not cause a refusal.
  args["unknownKey"] = "ignored";
  const CommandReply reply = h.call(table, "probe", args);
  ASSERT_TRUE(reply.ok) << CommandHarness::text(reply);
  EXPECT_EQ(CommandHarness::text(reply),
            R"({"projectId":"p","compact":null,"folder":false,"expectedRevision":-3,"minPpi":null,"offset":null,)"
            R"("displayName":null,"tags":["a"],"x":4294967295,"level":255,"envelope":null})");
  // The payload arrives as JSON text, hence the quotes around the fragment, and 7 is the channel
  // id taken from the onDelta argument.
  EXPECT_EQ(h.events.channels(),
            (std::vector<halvesta::testing::RecordingEvents::Delivery>{{"onDelta", "\"fragment\"", 7}}));

  // Optional keys: null is the same as missing; given values come through.
  args = probe_args();
  args["compact"] = true;
  args["minPpi"] = 300;
  // The largest unsigned 64-bit number. It would be changed by a trip through a signed integer or
  // a double, so it shows that the value stays unsigned all the way.
  args["offset"] = 18446744073709551615ull;
  args["displayName"] = "Ana";
  const std::string text = CommandHarness::text(h.call(table, "probe", args));
  EXPECT_NE(text.find(R"("compact":true)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("minPpi":300,"offset":18446744073709551615,"displayName":"Ana")"), std::string::npos) << text;
}

TEST_F(CommandTableTest, RejectsBadArgumentsBeforeTheHandlerRuns) {
  // One deviation from the valid arguments: the key is either removed or given another value.
  struct Case {
    const char* key;
    json::Value value;  // null member removed when `remove`
    bool remove;
    const char* rejection;
  };
  const std::string p = "invalid args `";
  // The cases pin down some fine distinctions. A missing key and a null one give different texts.
  // 2.0 is refused for i64 although it is whole. A number of the right type but out of range, such
  // as 256 for u8 or 4294967296 for u32, is an "invalid value" rather than an "invalid type".
  const Case cases[] = {
      {"projectId", {}, true, "command probe missing required key projectId"},
      {"projectId", nullptr, false,
       "invalid args `projectId` for command `probe`: invalid type: null, expected a string"},
      {"projectId", 5, false,
       "invalid args `projectId` for command `probe`: invalid type: integer `5`, expected a string"},
      {"compact", "yes", false,
       "invalid args `compact` for command `probe`: invalid type: string \"yes\", expected a boolean"},
      {"folder", {}, true, "command probe missing required key folder"},
      {"expectedRevision", 1.5, false,
       "invalid args `expectedRevision` for command `probe`: invalid type: floating point `1.5`, expected i64"},
      {"expectedRevision", 2.0, false,
       "invalid args `expectedRevision` for command `probe`: invalid type: floating point `2.0`, expected i64"},
      {"minPpi", "300", false, "invalid args `minPpi` for command `probe`: invalid type: string \"300\", expected i64"},
      {"offset", -1, false, "invalid args `offset` for command `probe`: invalid value: integer `-1`, expected u64"},
      {"displayName", false, false,
       "invalid args `displayName` for command `probe`: invalid type: boolean `false`, expected a string"},
      {"tags", json::parse(R"(["a",1])"), false,
       "invalid args `tags` for command `probe`: invalid type: integer `1`, expected a string"},
      {"x", 4294967296ll, false,
       "invalid args `x` for command `probe`: invalid value: integer `4294967296`, expected u32"},
      {"level", 256, false, "invalid args `level` for command `probe`: invalid value: integer `256`, expected u8"},
      {"envelope", {}, true, "command probe missing required key envelope"},
      {"onDelta", 7, false,
       "invalid args `onDelta` for command `probe`: invalid type: integer `7`, expected a channel"},
      {"onDelta", json::parse(R"({"__halvestaChannel":-1})"), false,
       "invalid args `onDelta` for command `probe`: invalid value: integer `-1`, expected u64"},
      {"scores", json::parse(R"([1,"x"])"), false,
       "invalid args `scores` for command `probe`: invalid type: string \"x\", expected i64"},
      {"request", json::parse(R"({"kind":3})"), false,
       "invalid args `request` for command `probe`: invalid type: integer `3`, expected a string"},
      {"request", json::parse("[]"), false,
       "invalid args `request` for command `probe`: invalid type: sequence, expected struct Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.value.dump());
    // Starts from valid arguments on each pass, so faults do not add up across cases.
    json::Value args = probe_args();
    if (c.remove)
      args.erase(c.key);
    else
      args[c.key] = c.value;
    const CommandReply reply = h.call(table, "probe", args);
    EXPECT_FALSE(reply.ok);
    // The rejection is a bare string, unlike a failure inside a handler, which is an object with a
    // code.
    EXPECT_EQ(reply.value, json::Ordered(c.rejection));
  }
  EXPECT_TRUE(h.events.channels().empty());  // no handler ran

  // Keys are taken in the handler's order: the first bad one is reported.
  json::Value args = probe_args();
  // Two faults at once: level is out of range and projectId is gone. projectId comes first in the
  // parameter list, so it is the one named.
  args["level"] = -1;
  args.erase("projectId");
  EXPECT_EQ(h.call(table, "probe", args).value, json::Ordered("command probe missing required key projectId"));
  // Arguments that are not a map fail as a whole, before a key is looked up, so the text names no
  // key.
  EXPECT_EQ(h.call(table, "probe", json::parse("[1]")).value,
            json::Ordered("invalid args for command `probe`: invalid type: sequence, expected a map"));
}

TEST_F(CommandTableTest, UnknownNamesAreRejectedAtOnce) {
  // Names are matched exactly: another case, a trailing space or an empty name finds nothing.
  for (const char* name : {"nope", "Probe", "probe ", ""}) {
    bool replied = false;
    // The callback refers to a local of this loop pass, which works because the reply must come
    // before dispatch returns. The check after the call does not wait for it.
    table.dispatch(name, json::Value::object(), [&](CommandReply r) {
      replied = true;
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.value, json::Ordered("Command " + std::string(name) + " not found"));
    });
    EXPECT_TRUE(replied) << name;
  }
}

TEST_F(CommandTableTest, MainCommandsRunInsideTheDispatchAndAsyncOnesOnTheRuntime) {
  // Holds the runtime command back until the test has seen dispatch return.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread::id async_thread;
  CommandTable t{h.backend,
                 h.app,
                 h.runtime,
                 {{"on_main",
                   ThreadKind::Main,
                   {},
                   [](Backend&, AppHandle&, const Args&) {
                     // A thread id has no JSON form, so its hash stands for it in the reply.
                     return json::Ordered(std::hash<std::thread::id>{}(std::this_thread::get_id()));
                   }},
                  {"on_runtime", ThreadKind::Async, {}, [&](Backend&, AppHandle&, const Args&) {
                     async_thread = std::this_thread::get_id();
                     released.wait();  // finishes only after the dispatch has returned
                     return json::Ordered(nullptr);
                   }}}};
  std::optional<CommandReply> main_reply;
  t.dispatch("on_main", nullptr, [&](CommandReply r) { main_reply = std::move(r); });
  // Checked without waiting: a Main command must have replied by the time dispatch returns, and
  // the id compared next must be that of the calling thread.
  ASSERT_TRUE(main_reply);
  EXPECT_EQ(main_reply->value, json::Ordered(std::hash<std::thread::id>{}(std::this_thread::get_id())));

  std::promise<CommandReply> async_reply;
  // Were this handler run inside dispatch, it would wait for a release that is set on the next
  // line, and the test would hang here.
  t.dispatch("on_runtime", nullptr, [&](CommandReply r) { async_reply.set_value(std::move(r)); });
  release.set_value();
  auto f = async_reply.get_future();
  // The time limit turns a lost reply into a test failure instead of an endless wait.
  ASSERT_EQ(f.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  EXPECT_TRUE(f.get().ok);
  // The worker stored its id before it replied, and receiving the reply through the future orders
  // that write before this read.
  EXPECT_NE(async_thread, std::this_thread::get_id());
}

TEST_F(CommandTableTest, FailureForms) {
  // Turns a function that throws into a handler. The function is copied into the handler because
  // the table runs it later, and the return type is spelled out because nullptr alone would not
  // give a JSON value.
  const auto failing = [](std::function<void()> f) {
    return [f](Backend&, AppHandle&, const Args&) -> json::Ordered {
      f();
      return nullptr;
    };
  };
  // One command for each way to fail: a plain application error, one with extra fields, a
  // rejection with a value of its own, and an ordinary exception. They are spread over both thread
  // kinds.
  CommandTable t{
      h.backend,
      h.app,
      h.runtime,
      {{"plain", ThreadKind::Async, {}, failing([] { throw AppError("NOT_FOUND", "项目不存在"); })},
       {"conflict", ThreadKind::Async, {}, failing([] {
          // Both additions must show up in the reply as currentRevision and details. The plain
          // error above has neither, and its reply leaves the keys out instead of writing null.
          throw AppError("REVISION_CONFLICT", "已更新").with_current_revision(4).with_details({{"k", 1}});
        })},
       {"text", ThreadKind::Main, {}, failing([] { throw Rejection(json::Ordered("暂时无法更新应用菜单。")); })},
       {"crash", ThreadKind::Async, {}, failing([] { throw std::runtime_error("boom"); })}}};
  EXPECT_EQ(CommandHarness::text(h.call(t, "plain", {})),
            R"({"code":"NOT_FOUND","message":"项目不存在","retriable":false})");
  EXPECT_EQ(
      CommandHarness::text(h.call(t, "conflict", {})),
      R"({"code":"REVISION_CONFLICT","currentRevision":4,"details":{"k":1},"message":"已更新","retriable":true})");
  const CommandReply text = h.call(t, "text", {});
  // This command runs on the calling thread, so its exception must be turned into a reply there
  // too and not escape from dispatch.
  EXPECT_FALSE(text.ok);
  // A rejection hands over its value unchanged: the reply is the string itself, with no code or
  // retriable flag around it.
  EXPECT_EQ(text.value, json::Ordered("暂时无法更新应用菜单。"));
  // An exception of another type is reported under the code INTERNAL, with its what() text as the
  // message.
  EXPECT_EQ(CommandHarness::text(h.call(t, "crash", {})), R"({"code":"INTERNAL","message":"boom","retriable":false})");
}

// Mistakes in a command's declaration must surface when the table is built, not at the first call.
// The extra parentheses around each table keep the commas in its braces from splitting the macro's
// arguments.
TEST_F(CommandTableTest, EntriesAreCheckedWhenTheTableIsBuilt) {
  const auto none = [](Backend&, AppHandle&, const Args&) { return json::Ordered(nullptr); };
  // A record key has no built-in decoding, so it needs a check or a reader.
  EXPECT_THROW((CommandTable{h.backend, h.app, h.runtime, {{"x", ThreadKind::Async, {{"request"}}, none}}}),
               std::logic_error);
  EXPECT_THROW((CommandTable{h.backend, h.app, h.runtime, {{"x", ThreadKind::Async, {{"noSuchKey"}}, none}}}),
               std::logic_error);
  const auto text = [](Backend&, AppHandle&, const Args&) { return std::string("[]"); };
  // A command has one handler, either for a JSON value or for ready text. Giving both is refused
  // here, and giving neither is refused next.
  EXPECT_THROW((CommandTable{h.backend, h.app, h.runtime, {{"x", ThreadKind::Async, {}, none, text}}}),
               std::logic_error);
  EXPECT_THROW((CommandTable{h.backend, h.app, h.runtime, {{"x", ThreadKind::Async, {}, nullptr}}}),
               std::logic_error);
  // The last field marks a command as blocking, which cannot go together with running on the
  // calling thread.
  EXPECT_THROW((CommandTable{h.backend, h.app, h.runtime, {{"x", ThreadKind::Main, {}, none, nullptr, true}}}),
               std::logic_error);
  Command main_edit{"x", ThreadKind::Main, {}, none};
  // Edits may be parked until the damage check is over, so they cannot be Main commands, whose
  // reply is due before dispatch returns.
  main_edit.edits = true;
  EXPECT_THROW((CommandTable{h.backend, h.app, h.runtime, {main_edit}}), std::logic_error);
}

// A record parameter with a reader is read once, before the handler, which takes what was read;
// a record that does not read is refused with the same text as a checked one.
TEST_F(CommandTableTest, ReadRecordsReachTheHandlerAsRead) {
  // Atomic because the commands run on the runtime's threads while the test reads the counts on
  // its own.
  std::atomic<int> reads = 0, handled = 0;
  const RecordRead read = [&reads](const json::Value& v) {
    // Counted before anything can throw, so refused records are counted as well.
    ++reads;
    json::expect_object(v, "struct Request");
    return std::any(json::get_string(json::required_member(v, "kind")));
  };
  CommandTable t{h.backend, h.app, h.runtime,
                 {{"reader", ThreadKind::Async, {{"projectId"}, {"request", nullptr, read}},
                   [&handled](Backend&, AppHandle&, const Args& a) {
                     ++handled;
                     // The type asked for must be the one the reader put into the std::any, here
                     // std::string.
                     return json::Ordered(a.text("projectId") + "/" + a.record<std::string>("request"));
                   }}}};
  const CommandReply reply = h.call(t, "reader", json::parse(R"({"projectId":"p","request":{"kind":"k"}})"));
  ASSERT_TRUE(reply.ok) << CommandHarness::text(reply);
  EXPECT_EQ(reply.value, json::Ordered("p/k"));
  EXPECT_EQ(reads, 1);

  struct Case {
    const char* args;
    const char* rejection;
  };
  // The first two cases fail inside the reader. The last two fail on a missing key, one for the
  // record and one for the key before it, and do not reach the reader.
  const Case cases[] = {
      {R"({"projectId":"p","request":{"kind":3}})",
       "invalid args `request` for command `reader`: invalid type: integer `3`, expected a string"},
      {R"({"projectId":"p","request":[]})",
       "invalid args `request` for command `reader`: invalid type: sequence, expected struct Request"},
      {R"({"projectId":"p"})", "command reader missing required key request"},
      {R"({"request":{"kind":"k"}})", "command reader missing required key projectId"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const CommandReply refused = h.call(t, "reader", json::parse(c.args));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, json::Ordered(c.rejection));
  }
  // Only the valid call above got as far as the handler.
  EXPECT_EQ(handled, 1);
  // One read for the valid call and one each for kind 3 and the empty list make three.
  EXPECT_EQ(reads, 3);  // the missing project id stops before the request is read

  // A record key takes exactly one of a check and a reader; other keys take no reader.
  const auto none = [](Backend&, AppHandle&, const Args&) { return json::Ordered(nullptr); };
  const RecordCheck check = [](const json::Value&) {};
  // The first parameter has both a check and a reader; the second puts a reader on a key that the
  // table decodes itself.
  for (const Param& p : {Param{"request", check, read}, Param{"projectId", nullptr, read}})
    EXPECT_THROW((CommandTable{h.backend, h.app, h.runtime, {{"x", ThreadKind::Async, {p}, none}}}), std::logic_error);
}

TEST_F(CommandTableTest, TextRepliesAndBlockingCommandsThatLeaveTheAsyncWorkersFree) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Key b stands before a on purpose: the text must reach the caller as it is, without being
  // parsed and written again.
  const auto text = [](Backend&, AppHandle&, const Args&) { return std::string(R"([{"b":1,"a":2}])"); };
  CommandTable t{h.backend,
                 h.app,
                 h.runtime,
                 {{"slow", ThreadKind::Async, {},
                   [released](Backend&, AppHandle&, const Args&) {
                     released.wait();
                     return json::Ordered(1);
                   },
                   nullptr, true},
                  {"listed", ThreadKind::Async, {}, nullptr, text}}};
  // More blocking calls than there are async workers: none of them holds one.
  std::vector<std::future<CommandReply>> slow;
  // With 4 workers this starts 6 calls, so if they ran on the workers, none would be left for the
  // command sent next.
  for (std::size_t i = 0; i < h.runtime.size() + 2; ++i) {
    // A promise can only be moved, while a callback kept in a std::function must be copyable, so
    // the promise is shared. It also has to outlive this loop pass.
    auto done = std::make_shared<std::promise<CommandReply>>();
    slow.push_back(done->get_future());
    t.dispatch("slow", nullptr, [done](CommandReply r) { done->set_value(std::move(r)); });
  }
  // The slow commands are still held back here, so this call can finish only if they occupy no
  // worker.
  const CommandReply listed = h.call(t, "listed", {});
  EXPECT_TRUE(listed.ok);
  EXPECT_EQ(CommandHarness::text(listed), R"([{"b":1,"a":2}])");
  // Must come after the listed call; releasing earlier would let the test pass even if the slow
  // commands took up the workers.
  release.set_value();
  for (auto& f : slow) {
    ASSERT_EQ(f.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    EXPECT_EQ(CommandHarness::text(f.get()), "1");
  }
  // The table keeps track of its blocking calls separately from the runtime, and that count must
  // return to idle once they are released.
  EXPECT_TRUE(t.wait_blocking_idle(std::chrono::minutes(1)));
}

// Edits sent while the start's damage check runs are parked until its verdict once their arguments
// are read, holding no worker: with more of them waiting than there are workers, a read sent after
// them is answered before the verdict. Once it is in, each edit runs and commits, or meets the damage.
TEST(CommandTableEdits, EditsWaitingForTheDamageCheckHoldNoWorker) {
  const AppError damage = AppError::database("数据库文件已损坏，未打开：page 9 is never used");
  // The same sequence is played for both verdicts, with a new harness each time, so that rows and
  // the verdict do not carry over.
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "sound");
    CommandHarness h;
    // Done before the damage check is announced and directly on the store, so it is not subject to
    // the waiting under test. The temporary lease ends with the statement.
    h.backend.store.lease().exec("CREATE TABLE rated(level)");
    Command rate{"rate", ThreadKind::Async, {{"level"}}, [](Backend& b, AppHandle&, const Args& a) {
                   store::Lease db = b.store.lease();
                   db.exec("INSERT INTO rated VALUES(" + std::to_string(a.uint("level")) + ")");
                   return json::Ordered(true);
                 }};
    // This mark is what makes the command wait for the verdict. The count command below lacks it
    // and may run meanwhile.
    rate.edits = true;
    const Command count{"count", ThreadKind::Async, {}, [](Backend& b, AppHandle&, const Args&) {
                          store::Lease db = b.store.lease();
                          store::Statement st = db.prepare("SELECT COUNT(*) FROM rated");
                          st.step();
                          return json::Ordered(st.int64_at(0));
                        }};
    CommandTable t{h.backend, h.app, h.runtime, {rate, count}};
    // From here until damage_checked is called, the store counts as not yet judged, and edits sent
    // in between are parked.
    h.backend.store.await_damage_check();
    // With 4 workers this gives 9 edits, more than enough to take up the whole runtime if a parked
    // edit held its worker.
    const std::size_t edits = h.runtime.size() * 2 + 1;
    std::vector<std::future<CommandReply>> rated;
    for (std::size_t i = 0; i < edits; ++i) {
      auto done = std::make_shared<std::promise<CommandReply>>();
      rated.push_back(done->get_future());
      // The level runs through 1 to 5 and starts over, which keeps it within the u8 range however
      // many edits are sent.
      t.dispatch("rate", json::parse(R"({"level":)" + std::to_string(1 + i % 5) + "}"),
                 [done](CommandReply r) { done->set_value(std::move(r)); });
    }
    // An edit whose arguments do not read is refused at once, without waiting.
    const CommandReply refused = h.call(t, "rate", json::parse(R"({"level":"high"})"));
    EXPECT_FALSE(refused.ok);
    // Shows two things: the read gets a worker although the edits are waiting, and the count of 0
    // means that none of them has written a row yet.
    const CommandReply read = h.call(t, "count", {});
    EXPECT_TRUE(read.ok);
    EXPECT_EQ(CommandHarness::text(read), "0");
    // A wait of zero is a poll: timeout means that the edit has not been answered.
    for (auto& f : rated) EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_FALSE(h.runtime.wait_idle(std::chrono::milliseconds(0)));  // the parked edits are still to run
    // Gives the verdict, an error for a damaged file or nothing for a sound one, and lets the
    // parked edits go on.
    h.backend.store.damage_checked(damaged ? std::optional<AppError>(damage) : std::nullopt);
    for (auto& f : rated) {
      ASSERT_EQ(f.wait_for(std::chrono::minutes(1)), std::future_status::ready);
      const CommandReply reply = f.get();
      EXPECT_EQ(reply.ok, !damaged) << CommandHarness::text(reply);
      if (damaged) {
        // The edits fail with the very error given as the verdict, not with one of their own from
        // the database.
        EXPECT_EQ(CommandHarness::text(reply), json::write(json::Ordered(damage.to_json())));
      }
    }
    EXPECT_TRUE(h.runtime.wait_idle(std::chrono::minutes(1)));
    if (!damaged) {
      // One row for each edit: none was lost while parked, and none ran twice.
      EXPECT_EQ(CommandHarness::text(h.call(t, "count", {})), std::to_string(edits));
    }
  }
}

TEST(ApplicationCommands, HoldTheCommandsBuiltSoFar) {
  std::vector<std::string> names;
  for (const Command& c : application_commands()) {
    names.push_back(c.name);
    // These three must run on the calling thread; the other commands belong on the runtime.
    const bool main = c.name == "set_native_menu_locale" || c.name == "store_api_key" || c.name == "delete_api_key";
    EXPECT_EQ(c.kind, main ? ThreadKind::Main : ThreadKind::Async) << c.name;
    // Which of them are marked as edits is what they do while the damage check runs
    // (edit_marks_test.cpp).
  }
  // Compares the whole list in order, so adding, removing, renaming or moving a command needs the
  // same change here.
  EXPECT_EQ(names, (std::vector<std::string>{"get_project", "get_project_window", "list_projects", "set_project_tags", "delete_project",
                                             "get_diagnostics", "open_product_link", "set_native_menu_locale",
                                             "execute_gui_command", "execute_v2_command", "choose_import",
                                             "import_photos", "retry_import", "cancel_import", "get_import_job",
                                             "apply_photo_change", "relink_photo", "sidecar_proposals",
                                             "apply_sidecar_judgement", "backfill_sidecar_judgements",
                                             "import_editor_results", "list_editor_versions", "get_original_photo",
                                             "get_color_managed_preview", "get_display_managed_inspection",
                                             "inspect_photo_preview", "audit_photo_previews", "repair_photo_previews",
                                             "repair_all_broken_previews", "audit_observation_pixel_versions",
                                             "backfill_observation_pixel_versions", "export_project", "cancel_export", "estimate_export",
                                             "canvas_list_boards", "canvas_get_nodes", "canvas_get_annotations",
                                             "canvas_get_photo_sources", "canvas_photo_tile", "canvas_snapshot",
                                             "canvas_execute", "canvas_comparison", "canvas_simulate_merge",
                                             "canvas_editorial_history", "canvas_simulate_revert",
                                             "canvas_editorial_discussion",
                                             "canvas_editorial_revision_context",
                                             "pub_execute", "pub_create", "pub_generate", "pub_list", "pub_pages",
                                             "pub_layout", "pub_versions", "pub_version", "pub_export", "pub_preflight",
                                             "cloud_login_open", "cloud_login_cancel", "cloud_login_status",
                                             "cloud_login_profile", "cloud_login_logout", "share_project",
                                             "get_sharing_status", "open_shared_review", "cloud_author_memories",
                                             "billing_catalog", "billing_overview", "cloud_stats_overview",
                                             "billing_checkout", "billing_manage", "billing_cancel_checkout",
                                             "store_api_key", "delete_api_key", "get_ai_config",
                                             "set_privacy_consent", "get_ai_quality_first",
                                             "set_ai_quality_first", "import_quality_score", "agent_request", "retry_agent_task", "estimate_agent_task", "get_agent_projection", "recheck_draft_evidence",
                                             "recheck_project_draft_evidence", "agent_chat", "agent_chat_stream",
                                             "agent_chat_job", "get_memory_projection", "execute_memory_command",
                                             "correct_hypothesis", "set_hypothesis_enabled",
                                             "query_vision_result", "pub_review", "pub_review_write", "get_proposals",
                                             "selection_revision_context"}));
}

// A clock that stands still at a chosen time, given in nanoseconds since the epoch.
class FixedClock : public base::Clock {
 public:
  explicit FixedClock(std::int64_t ns) : at_(std::chrono::nanoseconds(ns)) {}
  base::SysTime now() const override { return at_; }

 private:
  base::SysTime at_;
};

TEST(NowMs, WholeMillisecondsSinceTheEpoch) {
  // Parts of a millisecond are cut off, not rounded: 1'999'999'999 ns gives 1999, not 2000. A time
  // before the epoch gives 0 instead of a negative number.
  for (auto [ns, ms] : {std::pair<std::int64_t, std::int64_t>{1'999'999'999, 1999},
                        {1'700'000'000'123'456'789, 1'700'000'000'123},
                        {0, 0},
                        {-5'000'000'000, 0}}) {
    FixedClock clock(ns);
    // The current clock is global and is set by pointer to a local object, so it has to be reset
    // before this pass ends.
    base::set_current_clock(&clock);
    // EXPECT rather than ASSERT matters here: ASSERT would return on a mismatch and skip the
    // reset, leaving the global pointing at a destroyed clock.
    EXPECT_EQ(now_ms(), ms) << ns;
    base::set_current_clock(nullptr);
  }
}

}  // namespace

}  // namespace commands_test

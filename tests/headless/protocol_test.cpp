// The harness's line protocol: reading input lines and the lines it writes for replies, events,
// channel messages, dialogs and opened URLs.
#include "protocol.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <set>

#include "server.h"
#include "pipeline/events.h"

namespace protocol_test {

using namespace halvesta;
using namespace halvesta::headless;

namespace {

// Each line is read into a variant, and std::get_if gives null for the wrong alternative. The
// ASSERT on that pointer has to come before any use of it, since it ends the test instead of
// dereferencing null.
TEST(HarnessInput, ReadsEachKindOfLine) {
  {
    auto line = read_line(R"({"id":3,"cmd":"get_project","args":{"projectId":"p"}})");
    auto* call = std::get_if<Call>(&line);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->id, json::Ordered(3));
    EXPECT_EQ(call->cmd, "get_project");
    EXPECT_EQ(call->args, json::parse(R"({"projectId":"p"})"));
  }
  {
    auto line = read_line(R"({"cmd":"list_projects","id":"a"})");  // args may be left out
    ASSERT_TRUE(std::get_if<Call>(&line));
    // A missing "args" is read as an empty object rather than null, so the call always has an
    // object to look arguments up in. The keys also come in the other order here, "cmd" before
    // "id".
    EXPECT_EQ(std::get<Call>(line).args, json::Value::object());
  }
  {
    auto picked = read_line(R"({"dialog":["/a.jpg","/b.jpg"]})");
    ASSERT_TRUE(std::get_if<DialogLine>(&picked));
    EXPECT_EQ(std::get<DialogLine>(picked).answer,
              platform::DialogAnswer(std::vector<std::string>{"/a.jpg", "/b.jpg"}));
    auto cancel = read_line(R"({"dialog":null})");
    ASSERT_TRUE(std::get_if<DialogLine>(&cancel));
    // A null dialog is still a valid DialogLine, but its answer is empty. That is how a cancelled
    // dialog stays distinct from a picked list of paths.
    EXPECT_FALSE(std::get<DialogLine>(cancel).answer);
  }
  struct Bad {
    const char* text;
    // Whether the id could be recovered from the bad line. With {"id":1,"cmd":5} it is kept, so
    // the error can be tied to that call; with a repeated "id" the whole line counts as unreadable
    // and none is reported.
    bool has_id;
    const char* error;
  };
  for (const Bad& b : {Bad{"{", false, "unreadable line: "}, Bad{"[1]", false, "a line must be a JSON object"},
                       Bad{R"({"dialog":[1]})", false, "\"dialog\" must be an array of paths or null"},
                       Bad{R"({"cmd":"x"})", false, "a command line needs an \"id\""},
                       Bad{R"({"id":1,"cmd":5})", true, "a command line needs a \"cmd\" string"},
                       Bad{R"({"id":1,"id":2,"cmd":"x"})", false, "unreadable line: "}}) {
    SCOPED_TRACE(b.text);
    auto line = read_line(b.text);
    auto* bad = std::get_if<BadLine>(&line);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->id.has_value(), b.has_id);
    // Only the start is compared, so whatever detail follows "unreadable line: " is not pinned
    // down.
    EXPECT_TRUE(bad->text.starts_with(b.error)) << bad->text;
  }
}

// Reads back all that was written to f, one entry per line without its newline. The rewind is also
// what lets a stream last used for writing be read. A line of 4095 characters or more would come
// back split over several entries, so expected lines must stay shorter.
std::vector<std::string> lines_of(std::FILE* f) {
  std::rewind(f);
  std::vector<std::string> out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, f)) {
    std::string l(buf);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    out.push_back(l);
  }
  return out;
}

TEST(HarnessOutput, LinesForRepliesEventsChannelsDialogsAndUrls) {
  std::FILE* f = std::tmpfile();
  ASSERT_TRUE(f);
  LineWriter out(f);
  std::vector<std::string> streamed;
  out.set_listener([&](const std::string& line) { streamed.push_back(line); });
  LineEvents events(out);
  LineBrowser browser(out);

  // The value has "b" before "a", and the expected line keeps that order: an Ordered reply is not
  // sorted by key.
  out.reply(json::Ordered(1), {true, json::Ordered::parse(R"({"b":1,"a":2})")});
  out.reply(json::Ordered("x"), {false, json::Ordered("Command y not found")});
  // A reply written as text by its command goes out as it is.
  out.reply(json::Ordered(2), {true, nullptr, std::string(R"([{"z":1,"a":null}])")});
  // One in pieces around a text the store keeps goes out as one line.
  base::TextRope pieces(std::string("[1,"));
  // The three pieces "[1,", {"k":"kept"} and "]" join into [1,{"k":"kept"}], with no newline or
  // separator between them.
  pieces.append(std::make_shared<const std::string>(R"({"k":"kept"})"));
  pieces.append(std::string("]"));
  out.reply(json::Ordered(3), {true, nullptr, std::move(pieces)});
  pipeline::events::project_changed(events, "p", 2, "c1");
  pipeline::events::cloud_login_updated(events);
  store::ImportJob job;
  job.jobId = "j";
  job.projectId = "p";
  job.status = "completed";
  // This one call accounts for two expected lines: import_progress with the job's counts, then
  // photos:imported, for a job whose status is "completed".
  pipeline::events::import_job_progress(events, job);
  events.channel("onDelta", 4, json::Value("片段"));
  platform::DialogRequest dialog;
  dialog.kind = platform::DialogKind::Folder;
  dialog.title = "选择文件夹";
  out.notice(dialog_opened_line(dialog));
  EXPECT_TRUE(browser.open("https://example.org/help"));
  out.error("unreadable line: x");

  const std::vector<std::string> expected = {
      R"({"id":1,"resolve":{"b":1,"a":2}})",
      R"({"id":"x","reject":"Command y not found"})",
      R"({"id":2,"resolve":[{"z":1,"a":null}]})",
      R"({"id":3,"resolve":[1,{"k":"kept"}]})",
      R"({"event":"project:changed","payload":{"projectId":"p","requestId":"c1","revision":2}})",
      R"({"event":"cloud-login-updated","payload":null})",
      R"({"event":"import_progress","payload":{"jobId":"j","projectId":"p","status":"completed","completed":0,)"
      R"("total":0,"imported":0,"skipped":0,"changes":[],"failures":[]}})",
      R"({"event":"photos:imported","payload":{"jobId":"j","projectId":"p"}})",
      R"({"channel":"onDelta","id":4,"message":"片段"})",
      R"({"dialogOpened":{"kind":"folder","title":"选择文件夹","filters":[],"defaultName":null}})",
      R"({"openedUrl":"https://example.org/help"})",
      R"({"error":"unreadable line: x"})",
  };
  EXPECT_EQ(lines_of(f), expected);
  // The event stream carries the notices, a channel message addressed by the page's channel id.
  std::vector<std::string> notices(expected.begin() + 4, expected.end() - 1);
  // The slice drops the four replies at the front and the error at the end, leaving seven notices.
  // Index 4 is then the channel message, expected entry 8, whose form differs between the two
  // outputs: the file has the name "onDelta" and an id, the listener just the number 4.
  notices[4] = R"({"channel":4,"message":"片段"})";
  EXPECT_EQ(streamed, notices);
  std::fclose(f);
}

TEST(EventHub, EachClientSeesWhatWasPublishedAfterItConnected) {
  EventHub hub;
  hub.publish("before");
  // Reading starts from this point, so "before" must never be returned. The same variable goes
  // into each take, which yields "one" and then "two" in the order published.
  std::uint64_t next = hub.start();
  hub.publish("one");
  hub.publish("two");
  EXPECT_EQ(hub.take(next, std::chrono::seconds(10)), "one");
  EXPECT_EQ(hub.take(next, std::chrono::seconds(10)), "two");
  EXPECT_EQ(hub.take(next, std::chrono::milliseconds(1)), std::nullopt);
  hub.close();
  EXPECT_TRUE(hub.closed());
  // An empty result comes both from a wait that ran out, as above, and from a closed hub; closed()
  // is what tells a reader which of the two it met.
  EXPECT_EQ(hub.take(next, std::chrono::seconds(10)), std::nullopt);
}

}  // namespace

// Each start's host: a loopback address drawn at random, never the machine's usual one (whose
// origin anyone at the port could have reached before), nor a network's or broadcast's last number.
TEST(LoopbackHost, IsARandomLoopbackAddressNever127_0_0_1) {
  std::set<std::string> drawn;
  for (int i = 0; i < 2000; ++i) {
    const std::string host = halvesta::headless::new_loopback_host();
    in_addr addr{};
    ASSERT_EQ(::inet_pton(AF_INET, host.c_str(), &addr), 1) << host;
    const std::uint32_t value = ntohl(addr.s_addr);
    EXPECT_EQ(value >> 24, 127u) << host;
    EXPECT_NE(value, std::uint32_t{INADDR_LOOPBACK}) << host;
    EXPECT_NE(value & 0xff, 0u) << host;
    EXPECT_NE(value & 0xff, 255u) << host;
    drawn.insert(host);
  }
  // With 2000 even draws from about 16 million, roughly 0.1 repeats are expected, so the bound of
  // 1900 leaves wide room for chance yet still fails for a generator with few distinct results.
  EXPECT_GT(drawn.size(), 1900u);  // 16 million to draw from
}

}  // namespace protocol_test

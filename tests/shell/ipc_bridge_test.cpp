/*
 * Feeds JSON messages to the IPC bridge as a page would and checks the reply. A message passes the
 * check of the page's address, then the parsing, and is then routed by its name: plugin commands
 * go through the window permissions to the framework commands, the others to the command table.
 * Fakes record what reaches the host, the event sink and the table, so a refusal is shown by an
 * error together with empty records. Replies arrive within the call, because the fakes answer at
 * once.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "shell/ipc_bridge.h"

namespace halvesta::shell {
namespace {

// A page the bridge accepts, used wherever a test is not about the address.
constexpr const char* kPage = "halvesta-app://localhost/index.html";

struct FakeHost : platform::AppHost {
  std::vector<std::string> calls;
  void show_application() override {}
  bool has_window(std::string_view) override { return true; }
  void unminimize_window(std::string_view) override {}
  void show_window(std::string_view) override {}
  void focus_window(std::string_view) override {}
  void exit(int code) override { calls.push_back("exit " + std::to_string(code)); }
  void restart() override { calls.push_back("restart"); }
  // Recorded before the answer or the exception, so a command that fails here would still appear
  // in calls. Only title has an answer.
  json::Value window_command(std::string_view command, const json::Value&) override {
    calls.push_back(std::string(command));
    if (command == "title") return "Halvesta";
    throw std::runtime_error("Command " + std::string(command) + " is not available in this build");
  }
};

// Keeps emitted events for the tests; channel messages are dropped.
struct FakeEvents : platform::EventSink {
  std::vector<std::pair<std::string, json::Value>> emitted;
  void emit(std::string_view event, const json::Value& payload) override { emitted.emplace_back(event, payload); }
  void channel(std::string_view, std::uint64_t, const json::Value&) override {}
};

struct Fixture {
  FakeHost host;
  FakeEvents events;
  // The last argument runs each task at once on the calling thread, so no reply is left waiting
  // for a loop. framework comes before bridge because bridge is built with it.
  FrameworkCommands framework{host, events, platform::UpdaterOptions{}, [](std::function<void()> f) { f(); }};
  std::vector<std::pair<std::string, json::Value>> dispatched;
  IpcBridge bridge{"main",
                   [this](const std::string& name, const json::Value& args, CommandReplyFn reply) {
                     dispatched.emplace_back(name, args);
                     // The table answers any name with an empty array; the tests look at what was
                     // dispatched.
                     reply({true, json::Value::array()});
                   },
                   framework};

  // Sends one message and checks that exactly one reply comes back before handle returns, since
  // the callback writes to a local variable.
  CommandReply call(std::string_view message, std::string_view page = kPage) {
    std::optional<CommandReply> got;
    bridge.handle(page, message, [&got](CommandReply r) {
      EXPECT_FALSE(got) << "replied twice";
      got = std::move(r);
    });
    EXPECT_TRUE(got) << "no reply";
    // The fallback lets the test go on after a missing reply without reading an empty optional.
    return got.value_or(CommandReply{false, "none"});
  }
};

TEST(IpcBridge, OnlyTheApplicationsOwnPagesAreAnswered) {
  // These include another host under the right scheme and a host that merely begins with
  // localhost, so comparing the start of the address would not be enough.
  for (const char* page : {"https://corvalen.app/", "halvesta-app://evil/index.html", "about:blank", "",
                           "halvesta-app://localhost.evil.example/index.html", "asset://localhost/index.html"}) {
    Fixture f;
    CommandReply r = f.call(R"({"cmd":"list_projects","args":{}})", page);
    EXPECT_FALSE(r.ok) << page;
    EXPECT_EQ(r.value, "IPC is answered only for the application's own pages");
    // The version query is granted to the application's page, so its refusal here comes from the
    // address.
    r = f.call(R"({"cmd":"plugin:app|version"})", page);
    EXPECT_FALSE(r.ok) << page;
    EXPECT_TRUE(f.dispatched.empty());
  }
  // The fragment with the page's route does not affect the check.
  EXPECT_TRUE(is_app_page("halvesta-app://localhost/index.html#/projects"));
}

TEST(IpcBridge, ApplicationCommandsGoToTheCommandTable) {
  Fixture f;
  CommandReply r = f.call(R"({"cmd":"list_projects","args":{"compact":true}})");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, json::Value::array());
  f.call(R"({"cmd":"get_diagnostics"})");
  f.call(R"({"cmd":"get_diagnostics","args":null})");
  ASSERT_EQ(f.dispatched.size(), 3u);
  EXPECT_EQ(f.dispatched[0].first, "list_projects");
  EXPECT_EQ(f.dispatched[0].second, json::Value({{"compact", true}}));
  // Missing arguments and null arguments both reach the table as an empty object, so commands need
  // not tell them apart.
  EXPECT_EQ(f.dispatched[1].second, json::Value::object());
  EXPECT_EQ(f.dispatched[2].second, json::Value::object());
}

// The page receives each reply as one string: a streamed one (a whole view's history) is held
// whole within its bound, or refused past it with the error that names the compact form.
TEST(IpcBridge, StreamedRepliesAreHeldWholeOrRefused) {
  FakeHost host;
  FakeEvents events;
  FrameworkCommands framework{host, events, platform::UpdaterOptions{}, [](std::function<void()> f) { f(); }};
  // Captured by reference, so each pass of the loop below hands its own size to append_streamed.
  std::size_t estimate = 0;
  IpcBridge bridge{"main",
                   [&](const std::string&, const json::Value&, CommandReplyFn reply) {
                     base::TextRope text(std::string("{\"events\":"));
                     // The streamed part always writes the five characters [1,2]; only the
                     // estimate differs.
                     text.append_streamed([](const base::TextRope::Sink& sink) { sink("[1,"), sink("2]"); }, estimate);
                     text.append(std::string("}"));
                     reply({true, nullptr, std::move(text)});
                   },
                   framework};
  // 256 << 20 is 268,435,456, and one more is refused. The text itself has 16 characters in both
  // passes, so the refusal rests on the estimate and not on what is written.
  for (const std::size_t size : {std::size_t{10}, (std::size_t{256} << 20) + 1}) {
    estimate = size;
    std::optional<CommandReply> got;
    bridge.handle(kPage, R"({"cmd":"get_project","args":{"projectId":"p"}})", [&](CommandReply r) { got = std::move(r); });
    ASSERT_TRUE(got);
    // Neither reply is still streamed when it reaches the page, the refusal included.
    EXPECT_FALSE(got->text.streamed());
    if (size == 10) {
      EXPECT_TRUE(got->ok);
      EXPECT_EQ(got->json_text(), R"({"events":[1,2]})");
    } else {
      EXPECT_FALSE(got->ok);
      EXPECT_EQ(json::parse(got->json_text())["code"], "REPLY_TOO_LARGE");
    }
  }
}

TEST(IpcBridge, MalformedMessagesAreRefused) {
  // In order: no text, an array, a command that is not a string, no command, arguments that are
  // not an object, a repeated key, and text after the object. The repeated key is refused so that
  // the two values cannot be read differently in different places.
  for (const char* message : {"", "[]", "{\"cmd\":1}", "{\"args\":{}}", "{\"cmd\":\"x\",\"args\":[]}",
                              "{\"cmd\":\"x\",\"cmd\":\"y\"}", "{\"cmd\":\"x\"} trailing"}) {
    Fixture f;
    CommandReply r = f.call(message);
    EXPECT_FALSE(r.ok) << message;
    ASSERT_TRUE(r.value.is_string());
    // rfind with position 0 tests the start of the text, as the details after it vary.
    EXPECT_EQ(r.value.get<std::string>().rfind("invalid IPC message", 0), 0u) << r.value;
    EXPECT_TRUE(f.dispatched.empty());
  }
}

TEST(IpcBridge, FrameworkCommandsPassTheWindowPermissionsFirst) {
  Fixture f;
  // plugin:app|exit is refused here while plugin:process|exit is granted below: permission goes by
  // the whole key, not by the last word. A key without a command part gets the same refusal.
  for (const char* key : {"plugin:window|set_title", "plugin:dialog|open", "plugin:deep-link|get_current",
                          "plugin:app|exit", "plugin:webview|create_webview_window", "plugin:nothing"}) {
    CommandReply r = f.call(json::Value{{"cmd", key}, {"args", {{"title", "x"}}}}.dump());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, std::string("Command ") + key + " not allowed by ACL");
  }
  EXPECT_TRUE(f.host.calls.empty());
  EXPECT_TRUE(f.dispatched.empty());
}

TEST(IpcBridge, GrantedFrameworkCommands) {
  Fixture f;
  EXPECT_EQ(f.call(R"({"cmd":"plugin:app|version"})").value, "1.5.5");
  EXPECT_EQ(f.call(R"({"cmd":"plugin:app|name"})").value, "Halvesta");
  EXPECT_EQ(f.call(R"({"cmd":"plugin:app|identifier"})").value, "app.corvalen.halvesta.studio");
  EXPECT_EQ(f.call(R"({"cmd":"plugin:window|title"})").value, "Halvesta");

  // The same event is listened to twice and each call gets its own id, so one listener can be
  // removed without the other.
  CommandReply a = f.call(R"({"cmd":"plugin:event|listen","args":{"event":"project:changed"}})");
  CommandReply b = f.call(R"({"cmd":"plugin:event|listen","args":{"event":"project:changed"}})");
  ASSERT_TRUE(a.ok && b.ok);
  EXPECT_NE(a.value, b.value);
  EXPECT_TRUE(f.call(R"({"cmd":"plugin:event|unlisten","args":{"event":"project:changed","eventId":1}})").ok);
  EXPECT_TRUE(f.call(R"({"cmd":"plugin:event|emit","args":{"event":"x:y","payload":{"n":1}}})").ok);
  ASSERT_EQ(f.events.emitted.size(), 1u);
  EXPECT_EQ(f.events.emitted[0].first, "x:y");
  EXPECT_EQ(f.events.emitted[0].second, json::Value({{"n", 1}}));
  // An emit without an event name is an error; the count above was taken before it.
  EXPECT_FALSE(f.call(R"({"cmd":"plugin:event|emit","args":{}})").ok);

  // The permissions let this one through, so it gets the text for an unavailable command and not
  // the ACL refusal.
  CommandReply menu = f.call(R"({"cmd":"plugin:menu|new"})");
  EXPECT_FALSE(menu.ok);
  EXPECT_EQ(menu.value, "Command plugin:menu|new is not available in this build");

  EXPECT_TRUE(f.call(R"({"cmd":"plugin:process|exit","args":{"code":3}})").ok);
  EXPECT_TRUE(f.call(R"({"cmd":"plugin:process|restart"})").ok);
  // Version, name, identifier and the menu command are missing from the list, so they were
  // answered without the host.
  EXPECT_EQ(f.host.calls, (std::vector<std::string>{"title", "exit 3", "restart"}));
  EXPECT_TRUE(f.dispatched.empty());
}

TEST(IpcBridge, TheObserverSeesCommandTableCalls) {
  Fixture f;
  std::vector<std::string> seen;
  f.bridge.set_observer([&seen](const std::string& name, const CommandReply& r) { seen.push_back(name + (r.ok ? " ok" : " err")); });
  f.call(R"({"cmd":"plugin:app|version"})");
  f.call(R"({"cmd":"list_projects"})");
  // The version query passed through the same bridge but left no entry, as framework commands are
  // not observed.
  EXPECT_EQ(seen, std::vector<std::string>{"list_projects ok"});
}

}  // namespace
}  // namespace halvesta::shell

#pragma once
// The harness's JSON-lines protocol: what it reads on standard input and writes on standard output.
//
// In:  {"id": N, "cmd": "name", "args": {...}}   calls a command (args may be left out)
//      {"dialog": ["path", ...]} | {"dialog": null}  the answer of the next system dialog
//      {"deepLink": "url"}                           a link a second launch forwards
// Out: {"id": N, "resolve": value} | {"id": N, "reject": error}
//      {"event": "name", "payload": value}
//      {"channel": "name", "id": N, "message": value}
//      {"dialogOpened": {"kind", "title", "filters", "defaultName"}}
//      {"openedUrl": "..."}
//      {"error": "..."}                              a line that could not be read
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/text_rope.h"
#include "platform/browser.h"
#include "platform/dialogs.h"
#include "platform/events.h"
#include "shell/commands.h"

namespace halvesta::headless {

// Writes whole lines, one writer at a time, flushed after each. Notices (events, channel messages,
// dialogs, opened URLs) also go to the listener, the HTTP mode's event stream, in `stream_form`
// when they have one there.
class LineWriter {
 public:
  explicit LineWriter(std::FILE* out) : out_(out) {}
  void set_listener(std::function<void(const std::string&)> listener);
  void reply(const json::Ordered& id, const shell::CommandReply& reply);
  void notice(const json::Ordered& line, const json::Ordered* stream_form = nullptr);
  void error(std::string_view text);  // {"error": text}, for an unreadable input line
  // A notice for the event stream only (the page's own chooser), not written as a line.
  void stream_only(const json::Ordered& notice);

 private:
  void write(std::string_view text);  // a whole line
  void write_line(const base::TextRope& pieces);
  std::FILE* out_;
  std::mutex mu_;
  std::function<void(const std::string&)> listener_;
};

// The reply's JSON text: its own pieces when it came as text (held, not copied), else written from
// its value. Reply lines and HTTP answers are written in pieces around it.
base::TextRope reply_json(const shell::CommandReply& reply);

// Events and channel messages as lines.
class LineEvents : public platform::EventSink {
 public:
  explicit LineEvents(LineWriter& out) : out_(out) {}
  void emit(std::string_view event, const json::Value& payload) override;
  void emit(std::string_view event, const json::Ordered& payload) override;
  void channel(std::string_view channel, std::uint64_t channel_id, const json::Value& message) override;

 private:
  LineWriter& out_;
};

// Prints {"openedUrl": url} in place of launching a browser.
class LineBrowser : public platform::BrowserOpener {
 public:
  explicit LineBrowser(LineWriter& out) : out_(out) {}
  bool open(const std::string& url) override;

 private:
  LineWriter& out_;
};

// {"dialogOpened": {...}} for a dialog that opens.
json::Ordered dialog_opened_line(const platform::DialogRequest& request);
// Its form on the event stream, for the page that answers it with its own chooser: the line's
// fields, then "multiple" (several items may be picked) and "id" (the dialog's number, which the
// page's answer names).
json::Ordered dialog_opened_stream(const platform::DialogRequest& request, std::uint64_t number);
// The dialogOpened object of that line alone.
json::Ordered dialog_stream_form(const platform::DialogRequest& request, std::uint64_t number);
// {"dialogClosed": {"id"}}: the dialog has its answer (from the page or from elsewhere).
json::Ordered dialog_closed_stream(std::uint64_t number);

// One input line, read.
struct Call {
  json::Ordered id;
  std::string cmd;
  json::Value args;
};
struct DialogLine {
  platform::DialogAnswer answer;
};
struct DeepLinkLine {
  std::string url;
};
struct BadLine {
  std::optional<json::Ordered> id;  // known when the line named one
  std::string text;
};
using InputLine = std::variant<Call, DialogLine, DeepLinkLine, BadLine>;
InputLine read_line(std::string_view text);

// The dialog answer of {"dialog": ...} as a value: an array of strings or null.
std::optional<platform::DialogAnswer> read_dialog_answer(const json::Value& value);

}  // namespace halvesta::headless

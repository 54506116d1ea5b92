/*
 * Turns command replies, events, channel messages and dialog notices into JSON lines on one
 * output, and reads input lines back into typed values. LineEvents and LineBrowser only build
 * objects and hand them to LineWriter, whose mutex keeps lines whole when several threads write.
 * Notices go on to the listener too, sometimes in another form, while replies and errors reach the
 * output alone. On the way in, read_line picks one InputLine alternative by the keys present and
 * reports bad input as a BadLine instead of throwing JsonError.
 */
#include "protocol.h"

#include "platform/queued_dialogs.h"
#include "spool.h"

namespace halvesta::headless {

// Takes the same mutex that notice holds while calling the listener, so a swap waits until a call
// in progress has returned.
void LineWriter::set_listener(std::function<void(const std::string&)> listener) {
  std::lock_guard lock(mu_);
  listener_ = std::move(listener);
}

// The caller must hold mu_: text, newline and flush are separate calls, and another writer could
// otherwise get in between them.
void LineWriter::write(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

void LineWriter::write_line(const base::TextRope& pieces) {
  try {
    pieces.each([this](std::string_view piece) { std::fwrite(piece.data(), 1, piece.size(), out_); });
  } catch (...) {
    // The spooled file could not be read back part-way: the line is ended as it is (a reader
    // finds it unreadable) so that the lines after it still read.
  }
  // An empty write adds just the newline and the flush, after a failed read as well.
  write("");
}

void LineWriter::reply(const json::Ordered& id, const shell::CommandReply& given) {
  // A streamed reply is spooled before the line is begun (and before other lines wait for it);
  // any other is written as it is, not copied.
  std::optional<shell::CommandReply> spooled;
  if (given.text.streamed()) spooled = spooled_reply(given);
  // Refers to the local copy when there is one, so spooled has to live until the line is written.
  const shell::CommandReply& reply = spooled ? *spooled : given;
  // {"id":N,"resolve":value} written in pieces: a reply of megabytes is not copied into a line.
  base::TextRope line;
  line.append("{\"id\":" + json::write(id) + (reply.ok ? ",\"resolve\":" : ",\"reject\":"));
  line.append(reply_json(reply));
  line.append(std::string("}"));
  std::lock_guard lock(mu_);
  write_line(line);
}

// Serializes before locking to keep the lock short. The listener runs under the lock, so it sees
// notices in the order of the lines, and it must not call back into this writer, which would
// deadlock.
void LineWriter::notice(const json::Ordered& line, const json::Ordered* stream_form) {
  const std::string text = json::write(line);
  std::lock_guard lock(mu_);
  write(text);
  if (listener_) listener_(stream_form ? json::write(*stream_form) : text);
}

void LineWriter::stream_only(const json::Ordered& notice) {
  const std::string text = json::write(notice);
  std::lock_guard lock(mu_);
  if (listener_) listener_(text);
}

void LineWriter::error(std::string_view text) {
  json::Ordered line = json::Ordered::object();
  line["error"] = text;
  const std::string out = json::write(line);
  std::lock_guard lock(mu_);
  write(out);
}

base::TextRope reply_json(const shell::CommandReply& reply) {
  if (!reply.text.empty()) return reply.text;
  return json::write(reply.value);
}

void LineEvents::emit(std::string_view event, const json::Value& payload) { emit(event, json::Ordered(payload)); }

void LineEvents::emit(std::string_view event, const json::Ordered& payload) {
  json::Ordered line = json::Ordered::object();
  line["event"] = event;
  line["payload"] = payload;
  out_.notice(line);
}

// For channel "log" with id 7 the line is {"channel":"log","id":7,"message":m}, while the listener
// gets {"channel":7,"message":m}.
void LineEvents::channel(std::string_view channel, std::uint64_t channel_id, const json::Value& message) {
  json::Ordered line = json::Ordered::object();
  line["channel"] = channel;
  line["id"] = channel_id;
  line["message"] = json::Ordered(message);
  // On the event stream a channel message goes to the page's channel by its id alone.
  json::Ordered stream = json::Ordered::object();
  stream["channel"] = channel_id;
  stream["message"] = line["message"];
  out_.notice(line, &stream);
}

bool LineBrowser::open(const std::string& url) {
  json::Ordered line = json::Ordered::object();
  line["openedUrl"] = url;
  out_.notice(line);
  return true;
}

json::Ordered dialog_opened_line(const platform::DialogRequest& request) {
  json::Ordered line = json::Ordered::object();
  line["dialogOpened"] = platform::to_json(request);
  return line;
}

json::Ordered dialog_stream_form(const platform::DialogRequest& request, std::uint64_t number) {
  json::Ordered opened = platform::to_json(request);
  opened["multiple"] = request.kind == platform::DialogKind::OpenFiles;
  opened["id"] = number;
  return opened;
}

json::Ordered dialog_opened_stream(const platform::DialogRequest& request, std::uint64_t number) {
  json::Ordered line = json::Ordered::object();
  line["dialogOpened"] = dialog_stream_form(request, number);
  return line;
}

json::Ordered dialog_closed_stream(std::uint64_t number) {
  json::Ordered closed = json::Ordered::object();
  closed["id"] = number;
  json::Ordered line = json::Ordered::object();
  line["dialogClosed"] = std::move(closed);
  return line;
}

// Two levels of optional: the outer one is empty when the value is no answer at all, the inner one
// when the answer is null. A bare std::nullopt for null would make it look malformed.
std::optional<platform::DialogAnswer> read_dialog_answer(const json::Value& value) {
  if (value.is_null()) return platform::DialogAnswer(std::nullopt);
  try {
    return platform::DialogAnswer(json::get_strings(value));
  } catch (const json::JsonError&) {
    return std::nullopt;
  }
}

// Keys are tried in order, dialog, deepLink, then id, and the first found decides:
// {"id":3,"dialog":null} is a DialogLine and its id is ignored.
InputLine read_line(std::string_view text) {
  json::Ordered line;
  try {
    line = json::parse_ordered(text);
  } catch (const json::JsonError& e) {
    return BadLine{std::nullopt, std::string("unreadable line: ") + e.what()};
  }
  if (!line.is_object()) return BadLine{std::nullopt, "a line must be a JSON object"};
  if (auto d = line.find("dialog"); d != line.end()) {
    if (auto answer = read_dialog_answer(json::Value(*d))) return DialogLine{std::move(*answer)};
    return BadLine{std::nullopt, "\"dialog\" must be an array of paths or null"};
  }
  if (auto link = line.find("deepLink"); link != line.end()) {
    if (link->is_string()) return DeepLinkLine{link->get<std::string>()};
    return BadLine{std::nullopt, "\"deepLink\" must be a text"};
  }
  auto id = line.find("id");
  if (id == line.end()) return BadLine{std::nullopt, "a command line needs an \"id\""};
  auto cmd = line.find("cmd");
  // From here the id is known, so the error carries it and can be matched to its call.
  if (cmd == line.end() || !cmd->is_string()) return BadLine{*id, "a command line needs a \"cmd\" string"};
  Call call{*id, cmd->get<std::string>(), json::Value::object()};
  // Left-out args stay an empty object; given ones are passed on whatever their JSON type.
  if (auto args = line.find("args"); args != line.end()) call.args = json::Value(*args);
  return call;
}

}  // namespace halvesta::headless

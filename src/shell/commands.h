#pragma once
// The command table: the named commands through which the page reaches the core, the decoding
// of their arguments, the thread each runs on and the form of every reply. This module is the only
// place that knows command names; each subsystem adds its entries in its own section of
// commands.cpp.
#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/runtime.h"
#include "base/text_rope.h"
#include "shell/backend.h"

namespace halvesta::shell {

// main: runs inside the dispatch on the calling (main) thread and replies before it returns.
// async: runs as a task on the async runtime; the dispatch returns at once.
enum class ThreadKind { Main, Async };

// What the page receives for one call: resolved with `value` when `ok`, else rejected with it.
// A large reply comes already written as compact JSON text in `text` (then `value` is unused),
// possibly in pieces that hold texts the store keeps; each transport writes them out in turn.
struct CommandReply {
  bool ok = true;
  json::Ordered value;
  base::TextRope text = {};
  // The reply's JSON text, as sent to the page (put together in one string).
  std::string json_text() const { return text.empty() ? json::write(value) : text.joined(); }
};
using CommandReplyFn = std::function<void(CommandReply)>;

// The reply as a transport that holds each reply whole (the window's IPC) sends it: a streamed
// text (a whole project view's history) written out into one piece, or refused with
// "REPLY_TOO_LARGE" when it is estimated past `store::kMaxHeldEventsText` (256 MiB); a failure
// while it is written becomes the rejection. Other replies pass as they are.
CommandReply held_reply(CommandReply reply);

// A rejection with a plain JSON value instead of an error object: the argument rejections, and
// commands whose failure is a fixed text.
class Rejection : public std::exception {
 public:
  explicit Rejection(json::Ordered value);
  const json::Ordered& value() const { return value_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  json::Ordered value_;
  std::string text_;
};

// A channel the page passed to a command; each message goes to the page, and one the page can no
// longer receive is dropped.
class Channel {
 public:
  Channel(platform::EventSink& sink, std::string name, std::uint64_t id)
      : sink_(&sink), name_(std::move(name)), id_(id) {}
  void send(const json::Value& message) const noexcept;
  std::uint64_t id() const { return id_; }

 private:
  platform::EventSink* sink_;
  std::string name_;
  std::uint64_t id_;
};

// Reads an argument whose record the owning subsystem defines (`request`, `cmd`, `selection`,
// `link`, `turns`, the elements of `scores`); throws json::JsonError when it does not read.
using RecordCheck = std::function<void(const json::Value&)>;
// Reads a record argument once, before the handler runs, and keeps what it read for the handler
// (`Args::record`): a large record (a canvas request of megabytes) is then read only once. Throws
// json::JsonError when it does not read.
using RecordRead = std::function<std::any(const json::Value&)>;

struct Param {
  std::string_view key;
  RecordCheck check = nullptr;  // required for record keys (or `read`), optional for `scores`
  RecordRead read = nullptr;    // a record key's reader whose result the handler takes
};

// The arguments of one call. Every key of the command has been checked against its type (the same
// type in every command that takes it) before the handler runs; the accessors read them.
class Args {
 public:
  const std::string& command() const { return command_; }
  std::string text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  bool flag(std::string_view key) const;
  std::optional<bool> opt_flag(std::string_view key) const;
  std::int64_t int64(std::string_view key) const;
  std::optional<std::int64_t> opt_int64(std::string_view key) const;
  std::optional<std::uint64_t> opt_uint64(std::string_view key) const;
  std::uint64_t uint(std::string_view key) const;  // `x`, `y`, `sampleCount`, `level`
  std::vector<std::string> texts(std::string_view key) const;
  std::optional<std::vector<std::string>> opt_texts(std::string_view key) const;
  const json::Value& value(std::string_view key) const;  // records, `scores`, `envelope`
  Channel channel(std::string_view key, platform::EventSink& sink) const;
  std::optional<Channel> opt_channel(std::string_view key, platform::EventSink& sink) const;
  // The record a `read` parameter read (as its reader returned it).
  template <typename Record>
  const Record& record(std::string_view key) const {
    return std::any_cast<const Record&>(read_record(key));
  }

  // The records of the `read` parameters, by key.
  using Records = std::vector<std::pair<std::string_view, std::any>>;

 private:
  friend class CommandTable;
  Args(std::string command, json::Value object, Records records)
      : command_(std::move(command)), object_(std::move(object)), records_(std::move(records)) {}
  const json::Value* find(std::string_view key) const;
  const std::any& read_record(std::string_view key) const;
  std::string command_;
  json::Value object_;
  Records records_;
};

using Handler = std::function<json::Ordered(Backend&, AppHandle&, const Args&)>;
// A handler that writes its reply straight to compact JSON text (lists of many records), as one
// string or in pieces.
using TextHandler = std::function<base::TextRope(Backend&, AppHandle&, const Args&)>;

struct Command {
  std::string name;
  ThreadKind kind = ThreadKind::Async;
  std::vector<Param> params;  // in the order the handler takes them
  Handler handler;            // one of `handler` and `text_handler` is set
  TextHandler text_handler = nullptr;
  // An async command whose body blocks for long (decoding, rendering) runs on the table's
  // blocking threads, so it never holds up the async workers that answer other commands.
  bool blocking = false;
  // An edit: it commits a change, so while the start's damage check runs it waits for the verdict,
  // parked without a worker (`store::Store::after_verdict`).
  bool edits = false;
};

class CommandTable {
 public:
  // The application's commands. `backend`, `app` and `runtime` must outlive every call.
  CommandTable(Backend& backend, AppHandle app, base::WorkerPool& runtime);
  // A table of the given commands (tests of the machinery).
  CommandTable(Backend& backend, AppHandle app, base::WorkerPool& runtime, std::vector<Command> commands);

  // One call from the page: finds the command by exact name, decodes the arguments in key order,
  // runs the handler (inline for main, on the runtime for async) and replies exactly once. An
  // AppError rejects with its JSON object; any other failure of a handler with "INTERNAL".
  // `args` is taken by value: a caller done with its arguments moves them in, and a large request
  // is then never copied on its way to the handler.
  void dispatch(std::string_view name, json::Value args, CommandReplyFn reply);

  const std::vector<Command>& commands() const { return commands_; }
  // Waits until no blocking command is queued or running, at most `timeout`; true when idle.
  bool wait_blocking_idle(std::chrono::milliseconds timeout) { return blocking_.wait_idle(timeout); }

  // Threads for the blocking commands; each holds at most one decoded original at a time.
  static constexpr std::size_t kBlockingThreads = 4;

 private:
  void run(const Command& command, json::Value args, const CommandReplyFn& reply);
  CommandReply answer(const Command& command, const Args& call);

  Backend& backend_;
  AppHandle app_;
  base::WorkerPool& runtime_;
  std::vector<Command> commands_;
  base::WorkerPool blocking_{kBlockingThreads};  // last: its tasks end before the rest goes
};

// The entries of the application's table, every subsystem's section in turn.
std::vector<Command> application_commands();

// Wall-clock milliseconds since the Unix epoch (0 before it).
std::int64_t now_ms();

}  // namespace halvesta::shell

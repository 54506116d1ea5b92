/*
 * Turns one JSON message from a page into one command call and passes its reply back.
 * IpcBridge::handle checks the page's origin, then the message's shape, and answers a failed check
 * with an error text. Names starting with "plugin:" must pass the permission check before
 * FrameworkCommands::run splits them into namespace and command; the others go to the dispatcher
 * given at construction. The reply function is handed along with the call, so an answer may come
 * after handle has returned, as with updater commands, which run through the spawner and share one
 * locked state.
 */
#include "shell/ipc_bridge.h"

#include <stdexcept>

#include "shell/config.h"
#include "shell/permissions.h"
#include "platform/paths.h"

namespace halvesta::shell {

// The slash belongs to the prefix, so a host that merely begins with the origin's text does not
// match. The bare origin without a slash is refused too.
bool is_app_page(std::string_view uri) {
  std::string prefix(config::kAppOrigin);
  prefix += '/';
  return uri.substr(0, prefix.size()) == prefix;
}

// Shared with the spawned jobs, so it outlives this object while one still runs. The mutex guards
// both the updater and the offer that a check leaves for later downloads and installs.
struct FrameworkCommands::UpdaterState {
  std::mutex mutex;
  platform::Updater updater;
  std::optional<platform::UpdateInfo> offered;
  explicit UpdaterState(platform::UpdaterOptions o) : updater(std::move(o)) {}
};

FrameworkCommands::FrameworkCommands(platform::AppHost& host, platform::EventSink& events,
                                     platform::UpdaterOptions updater, SpawnBlocking spawn)
    : host_(host), events_(events), spawn_(std::move(spawn)), updater_(std::make_shared<UpdaterState>(std::move(updater))) {}

namespace {

// Throws when the argument is missing or not a string; run turns that into an error reply.
std::string text_arg(const json::Value& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) throw std::runtime_error(std::string("missing string argument ") + key);
  return *it;
}

json::Value payload_arg(const json::Value& args) {
  auto it = args.find("payload");
  return it == args.end() ? json::Value(nullptr) : *it;
}

}  // namespace

void FrameworkCommands::run(const std::string& key, const json::Value& args, CommandReplyFn reply) {
  auto bar = key.find('|');
  // "plugin:event|listen" has its bar at 12, giving the namespace "event" and the command
  // "listen". The fixed 7 relies on handle having tested the prefix.
  std::string ns = key.substr(7, bar - 7);  // after "plugin:"
  std::string command = key.substr(bar + 1);
  try {
    if (ns == "updater") return run_updater(command, std::move(reply));
    // Stays null for app and event commands that no branch below sets a result for; they still
    // answer with success.
    json::Value result = nullptr;
    if (ns == "app") {
      if (command == "version") result = std::string(config::kVersion);
      else if (command == "name") result = std::string(config::kProductName);
      else if (command == "identifier") result = std::string(platform::kApplicationIdentifier);
      else if (command == "supports_multiple_windows") result = true;
      else if (command == "framework_version") result = host_.window_command(command, args);
      // bundle_type (not known for a build from source), register_listener, remove_listener: null
    } else if (ns == "event") {
      if (command == "listen") {
        // Called for its check alone: a listen without an event name fails before an id is used
        // up.
        text_arg(args, "event");
        result = next_listener_.fetch_add(1);  // the page keeps its handlers; events reach every page
      } else if (command == "emit" || command == "emit_to") {
        events_.emit(text_arg(args, "event"), payload_arg(args));
      }
    } else if (ns == "window" || ns == "webview") {
      result = host_.window_command(command, args);
    } else if (ns == "process") {
      if (command == "exit") {
        auto it = args.find("code");
        int code = it != args.end() && it->is_number_integer() ? it->get<int>() : 0;
        // Answered before the exit is requested, so the reply does not depend on what the host
        // does next. The return keeps the common reply below from answering a second time.
        reply({true, nullptr});
        host_.exit(code);
        return;
      }
      // Whatever is not "exit" in this namespace restarts, so the permission check in handle
      // decides which names can get this far.
      reply({true, nullptr});
      host_.restart();
      return;
    } else {
      throw std::runtime_error("Command " + key + " is not available in this build");
    }
    reply({true, std::move(result)});
  } catch (const std::exception& e) {
    reply({false, std::string(e.what())});
  }
}

void FrameworkCommands::run_updater(const std::string& command, CommandReplyFn reply) {
  // The job captures this pointer and not the object itself. It holds the lock for its whole run,
  // so a check sent during a download waits for the download to end.
  auto state = updater_;
  spawn_([state, command, reply = std::move(reply)] {
    std::lock_guard lock(state->mutex);
    try {
      json::Value result = nullptr;
      if (command == "check") {
        // Replaces the earlier offer even when nothing is found: the result is then null, and a
        // later download or install is refused until another check offers something.
        state->offered = state->updater.check();
        if (state->offered) {
          result = {{"version", state->offered->version},
                    {"currentVersion", state->offered->current_version},
                    {"date", state->offered->pub_date},
                    {"body", state->offered->notes}};
        }
      } else {
        if (!state->offered) throw std::runtime_error("no update has been offered; check first");
        // "download_and_install" passes both tests, in this order; the separate commands run one
        // step each.
        if (command == "download" || command == "download_and_install") state->updater.download(*state->offered);
        if (command == "install" || command == "download_and_install") state->updater.install();
      }
      reply({true, std::move(result)});
    } catch (const std::exception& e) {
      reply({false, std::string(e.what())});
    }
  });
}

void IpcBridge::handle(std::string_view page_uri, std::string_view message, CommandReplyFn reply) {
  // Tested before parsing, so text from a foreign page never reaches the parser.
  if (!is_app_page(page_uri)) {
    reply({false, "IPC is answered only for the application's own pages"});
    return;
  }
  json::Value parsed;
  try {
    parsed = json::parse(message);
  } catch (const json::JsonError& e) {
    reply({false, std::string("invalid IPC message: ") + e.what()});
    return;
  }
  auto cmd = parsed.is_object() ? parsed.find("cmd") : parsed.end();
  if (!parsed.is_object() || cmd == parsed.end() || !cmd->is_string()) {
    reply({false, "invalid IPC message: no command name"});
    return;
  }
  std::string name = *cmd;
  // Missing or null arguments become an empty object, so commands can look up keys without testing
  // for null; other kinds of value are refused.
  json::Value args = json::Value::object();
  if (auto a = parsed.find("args"); a != parsed.end() && !a->is_null()) {
    if (!a->is_object()) {
      reply({false, "invalid IPC message: arguments must be an object"});
      return;
    }
    args = *a;
  }
  if (name.rfind("plugin:", 0) == 0) {
    if (auto refusal = permissions::check(name, label_, true)) {
      reply({false, *refusal});
      return;
    }
    framework_.run(name, args, std::move(reply));
    return;
  }
  // The page receives each reply as one string: a streamed one is held whole here, or refused.
  if (observer_) {
    // The callback holds its own copy of the observer, since the reply may come after this call
    // has returned.
    auto observer = observer_;
    dispatch_(name, args, [observer, name, reply = std::move(reply)](CommandReply r) {
      // Converted before the observer sees it, so the observer gets the same reply as the page,
      // and gets it first because the last line moves it away.
      r = held_reply(std::move(r));
      observer(name, r);
      reply(std::move(r));
    });
    return;
  }
  dispatch_(name, args, [reply = std::move(reply)](CommandReply r) { reply(held_reply(std::move(r))); });
}

}  // namespace halvesta::shell

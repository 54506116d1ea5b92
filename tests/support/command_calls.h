#pragma once
// Calling the command table the way the page does, in tests: a backend over a fresh data root,
// recording platform layers, and a call that waits (bounded) for the one reply.
#include <filesystem>
#include <functional>
#include <string>

#include "base/runtime.h"
#include "platform/asset_scope.h"
#include "platform/queued_dialogs.h"
#include "shell/backend.h"
#include "shell/commands.h"
#include "support/recording_platform.h"
#include "support/temp_dir.h"

namespace halvesta::testing {

class CommandHarness {
 public:
  // The backend a data root starts with: by default the store, a signed-out client of the official
  // cloud and the hosted engine.
  using BackendMaker = std::function<shell::Backend(const std::filesystem::path& dir)>;
  explicit CommandHarness(BackendMaker make = nullptr);
  // Closes the store and opens it again from its files, as a new start of the program does.
  void restart();
  // The reply of one call; fails the test when none comes within a minute.
  shell::CommandReply call(shell::CommandTable& table, const std::string& name, const json::Value& args);
  shell::CommandReply call(const std::string& name, const json::Value& args) { return call(table, name, args); }
  // The reply as JSON text, members in the order sent.
  static std::string text(const shell::CommandReply& reply) { return reply.json_text(); }

  TempDir dir{"halvesta-commands"};
  BackendMaker make;
  shell::Backend backend;
  RecordingEvents events;
  platform::QueuedDialogs dialogs;
  RecordingBrowser browser;
  platform::AssetScope assets;
  base::WorkerPool runtime{4};
  shell::AppHandle app{events, dialogs, browser, assets};
  shell::CommandTable table{backend, app, runtime};
};

}  // namespace halvesta::testing

#pragma once
// Running formal GUI commands against a store in a fresh data root, with the events they emit.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/command_handler.h"
#include "support/project_store.h"
#include "support/recording_platform.h"

namespace halvesta::testing {

// A project store with one project "p" (title "项目", revision 1) and photos, and a way to send
// commands the way the interface does, each with a fresh command id and key.
class Pipeline : public ProjectStore {
 public:
  explicit Pipeline(const std::vector<std::string>& photos = {"a", "b", "c"}) {
    add_project("p");
    if (!photos.empty()) add_photos("p", photos);
  }

  pipeline::GuiCommandRequest request(pipeline::GuiCommand command, std::string project = "p") {
    ++serial_;
    pipeline::GuiCommandRequest r;
    r.command_id = "cmd-" + std::to_string(serial_);
    r.project_id = std::move(project);
    r.idempotency_key = "key-" + std::to_string(serial_);
    r.command = std::move(command);
    r.expected_project_revision = revision(r.project_id);
    return r;
  }

  // The envelope as a value (members sorted).
  json::Value send(const pipeline::GuiCommandRequest& r, bool compact = false) {
    return json::Value(pipeline::execute_gui_command(store(), events, r, compact));
  }
  // Sends a new request at the project's current revision; fails the test unless it succeeds.
  json::Value run(pipeline::GuiCommand command, std::string project = "p") {
    json::Value envelope = send(request(std::move(command), std::move(project)));
    EXPECT_TRUE(envelope["ok"].get<bool>()) << envelope.dump();
    return envelope;
  }
  // The error object of a request that must fail.
  json::Value fail(const pipeline::GuiCommandRequest& r) {
    json::Value envelope = send(r);
    EXPECT_FALSE(envelope["ok"].get<bool>()) << envelope.dump();
    return envelope["error"];
  }
  json::Value fail(pipeline::GuiCommand command) { return fail(request(std::move(command))); }

  std::int64_t revision(const std::string& project) {
    const std::string r = scalar("SELECT IFNULL((SELECT revision FROM projects WHERE id='" + project + "'),0)");
    return std::stoll(r);
  }

  // The events emitted since the last call, with their payloads.
  std::vector<std::pair<std::string, json::Value>> take_events() {
    std::vector<std::pair<std::string, json::Value>> out;
    const auto all = events.events();
    for (std::size_t i = taken_; i < all.size(); ++i) out.emplace_back(all[i].name, json::parse(all[i].text));
    taken_ = all.size();
    return out;
  }

  RecordingEvents events;

 private:
  int serial_ = 0;
  std::size_t taken_ = 0;
};

}  // namespace halvesta::testing

#pragma once
// Delivery of events and channel messages to the page. The GTK layer evaluates a dispatcher in
// the web view; the headless harness writes JSON lines. Implementations are thread-safe.
#include <cstdint>
#include <string_view>

#include "base/json.h"

namespace halvesta::platform {

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const json::Value& payload) = 0;
  // A payload whose members keep the order they were written in (a record in field order, such
  // as the job of "import_progress"). Sinks that do not keep member order may rely on this default.
  virtual void emit(std::string_view event, const json::Ordered& payload) { emit(event, json::Value(payload)); }
  // A message on a channel that the page passed to a command (e.g. text deltas of a stream).
  virtual void channel(std::string_view channel, std::uint64_t channel_id, const json::Value& message) = 0;
};

}  // namespace halvesta::platform

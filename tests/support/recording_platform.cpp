/*
 * Keeps each delivery as text in one of two lists behind a shared mutex, or throws before
 * recording anything when refuse is set. The accessors copy their list under the lock, so the
 * result stays unchanged while deliveries go on.
 */
#include "support/recording_platform.h"

#include <stdexcept>

namespace halvesta::testing {

// Converted first, so that refusing and recording happen in the ordered overload alone.
void RecordingEvents::emit(std::string_view event, const json::Value& payload) { emit(event, json::Ordered(payload)); }

void RecordingEvents::emit(std::string_view event, const json::Ordered& payload) {
  if (refuse) throw std::runtime_error("the page went away");
  std::lock_guard lock(mu_);
  events_.push_back({std::string(event), json::write(payload), 0});
}

void RecordingEvents::channel(std::string_view channel, std::uint64_t channel_id, const json::Value& message) {
  if (refuse) throw std::runtime_error("the page went away");
  std::lock_guard lock(mu_);
  channels_.push_back({std::string(channel), json::canonical(message), channel_id});
}

std::vector<RecordingEvents::Delivery> RecordingEvents::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<RecordingEvents::Delivery> RecordingEvents::channels() const {
  std::lock_guard lock(mu_);
  return channels_;
}

}  // namespace halvesta::testing

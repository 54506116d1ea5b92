#pragma once
// Platform layers that record what the core hands them: events and channel messages (optionally
// refusing every delivery) and opened URLs.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/browser.h"
#include "platform/events.h"

namespace halvesta::testing {

class RecordingEvents : public platform::EventSink {
 public:
  struct Delivery {
    std::string name;  // event name, or channel name
    std::string text;  // the payload or message as written, members in the order delivered
    std::uint64_t channel_id = 0;
    bool operator==(const Delivery&) const = default;
  };
  void emit(std::string_view event, const json::Value& payload) override;
  void emit(std::string_view event, const json::Ordered& payload) override;
  void channel(std::string_view channel, std::uint64_t channel_id, const json::Value& message) override;

  std::vector<Delivery> events() const;
  std::vector<Delivery> channels() const;
  bool refuse = false;  // every delivery throws, as a page that went away

 private:
  mutable std::mutex mu_;
  std::vector<Delivery> events_;
  std::vector<Delivery> channels_;
};

class RecordingBrowser : public platform::BrowserOpener {
 public:
  bool open(const std::string& url) override {
    std::lock_guard lock(mu_);
    opened.push_back(url);
    return true;
  }
  std::vector<std::string> opened;

 private:
  std::mutex mu_;
};

}  // namespace halvesta::testing

#include "page_copy.h"

#include <algorithm>
#include <stdexcept>

#include "kept_address.h"

namespace halvesta::headless {
namespace {

bool fit_name(const std::string& name) {
  return name.size() <= kMaxCopyName && name.starts_with("halvesta");
}

// The entries changed as `body` says, or the reason it is refused.
std::optional<std::string> changed(std::map<std::string, std::string>& entries, std::size_t& bytes, const json::Value& body,
                                   bool removals) {
  const bool ordered = body.is_object() && body.contains("page") && body.contains("order");
  if (!body.is_object() || body.size() != (ordered ? 3u : 1u) || !body.contains("entries") || !body["entries"].is_object())
    return "the body must be {\"entries\": {name: text or null}, \"page\"?: text, \"order\"?: number}";
  for (const auto& [name, value] : body["entries"].items()) {
    if (!fit_name(name)) return "an entry's name must start with \"halvesta\" (at most 256 bytes)";
    if (!value.is_string() && !(removals && value.is_null())) return "an entry's value must be text";
    if (auto at = entries.find(name); at != entries.end()) {
      bytes -= at->first.size() + at->second.size();
      entries.erase(at);
    }
    if (value.is_null()) continue;
    const std::string& text = value.get_ref<const std::string&>();
    bytes += name.size() + text.size();
    entries.emplace(name, text);
  }
  if (entries.size() > kMaxCopyEntries || bytes > kMaxCopyBytes) return "the page's kept entries are too large";
  return std::nullopt;
}

}  // namespace

PageCopy::PageCopy(std::optional<std::filesystem::path> file, std::size_t pages)
    : file_(std::move(file)), pages_(std::min(pages, kMaxCopyPages)) {
  if (!file_) return;
  const PrivateRead read = read_private_file(*file_, kMaxCopyFile);
  if (!read.writable) file_.reset();
  refused_ = read.refused;
  if (!read.text) return;
  try {
    const json::Value kept = json::parse(*read.text);
    std::map<std::string, std::string> entries;
    std::size_t bytes = 0;
    std::map<std::string, std::uint64_t> orders;
    std::uint64_t floor = 0;
    // {"entries": {...}} and, since the places are kept, "orders": {page: place} and "floor"
    json::Value body = json::Value::object();
    if (kept.is_object()) {
      for (const auto& [name, value] : kept.items()) {
        if (name == "orders" && value.is_object() && value.size() <= kMaxCopyPages) {
          for (const auto& [page, place] : value.items())
            if (!page.empty() && page.size() <= 64) orders.emplace(page, json::get_uint64(place));
            else throw json::JsonError("a page's name must be 1 to 64 bytes");
        } else if (name == "floor") {
          floor = json::get_uint64(value);
        } else {
          body[name] = value;
        }
      }
    }
    if (const std::optional<std::string> why = changed(entries, bytes, body, false)) {
      refused_ = *why;
      return;
    }
    entries_ = std::move(entries);
    bytes_ = bytes;
    orders_ = std::move(orders);
    floor_ = floor;
  } catch (const json::JsonError&) {
    refused_ = "it holds no copy";
  }
}

json::Ordered PageCopy::answer(const std::optional<std::pair<std::string, std::uint64_t>>& after,
                               std::chrono::milliseconds wait) const {
  std::unique_lock lock(mu_);
  if (after)
    taken_.wait_for(lock, wait, [&] {
      const auto at = orders_.find(after->first);
      return at != orders_.end() && at->second >= after->second;
    });
  json::Ordered entries = json::Ordered::object();
  for (const auto& [name, value] : entries_) entries[name] = value;
  json::Ordered body = json::Ordered::object();
  body["entries"] = std::move(entries);
  return body;
}

std::optional<std::string> PageCopy::take(const json::Value& body) {
  std::lock_guard lock(mu_);
  std::map<std::string, std::string> entries = entries_;
  std::size_t bytes = bytes_;
  if (std::optional<std::string> why = changed(entries, bytes, body, true)) return why;
  // A page's sends name their place in its order: one that comes after a later one (both sent
  // while the core did not answer, one as the page left) would put older values back. The places
  // are kept with the copy, so this holds over a restart; of a page no longer kept, the floor.
  std::optional<std::pair<std::string, std::uint64_t>> place;
  std::map<std::string, std::uint64_t> orders = orders_;
  std::uint64_t floor = floor_;
  if (body.contains("page")) {
    try {
      place.emplace(json::get_string(body["page"]), json::get_uint64(body["order"]));
    } catch (const json::JsonError&) {
      return "a send's \"page\" must be text and its \"order\" a number";
    }
    if (place->first.empty() || place->first.size() > 64) return "a send's \"page\" must be text of 1 to 64 bytes";
    const auto at = orders.find(place->first);
    if (at != orders.end() ? at->second >= place->second : place->second <= floor)
      return "an earlier send of this page, after a later one";
    orders[place->first] = place->second;
    if (orders.size() > pages_) {
      const auto earliest = std::min_element(orders.begin(), orders.end(),
                                             [](const auto& a, const auto& b) { return a.second < b.second; });
      floor = std::max(floor, earliest->second);
      orders.erase(earliest);
    }
  }
  if (file_) {
    json::Ordered kept = json::Ordered::object();
    for (const auto& [name, value] : entries) kept[name] = value;
    json::Ordered whole = json::Ordered::object();
    whole["entries"] = std::move(kept);
    if (!orders.empty()) {
      json::Ordered places = json::Ordered::object();
      for (const auto& [page, at] : orders) places[page] = at;
      whole["orders"] = std::move(places);
    }
    if (floor > 0) whole["floor"] = floor;
    const std::string text = json::write(whole) + "\n";
    // What the next start could not read back is never written (control characters take six
    // bytes each as JSON text).
    if (text.size() > kMaxCopyFile) return "the page's kept entries are too large";
    try {
      replace_private_file(*file_, text);
    } catch (const std::runtime_error& e) {
      // The page keeps its entries and sends them again.
      return std::string("the page's kept entries cannot be kept: ") + e.what();
    }
  }
  entries_ = std::move(entries);
  bytes_ = bytes;
  orders_ = std::move(orders);
  floor_ = floor;
  if (place) taken_.notify_all();
  return std::nullopt;
}

}  // namespace halvesta::headless

#include "page_copy.h"

#include <algorithm>
#include <set>
#include <vector>
#include <stdexcept>

#include "kept_address.h"

namespace halvesta::headless {
namespace {

bool fit_name(const std::string& name) {
  return name.size() <= kMaxCopyName && name.starts_with("halvesta");
}

// The tab an entry's name keeps it for, or empty for an entry of every tab.
std::string_view tab_of(std::string_view name) {
  if (!name.starts_with(kTabPrefix)) return {};
  const std::string_view rest = name.substr(kTabPrefix.size());
  const std::size_t slash = rest.find('/');
  return slash == std::string_view::npos ? std::string_view() : rest.substr(0, slash);
}

bool fit_tab(const std::string& tab) {
  return !tab.empty() && tab.size() <= 64 &&
         std::all_of(tab.begin(), tab.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-'; });
}

// The entries changed as `body` says, or the reason it is refused.
std::optional<std::string> changed(std::map<std::string, std::string>& entries, std::size_t& bytes, const json::Value& body,
                                   bool removals) {
  static constexpr const char* kShape =
      "the body must be {\"entries\": {name: text or null}, \"page\"?: text, \"order\"?: number, \"tab\"?: text, "
      "\"left\"?: true}";
  if (!body.is_object() || !body.contains("entries") || !body["entries"].is_object() ||
      body.contains("page") != body.contains("order"))
    return kShape;
  for (const auto& [key, value] : body.items())
    if (key != "entries" && key != "page" && key != "order" && !(removals && key == "tab") &&
        !(removals && key == "left" && value.is_boolean()))
      return kShape;
  if (body.contains("tab") && (!body["tab"].is_string() || !fit_tab(body["tab"].get<std::string>())))
    return "a send's \"tab\" must be 1 to 64 of 0-9, a-f and -";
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

PageCopy::PageCopy(std::optional<std::filesystem::path> file, std::size_t pages, CopyClock clock)
    : file_(std::move(file)), pages_(std::min(pages, kMaxCopyPages)), clock_(std::move(clock)) {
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
    // the tabs of the entries kept: heard at the start, so a tab still open has time to be heard
    for (const auto& [name, value] : entries_)
      if (const std::string_view tab = tab_of(name); !tab.empty()) heard_.try_emplace(std::string(tab), Heard{clock_(), false});
  } catch (const json::JsonError&) {
    refused_ = "it holds no copy";
  }
}

void PageCopy::hear(const std::string& tab, bool left) {
  const auto now = clock_();
  heard_[tab] = Heard{now, left};
  if (heard_.size() <= kMaxCopyPages) return;
  // tabs long silent that keep nothing go first
  std::set<std::string, std::less<>> keeping;
  for (const auto& [name, value] : entries_)
    if (const std::string_view t = tab_of(name); !t.empty()) keeping.emplace(t);
  for (auto at = heard_.begin(); at != heard_.end();)
    at = !keeping.contains(at->first) && at->first != tab && now - at->second.at >= kTabSilentFor ? heard_.erase(at) : std::next(at);
}

bool PageCopy::write_locked(const std::map<std::string, std::string>& entries, const std::map<std::string, std::uint64_t>& orders,
                            std::uint64_t floor, std::string& why) {
  if (!file_) return true;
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
  if (text.size() > kMaxCopyFile) {
    why = "the page's kept entries are too large";
    return false;
  }
  try {
    replace_private_file(*file_, text);
  } catch (const std::runtime_error& e) {
    // The page keeps its entries and sends them again.
    why = std::string(kCannotKeep) + e.what();
    return false;
  }
  return true;
}

json::Ordered PageCopy::answer(const std::optional<std::pair<std::string, std::uint64_t>>& after,
                               std::chrono::milliseconds wait, const std::optional<std::string>& tab) {
  std::unique_lock lock(mu_);
  if (after)
    taken_.wait_for(lock, wait, [&] {
      const auto at = orders_.find(after->first);
      return at != orders_.end() && at->second >= after->second;
    });
  if (tab && fit_tab(*tab)) {
    hear(*tab, false);
    // What each gone tab kept becomes this tab's, unless a name of it is this tab's already.
    const auto now = clock_();
    std::map<std::string, std::string> entries = entries_;
    bool moved = false;
    for (const auto& [other, heard] : heard_) {
      if (other == *tab || !(heard.left ? now - heard.at >= kTabLeftFor : now - heard.at >= kTabSilentFor)) continue;
      const std::string from = std::string(kTabPrefix) + other + "/", to = std::string(kTabPrefix) + *tab + "/";
      std::vector<std::pair<std::string, std::string>> own;
      for (auto at = entries.lower_bound(from); at != entries.end() && at->first.starts_with(from); ++at)
        own.emplace_back(at->first.substr(from.size()), at->second);
      const auto place = [](const std::string& name) { return name.starts_with("halvesta.place.") || name == "halvesta.route"; };
      if (own.empty() || std::any_of(own.begin(), own.end(), [&](const auto& e) {
            return !place(e.first) && (to.size() + e.first.size() > kMaxCopyName || entries.contains(to + e.first));
          }))
        continue;
      for (const auto& [name, value] : own) {
        entries.erase(from + name);
        if (!place(name)) entries.emplace(to + name, value);
      }
      moved = true;
    }
    std::string why;
    if (moved && write_locked(entries, orders_, floor_, why)) {
      std::size_t bytes = 0;
      for (const auto& [name, value] : entries) bytes += name.size() + value.size();
      entries_ = std::move(entries);
      bytes_ = bytes;
    }
  }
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
      return std::string(kOlderSend);
    orders[place->first] = place->second;
    if (orders.size() > pages_) {
      const auto earliest = std::min_element(orders.begin(), orders.end(),
                                             [](const auto& a, const auto& b) { return a.second < b.second; });
      floor = std::max(floor, earliest->second);
      orders.erase(earliest);
    }
  }
  // a send that changes nothing (a page's word that it is still open) writes nothing
  std::string why;
  if ((entries != entries_ || orders != orders_ || floor != floor_) && !write_locked(entries, orders, floor, why)) return why;
  entries_ = std::move(entries);
  bytes_ = bytes;
  orders_ = std::move(orders);
  floor_ = floor;
  if (body.contains("tab")) hear(body["tab"].get<std::string>(), body.contains("left") && body["left"].get<bool>());
  if (place) taken_.notify_all();
  return std::nullopt;
}

}  // namespace halvesta::headless

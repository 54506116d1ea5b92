#pragma once
// The copy of what the page keeps in the browser's storage, held by the serve mode for the pages of
// later starts and for its own reloads. Each start serves at an origin of its own, and the page keeps
// nothing in the browser's storage there: a page of this data folder starts from this copy. With a
// file, the copy outlives the start: it is kept in a file of the user's own (mode 0600, beside the
// kept address), replaced whole at each change; a change that cannot be written is not taken. The
// place of each page's last send taken is kept in the same file, so a send older than one taken is
// refused after a restart too.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <string_view>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.h"

namespace halvesta::headless {

// What the copy holds at most: names, each name, and the names and values together.
inline constexpr std::size_t kMaxCopyEntries = 4096;
inline constexpr std::size_t kMaxCopyName = 256;
inline constexpr std::size_t kMaxCopyBytes = 8u << 20;
// The pages whose last send the copy keeps by name; past them the one of the earliest place goes,
// and its place becomes the floor no page the copy does not know may send at or below.
inline constexpr std::size_t kMaxCopyPages = 4096;
// The file the copy is written to, at most (its JSON text: escapes take more room than their bytes;
// each page's place, at most 64 bytes of name and 20 digits, with its quotes and separators).
inline constexpr std::size_t kMaxCopyFile = 2 * kMaxCopyBytes + kMaxCopyPages * 96 + 128;

// A tab's own entries (its outboxes, drafts, typed work and its place) are kept in the copy as
// `halvesta.tab.<tab>/<name>`: each tab sends only its own, so two tabs of one project keep their
// unanswered edits apart. A tab is gone once it said it left (its page's send as it left) and has
// not been heard for `kTabLeftFor` (a reload in the tab is heard before then), or has not been
// heard at all for `kTabSilentFor` (a page sends at least every 20 s while the core answers, and a
// tab known at the start counts as heard at the start).
inline constexpr std::string_view kTabPrefix = "halvesta.tab.";
inline constexpr std::chrono::seconds kTabLeftFor{10};
inline constexpr std::chrono::seconds kTabSilentFor{180};

using CopyClock = std::function<std::chrono::steady_clock::time_point()>;

// The reasons `PageCopy::take` refuses for what is not the body's own fault: a send older than one
// taken (the page sends again under a later place), and a copy the disk could not take (the page
// keeps its entries and sends them again).
inline constexpr std::string_view kOlderSend = "an earlier send of this page, after a later one";
inline constexpr std::string_view kCannotKeep = "the page's kept entries cannot be kept: ";

class PageCopy {
 public:
  // Reads the copy kept in `file` (none: the copy lives in memory only); a file that is not fit
  // (see read_private_file) or holds no copy leaves it empty, and `refused` says why.
  // It keeps the places of `pages` pages by name.
  explicit PageCopy(std::optional<std::filesystem::path> file, std::size_t pages = kMaxCopyPages,
                    CopyClock clock = std::chrono::steady_clock::now);
  // {"entries": {name: value}}; with `after` (a page's name and a send's place in its order), once
  // that send was taken, or `wait` passed: a page loaded again in its tab starts from what the page
  // before it sent as it left. With `tab` (the asking page's tab), the tab is heard, and the
  // entries of each tab gone (see `kTabLeftFor`) become the asking tab's first, unless a name of
  // its own is the asking tab's already (it waits for another tab then); a gone tab's place goes.
  json::Ordered answer(const std::optional<std::pair<std::string, std::uint64_t>>& after = std::nullopt,
                       std::chrono::milliseconds wait = std::chrono::milliseconds(0),
                       const std::optional<std::string>& tab = std::nullopt);
  // Takes {"entries": {name: value or null}} (null removes the entry; the entries it does not name
  // stay as they are), with "page" and "order" naming the sending page and the send's place in its
  // order (a send of a page after one of a later place is refused, and one of a page it no longer
  // knows at or below the floor), "tab" the sending page's tab (heard now) and "left" true in the
  // send of a page as it leaves; names start with "halvesta". Nothing is taken from a body that is not one,
  // that would make the copy (or its file) larger than its limits, or that cannot be written to
  // the file: the reason is returned.
  std::optional<std::string> take(const json::Value& body);
  const std::string& refused() const { return refused_; }

 private:
  std::optional<std::filesystem::path> file_;
  mutable std::mutex mu_;
  mutable std::condition_variable taken_;
  std::map<std::string, std::string> entries_;
  std::size_t bytes_ = 0;
  std::string refused_;
  std::map<std::string, std::uint64_t> orders_;  // each page's last send taken, by its name
  std::uint64_t floor_ = 0;                       // the latest place of a page no longer in orders_
  std::size_t pages_;
  CopyClock clock_;
  struct Heard {
    std::chrono::steady_clock::time_point at;
    bool left = false;
  };
  std::map<std::string, Heard> heard_;  // each tab, when it was last heard (this start)
  void hear(const std::string& tab, bool left);
  bool write_locked(const std::map<std::string, std::string>& entries, const std::map<std::string, std::uint64_t>& orders,
                    std::uint64_t floor, std::string& why);
};

}  // namespace halvesta::headless

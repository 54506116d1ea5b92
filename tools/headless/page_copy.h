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

class PageCopy {
 public:
  // Reads the copy kept in `file` (none: the copy lives in memory only); a file that is not fit
  // (see read_private_file) or holds no copy leaves it empty, and `refused` says why.
  // It keeps the places of `pages` pages by name.
  explicit PageCopy(std::optional<std::filesystem::path> file, std::size_t pages = kMaxCopyPages);
  // {"entries": {name: value}}; with `after` (a page's name and a send's place in its order), once
  // that send was taken, or `wait` passed: a page loaded again in its tab starts from what the page
  // before it sent as it left.
  json::Ordered answer(const std::optional<std::pair<std::string, std::uint64_t>>& after = std::nullopt,
                       std::chrono::milliseconds wait = std::chrono::milliseconds(0)) const;
  // Takes {"entries": {name: value or null}} (null removes the entry; the entries it does not name
  // stay as they are), with "page" and "order" naming the sending page and the send's place in its
  // order (a send of a page after one of a later place is refused, and one of a page it no longer
  // knows at or below the floor); names start with "halvesta". Nothing is taken from a body that is not one,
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
};

}  // namespace halvesta::headless

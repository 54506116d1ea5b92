#pragma once
// The local folders as the page's own chooser shows them when the process has no window (the
// browser mode): one folder's entries, a page at a time, and the folder a chooser starts in. Only
// names, kinds, sizes and times are read, never a file's content.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace halvesta::shell {

inline constexpr std::size_t kListingPage = 500;

struct ListingQuery {
  std::string path{};  // an absolute local path; empty for the start folder
  std::size_t offset = 0;
  std::size_t limit = kListingPage;  // at most kListingPage
  bool hidden = false;               // entries whose name starts with "."
  // Files with one of these extensions (without dots, any case); empty for every file.
  std::vector<std::string> extensions{};
};

struct FolderEntry {
  std::string name;
  bool folder = false;
  std::optional<std::uint64_t> size;  // files only
  std::optional<std::int64_t> modified_ms;
};

struct FolderListing {
  std::string path;  // canonical
  std::optional<std::string> parent;
  std::vector<FolderEntry> entries;  // folders first, then files, each by name
  std::size_t offset = 0;
  std::size_t total = 0;  // entries shown across every page
};

// One page of the folder. Fails "INVALID_PATH" for a text that is not an absolute local path (a
// NUL, a relative path) and "FOLDER_UNREADABLE" with a sentence for a folder that is missing, not a
// folder, or cannot be read. `..` and symbolic links are resolved before anything is read.
FolderListing list_folder(const ListingQuery& query);

// The user's pictures folder (XDG_PICTURES_DIR in $XDG_CONFIG_HOME/user-dirs.dirs) when it exists,
// else the home folder, else "/".
std::filesystem::path start_folder();

// An item picked in the page's chooser as the system chooser returns it: the canonical absolute
// path, `..` and links resolved (for a file still to be made, its folder's). Items that are not an
// absolute local path pass unchanged, for the command to refuse with its own error.
std::string canonical_choice(const std::string& item);

// {"path", "parent", "entries": [{"name", "kind": "folder"|"file", "size", "modified"}], "offset",
// "total", "next"}: next is the offset of the following page, or null.
json::Ordered to_json(const FolderListing& listing);

}  // namespace halvesta::shell

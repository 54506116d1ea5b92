/*
 * Lists a local folder page by page for a chooser, and resolves both the start folder and the
 * picked paths. list_folder settles the path first, taking start_folder when none is given, then
 * collects names and kinds in one pass, sorts them, and reads sizes and times for the requested
 * slice alone. to_json turns that slice into the page's answer and works out where the next one
 * begins. Nothing is kept between calls: each page reads the folder again, so entries added or
 * removed in between shift the offsets.
 */
#include "shell/folder_listing.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "base/text.h"
#include "platform/paths.h"
#include "store/domain.h"

namespace halvesta::shell {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotLocal = "所选位置不是本地文件路径：";

// The cases share one code and differ in the sentence, so the page can show the text as it is.
// Both permission errors count as one case, and the last line adds the system's own message for
// the rest.
AppError unreadable(const std::error_code& ec) {
  if (ec == std::errc::no_such_file_or_directory) return AppError("FOLDER_UNREADABLE", "这个文件夹不存在。");
  if (ec == std::errc::not_a_directory) return AppError("FOLDER_UNREADABLE", "这个位置不是文件夹。");
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)
    return AppError("FOLDER_UNREADABLE", "没有权限读取这个文件夹。");
  return AppError("FOLDER_UNREADABLE", "无法读取这个文件夹：" + ec.message());
}

// Only the last dot counts: "a.tar.GZ" gives "gz". A name without a dot, or whose only dot leads
// it, as in ".jpg", has no extension and gives an empty string.
std::string lower_extension(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return base::to_lower_ascii(std::string_view(name).substr(dot + 1));
}

// Case-insensitive first, so "b.jpg" sits beside "B.jpg"; bytes break ties.
bool by_name(const FolderEntry& a, const FolderEntry& b) {
  const std::string la = base::to_lower_ascii(a.name), lb = base::to_lower_ascii(b.name);
  return la != lb ? la < lb : a.name < b.name;
}

// Milliseconds since the Unix epoch. The file clock may count from another epoch, hence the
// conversion to system time before the cast. A time that cannot be read gives nothing, and the
// entry is still listed.
std::optional<std::int64_t> modified_ms(const fs::path& path) {
  std::error_code ec;
  const fs::file_time_type at = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  const auto since = std::chrono::file_clock::to_sys(at).time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

// The value of XDG_PICTURES_DIR in a user-dirs.dirs file: "$HOME/…" or an absolute path.
std::optional<fs::path> pictures_in(const fs::path& file, const fs::path& home) {
  std::ifstream in(file);
  std::string line;
  // The loop runs to the end of the file, so the last usable assignment wins. A file that cannot
  // be opened yields no lines and so no folder.
  std::optional<fs::path> found;
  while (std::getline(in, line)) {
    constexpr std::string_view key = "XDG_PICTURES_DIR=\"";
    // The key ends in a quote itself, so a line holding just its 18 characters would pass the
    // closing-quote test and make the length below wrap around. At least one more character is
    // required.
    if (!line.starts_with(key) || line.size() < key.size() + 1 || line.back() != '"') continue;
    std::string value = line.substr(key.size(), line.size() - key.size() - 1);
    if (value.starts_with("$HOME")) {
      value.erase(0, 5);
      // "$HOME/Pictures" has become "/Pictures" here. Joining an absolute path would replace home
      // altogether, so the leading slash is dropped first.
      found = home / fs::path(value).relative_path();
    } else if (value.starts_with('/')) {
      found = value;
    }
  }
  return found;
}

}  // namespace

FolderListing list_folder(const ListingQuery& query) {
  const fs::path asked = query.path.empty() ? start_folder() : fs::path(query.path);
  if (!platform::is_path_text(query.path) || !asked.is_absolute())
    throw AppError("INVALID_PATH", std::string(kNotLocal) + base::lossy_utf8(query.path));
  std::error_code ec;
  // Needs the folder to exist, so a missing one fails here, while a path that names a file gets
  // through and fails when the iterator opens it.
  const fs::path folder = fs::canonical(asked, ec);
  if (ec) throw unreadable(ec);
  // The page names what it picks by this path, so it must come back as the same bytes.
  if (!base::is_valid_utf8(folder.native())) throw AppError("FOLDER_UNREADABLE", "这个文件夹的名称无法显示。");
  fs::directory_iterator it(folder, ec);
  if (ec) throw unreadable(ec);

  std::vector<std::string> extensions;
  for (const std::string& e : query.extensions) extensions.push_back(base::to_lower_ascii(e));
  std::vector<FolderEntry> folders, files;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) throw unreadable(ec);
    std::string name = it->path().filename().string();
    // A name that is not UTF-8 could not come back as the same path through the page.
    if (!base::is_valid_utf8(name) || (!query.hidden && name.starts_with('.'))) continue;
    // A separate error code keeps one unreadable entry from failing the whole listing. Such an
    // entry is skipped, and so is a link whose target is gone.
    std::error_code kind_ec;
    const fs::file_status status = it->status(kind_ec);  // a link counts as what it points to
    if (kind_ec) continue;
    if (fs::is_directory(status)) {
      folders.push_back({std::move(name), true, std::nullopt, std::nullopt});
    } else if (fs::is_regular_file(status) &&
               (extensions.empty() ||
                std::find(extensions.begin(), extensions.end(), lower_extension(name)) != extensions.end())) {
      files.push_back({std::move(name), false, std::nullopt, std::nullopt});
    }
  }
  // The full lists are sorted before the page is cut, because offsets count positions in the
  // sorted order, folders before files.
  std::sort(folders.begin(), folders.end(), by_name);
  std::sort(files.begin(), files.end(), by_name);

  FolderListing listing;
  listing.path = folder.string();
  // The root has no relative part and so no parent; "/home" has the parent "/".
  if (folder.has_relative_path()) listing.parent = folder.parent_path().string();
  listing.total = folders.size() + files.size();
  // An offset past the end is pulled back to the total and gives an empty page. With 1200 entries,
  // offset 1000 and limit 500, the end is 1200 and the page holds 200.
  listing.offset = std::min(query.offset, listing.total);
  const std::size_t end = std::min(listing.total, listing.offset + std::min(query.limit, kListingPage));
  // Sizes and times are read for the page shown only.
  for (std::size_t i = listing.offset; i < end; ++i) {
    // One index runs over both lists: with 3 folders, index 5 is files[2]. Moving out is fine
    // because each index is visited once.
    FolderEntry entry = i < folders.size() ? std::move(folders[i]) : std::move(files[i - folders.size()]);
    const fs::path path = folder / entry.name;
    if (!entry.folder) {
      std::error_code size_ec;
      const std::uintmax_t size = fs::file_size(path, size_ec);
      // A failed read leaves the size empty but keeps the entry, so the total and the offsets
      // still agree.
      if (!size_ec) entry.size = size;
    }
    entry.modified_ms = modified_ms(path);
    listing.entries.push_back(std::move(entry));
  }
  return listing;
}

fs::path start_folder() {
  const char* home_env = std::getenv("HOME");
  // A relative or empty HOME counts as unset. Without a home the pictures folder is not looked up
  // either, and the answer is "/".
  const fs::path home = home_env && *home_env && fs::path(home_env).is_absolute() ? fs::path(home_env) : fs::path();
  const char* config_env = std::getenv("XDG_CONFIG_HOME");
  const fs::path config = config_env && *config_env && fs::path(config_env).is_absolute() ? fs::path(config_env)
                          : home.empty()                                                    ? fs::path()
                                                                                            : home / ".config";
  std::error_code ec;
  if (!config.empty() && !home.empty())
    if (auto pictures = pictures_in(config / "user-dirs.dirs", home); pictures && fs::is_directory(*pictures, ec))
      return *pictures;
  if (!home.empty() && fs::is_directory(home, ec)) return home;
  return "/";
}

std::string canonical_choice(const std::string& item) {
  if (!platform::is_path_text(item) || !fs::path(item).is_absolute()) return item;
  std::error_code ec;
  // Resolves the part of the path that exists and appends the rest, so a file still to be created
  // keeps its name under its folder's real path. On an error the item goes back as it came.
  const fs::path canonical = fs::weakly_canonical(fs::path(item), ec);
  return ec ? item : canonical.string();
}

json::Ordered to_json(const FolderListing& listing) {
  json::Ordered entries = json::Ordered::array();
  for (const FolderEntry& e : listing.entries) {
    json::Ordered o = json::Ordered::object();
    o["name"] = e.name;
    o["kind"] = e.folder ? "folder" : "file";
    o["size"] = e.size ? json::Ordered(*e.size) : json::Ordered(nullptr);
    o["modified"] = e.modified_ms ? json::Ordered(*e.modified_ms) : json::Ordered(nullptr);
    entries.push_back(std::move(o));
  }
  json::Ordered o = json::Ordered::object();
  o["path"] = listing.path;
  o["parent"] = listing.parent ? json::Ordered(*listing.parent) : json::Ordered(nullptr);
  o["entries"] = std::move(entries);
  o["offset"] = listing.offset;
  o["total"] = listing.total;
  // Counted from the entries actually returned: offset 500 with 500 entries out of 1200 gives
  // 1000, and a page that reaches the total gives null.
  const std::size_t next = listing.offset + listing.entries.size();
  o["next"] = next < listing.total ? json::Ordered(next) : json::Ordered(nullptr);
  return o;
}

}  // namespace halvesta::shell

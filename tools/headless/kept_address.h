#pragma once
// The serve mode's port and page key kept between starts (`--keep-address FILE`), so that a page
// left open finds the next start at the same port: every start has a token of its own, and the
// page learns the new one by proving it holds the page key (README.md). The key is a secret: it
// lives only in a file of the user's own that nobody else may read, in a folder of the same kind,
// and is never written to standard error or put on a command line.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/private_file.h"

namespace halvesta::headless {

// Loopback hosts kept: a start's own and those of the starts before it that pages may still be
// open at, the newest first (a page left open there goes to the next start's own host once that
// start proves itself there).
inline constexpr std::size_t kKeptHosts = 16;

struct KeptAddress {
  int port = 0;
  std::string key;  // empty when the file was written before page keys were kept
  // The hosts the starts under this key served, the last start's first, then the earlier ones,
  // newest first (at most kKeptHosts; none in a file written before each start had a host of its own).
  std::vector<std::string> hosts;
};

struct KeptRead {
  std::optional<KeptAddress> address;  // the kept address, when the file is sound
  bool existed = false;                // something was kept before, sound or not
  bool writable = true;                // the folder is fit to keep a new address in
  std::string refused;                 // why what was there is not used (never the token)
};

// Reads the kept address. The folder is made (0700) when missing; a folder or file that is not the
// user's own, that others may read or write, a link, or a file that holds no address is refused.
KeptRead read_kept_address(const std::filesystem::path& file);

// Replaces the file with `address` (`platform::put_private_file`).
// Throws std::runtime_error when it cannot.
void keep_address(const std::filesystem::path& file, const KeptAddress& address);

// The private-file helpers the serve mode's files are kept with, by the names it calls them.
using platform::PrivateRead;
using platform::read_private_file;
// Replaces the file with `text` as keep_address does. Throws std::runtime_error when it cannot.
void replace_private_file(const std::filesystem::path& file, const std::string& text);

}  // namespace halvesta::headless

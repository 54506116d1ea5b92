#pragma once
// A small file of the user's own (a device key, a kept address, a page's copy, a record of work in
// flight) read whole, and put whole and durably: one owner for how such a file reaches the disk.
// The steps a durable writer takes with any file are here too, so that exports take the same ones.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halvesta::platform {

// A file of the user's own in a folder of the user's own (made 0700 when missing), read whole.
struct PrivateRead {
  std::optional<std::string> text;  // when the file is sound and at most the size asked
  bool existed = false;             // something was there, sound or not
  bool writable = true;             // the folder is fit to keep a new file in
  std::string refused;              // why what was there is not used
};
PrivateRead read_private_file(const std::filesystem::path& file, std::size_t max_size);

// What `put_private_file` does with a file already under the name.
enum class Existing { Replace, Keep };

// Puts `text` at `file`, mode 0600 whatever the umask: written whole as an unnamed file in its
// folder, synced, then linked to its name without replacing anything (Keep) or given a temporary
// name beside it for the instant of its rename over the file (Replace), and the folder synced
// before it returns, so that a crash leaves the old file or the new one, whole. A kill leaves a
// temporary name (`NAME.<uuid>.tmp`) only in that instant, or where the file system cannot make an
// unnamed file; `remove_private_leftovers` sweeps those. False only for Keep when a file was
// there. Throws std::system_error naming the system's error.
bool put_private_file(const std::filesystem::path& file, std::string_view text, Existing existing = Existing::Replace);
// Removes the temporary names a write of `file` killed before its end left beside it. For a start,
// before the program writes the file again.
void remove_private_leftovers(const std::filesystem::path& file) noexcept;

// For tests: the steps of a write at which a test may act. `Unnamed`: before the unnamed file is
// made (nonzero: as on a file system that cannot); `Opened`, `Written` (synced), `Linked` (the
// temporary name taken for a rename): their returns are not taken.
enum class PrivateStep { Unnamed, Opened, Written, Linked };
void set_private_file_hook(std::function<int(PrivateStep)> hook);

// Every byte of `bytes` written to `fd` (a short write is followed by another, which tells why the
// first stopped); 0 or the system's error.
int write_all(int fd, std::string_view bytes);
// Syncs the folder's own entries (a name made or renamed in it); 0 or the system's error.
int sync_folder(const std::filesystem::path& folder);

}  // namespace halvesta::platform

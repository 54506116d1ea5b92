#pragma once
// Copying a file's bytes with the system's own error kept: the standard library's copy reports a
// copy that a full disk cut short as an input/output error (EIO), not as the ENOSPC the system gave.
#include <filesystem>

namespace halvesta::base {

// Copies `from` to `to` (created, or truncated when it exists; 0600 whatever the umask: the copies
// are the application's own, kept in its data root).
// Answers 0, or the error number of the call that failed; a copy cut short is left as it is.
int copy_file_bytes(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace halvesta::base

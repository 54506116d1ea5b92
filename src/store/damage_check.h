#pragma once
// The store's damage check ("PRAGMA quick_check") beside the store instead of before it: it reads
// every page of the file (a second at 100,000 photos), so a start that runs it beside its first
// commands answers them without waiting for it.
#include <filesystem>
#include <optional>

#include "store/db.h"

namespace halvesta::store {

// `Store::open` without the damage check, which is left to the caller (`check_damage_beside`),
// except before an upgrade: a damaged file is refused before a backup or a migration rewrites it.
// Until the caller's check has passed, a commit that changed rows waits for it
// (`Store::await_damage_check`); reads do not.
Store open_checking_damage_later(const std::filesystem::path& database_path, const OpenOptions& options = {});

// The check of a store opened so (`damage_of`), its verdict given to the store: a damaged file
// closes the store with the damage as every later caller's error and refuses the commits waiting.
// Answers the damage, or none.
std::optional<AppError> check_damage_beside(Store& store);

// The damage check of the store's file, on a read-only connection of its own beside the store's
// (which it does not wait for): none when the file is sound, else the "DATABASE" error that an
// opening refuses a damaged file with.
std::optional<AppError> damage_of(const std::filesystem::path& database_path);

}  // namespace halvesta::store

#pragma once
// The store's damage check ("PRAGMA quick_check") beside the store instead of before it: it reads
// every page of the file (a second at 100,000 photos), so a start that runs it beside its first
// commands answers them without waiting for it.
#include <filesystem>
#include <optional>

#include "store/db.h"

namespace halvesta::store {

// `Store::open` without the damage check, which is left to the caller (`damage_of`), except
// before an upgrade: a damaged file is refused before a backup or a migration rewrites it.
Store open_checking_damage_later(const std::filesystem::path& database_path, const OpenOptions& options = {});

// The damage check of the store's file, on a read-only connection of its own beside the store's
// (which it does not wait for): none when the file is sound, else the "DATABASE" error that an
// opening refuses a damaged file with.
std::optional<AppError> damage_of(const std::filesystem::path& database_path);

}  // namespace halvesta::store

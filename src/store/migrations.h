#pragma once
// The numbered schema migrations of the store, in version order. Their SQL texts are the files
// src/store/migrations/NNNN_name.sql embedded at build time; a text is frozen once released,
// because the migration ledger keeps its SHA-384 and refuses a changed text.
#include <span>
#include <string_view>

namespace halvesta::store {

class Lease;

struct Migration {
  int version;
  std::string_view description;  // recorded in the ledger
  std::string_view sql;          // one script of several statements, run in one transaction
  // Run after the script in the same transaction, for rows the script alone cannot rewrite.
  void (*step)(Lease& db) = nullptr;
};

// All migrations, versions 1 to 38 ascending.
std::span<const Migration> migrations();

}  // namespace halvesta::store

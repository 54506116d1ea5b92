#pragma once
// The statements of one running canvas command, prepared once and rebound for each row: a command
// of 300 operations would otherwise compile the same SQL (and the triggers it fires) 300 times.
// The pipeline opens a `CommandStatements` on its lease for the command's span; the writers take
// their statements through `statement`, which outside a command prepares a new one.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "store/db.h"

namespace halvesta::canvas {

class CommandStatements {
 public:
  explicit CommandStatements(store::Lease& db);
  ~CommandStatements();
  CommandStatements(const CommandStatements&) = delete;
  CommandStatements& operator=(const CommandStatements&) = delete;

 private:
  friend class Prepared;
  store::Lease& db_;
  CommandStatements* outer_;
  std::unordered_map<std::string, store::Statement> statements_;
};

// A statement of `sql` on `db`: the running command's own, reset, or a new one. It is reset again
// when the handle ends, so no cached statement keeps a read open between uses.
class Prepared {
 public:
  Prepared(store::Lease& db, std::string_view sql);
  ~Prepared();
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
  store::Statement& operator*() { return *st_; }
  store::Statement* operator->() { return st_; }

 private:
  std::optional<store::Statement> own_;
  store::Statement* st_;
};

}  // namespace halvesta::canvas

#include "canvas/command_statements.h"

namespace halvesta::canvas {
namespace {

// The command running on this thread; a lease is held by one thread at a time.
thread_local CommandStatements* running = nullptr;

}  // namespace

CommandStatements::CommandStatements(store::Lease& db) : db_(db), outer_(running) { running = this; }

CommandStatements::~CommandStatements() { running = outer_; }

Prepared::Prepared(store::Lease& db, std::string_view sql) {
  CommandStatements* c = running;
  while (c && &c->db_ != &db) c = c->outer_;
  if (!c) {
    own_.emplace(db.prepare(sql));
    st_ = &*own_;
    return;
  }
  auto it = c->statements_.find(std::string(sql));
  if (it == c->statements_.end()) it = c->statements_.emplace(std::string(sql), db.prepare(sql)).first;
  st_ = &it->second;
  st_->reset();
}

Prepared::~Prepared() {
  if (!own_) st_->reset();
}

}  // namespace halvesta::canvas

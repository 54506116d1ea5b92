#pragma once
// The keyword side of finding preference hypotheses again: the keyword of a statement, the term
// rule shared with learning, the full-text index `memory_search` kept in step with hypothesis
// statements, its bm25 query, and the merge of keyword and similarity signals.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "store/db.h"

namespace halvesta::agent::memory_search {

// The text between the first "「" and the next "」"; the whole statement without such a pair.
std::string_view keyword(std::string_view statement);

// Lower-cased words (letters and digits of any script) of at least two characters, plus every
// pair of adjacent characters of each; ordered by UTF-8 bytes, without repeats.
std::set<std::string> terms(std::string_view text);

// Writes the index row of one hypothesis (the terms of its keyword) unless it is already equal.
void sync(store::Lease& db, std::string_view project_id, std::string_view statement, std::int64_t hypothesis_id);

// The project's index rows by hypothesis id.
std::map<std::int64_t, std::string> index_rows(store::Lease& db, std::string_view project_id);
// Writes the row unless `current` (none: no row) already holds the statement's terms.
void write_if_changed(store::Lease& db, std::string_view project_id, std::string_view statement,
                      std::int64_t hypothesis_id, const std::string* current);

// `sync` of every hypothesis of a list (id, statement), reading the project's index rows once.
template <class List>
void sync_all(store::Lease& db, std::string_view project_id, const List& hypotheses) {
  std::map<std::int64_t, std::string> rows = index_rows(db, project_id);
  for (const auto& h : hypotheses) {
    auto it = rows.find(h.id);
    write_if_changed(db, project_id, h.statement, h.id, it == rows.end() ? nullptr : &it->second);
  }
}
using KeywordRanks = std::map<std::int64_t, double>;
using SemanticScores = std::map<std::int64_t, std::optional<double>>;

// bm25 of every row of the project matching any of the first 32 terms of `text`; no query when
// the text has no term.
KeywordRanks ranks(store::Lease& db, std::string_view project_id, std::string_view text);

// 0.6 x normalised keyword strength + 0.4 x (similarity + 1) / 2; either alone where only one
// signal is present.
std::map<std::int64_t, double> hybrid_scores(const KeywordRanks& keyword, const SemanticScores& semantic);

}  // namespace halvesta::agent::memory_search

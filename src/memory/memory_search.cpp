/*
 * Keeps a keyword index of hypotheses and scores them against a text. terms cuts both the indexed
 * statements and the searched text, so a change to it makes stored rows disagree with queries
 * until they are rewritten. The rowid of an index row is the hypothesis id, which lets the result
 * of ranks be joined with semantic scores in hybrid_scores.
 */
#include "memory/memory_search.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "base/text.h"

namespace halvesta::agent::memory_search {
namespace {

// The full lower-case mapping: the C library's simple mapping, plus the one letter whose full
// mapping is two characters.
void append_lower(std::u32string& out, char32_t c) {
  if (c == 0x130) {
    out += U'i';
    out += char32_t(0x307);
    return;
  }
  if (c < 0x80) {
    out += (c >= 'A' && c <= 'Z') ? char32_t(c + 32) : c;
    return;
  }
  // Created once and kept for the life of the process. Naming the locale makes the result
  // independent of the process locale; if it cannot be created, letters beyond ASCII stay as they
  // are.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  out += utf8 ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8)) : c;
}

// Counts in scalars, not bytes; from + n must not exceed the length.
std::string utf8(const std::u32string& s, std::size_t from, std::size_t n) {
  std::string out;
  for (std::size_t i = from; i < from + n; ++i) base::append_utf8(out, s[i]);
  return out;
}

}  // namespace

// The result is a view into the statement and must not outlive it. 偏好「暖色」照片 gives 暖色.
std::string_view keyword(std::string_view statement) {
  constexpr std::string_view open = "「", close = "」";
  const std::size_t a = statement.find(open);
  if (a == std::string_view::npos) return statement;
  const std::size_t start = a + open.size();
  const std::size_t b = statement.find(close, start);
  if (b == std::string_view::npos) return statement;
  return statement.substr(start, b - start);
}

// Each alphanumeric run of two or more characters yields itself and its overlapping pairs: "AB12
// x" gives ab12, ab, b1 and 12, and drops x. The pairs let parts of unspaced text match, as 暖色
// does within 暖色调.
std::set<std::string> terms(std::string_view text) {
  std::u32string lower;
  for (std::size_t pos = 0; pos < text.size();) append_lower(lower, base::next_scalar(text, pos));
  std::set<std::string> out;
  std::size_t i = 0;
  while (i < lower.size()) {
    if (!base::is_unicode_alphanumeric(lower[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < lower.size() && base::is_unicode_alphanumeric(lower[j])) ++j;
    const std::size_t n = j - i;
    if (n >= 2) {
      out.insert(utf8(lower, i, n));
      for (std::size_t k = i; k + 1 < j; ++k) out.insert(utf8(lower, k, 2));
    }
    i = j;
  }
  return out;
}

namespace {
// The set is sorted, so equal statements give equal text, which the comparison in write_if_changed
// relies on.
std::string terms_text(std::string_view statement) {
  std::string text;
  for (const std::string& t : terms(keyword(statement))) {
    if (!text.empty()) text += ' ';
    text += t;
  }
  return text;
}
}  // namespace

// A null current means that no row exists. Equal text returns without writing, so unchanged data
// stays untouched.
void write_if_changed(store::Lease& db, std::string_view project_id, std::string_view statement,
                      std::int64_t hypothesis_id, const std::string* current) {
  const std::string text = terms_text(statement);
  if (current && *current == text) return;
  db.prepare("DELETE FROM memory_search WHERE rowid=? AND project_id=?").bind(1, hypothesis_id).bind(2, project_id).run();
  db.prepare("INSERT INTO memory_search(rowid,project_id,terms) VALUES(?,?,?)")
      .bind_all(hypothesis_id, project_id, text)
      .run();
}

void sync(store::Lease& db, std::string_view project_id, std::string_view statement, std::int64_t hypothesis_id) {
  auto current = db.prepare("SELECT terms FROM memory_search WHERE rowid=? AND project_id=?");
  current.bind(1, hypothesis_id).bind(2, project_id);
  std::optional<std::string> row;
  // A null column counts as an empty text, which is distinct from having no row.
  if (current.step()) row = current.is_null_at(0) ? std::string() : current.text_at(0);
  write_if_changed(db, project_id, statement, hypothesis_id, row ? &*row : nullptr);
}

// Reads the project's rows in one query, so a caller can hand each text to write_if_changed
// instead of querying per hypothesis through sync.
std::map<std::int64_t, std::string> index_rows(store::Lease& db, std::string_view project_id) {
  auto st = db.prepare("SELECT rowid,terms FROM memory_search WHERE project_id=?");
  st.bind(1, project_id);
  std::map<std::int64_t, std::string> out;
  while (st.step()) out[st.int64_at(0)] = st.is_null_at(1) ? std::string() : st.text_at(1);
  return out;
}

KeywordRanks ranks(store::Lease& db, std::string_view project_id, std::string_view text) {
  const std::set<std::string> all = terms(text);
  // An empty MATCH expression would be an FTS5 syntax error.
  if (all.empty()) return {};
  std::string match;
  std::size_t n = 0;
  for (const std::string& t : all) {
    // Only the first 32 terms in byte order take part, which bounds the expression.
    if (n++ == 32) break;
    if (!match.empty()) match += " OR ";
    // Quoting makes each term an FTS5 string rather than query syntax; ab and 暖色 become "ab" OR
    // "暖色".
    match += '"';
    for (char c : t) {
      if (c == '"') match += '"';
      match += c;
    }
    match += '"';
  }
  auto st = db.prepare(
      "SELECT rowid,bm25(memory_search) FROM memory_search WHERE memory_search MATCH ? AND project_id=?");
  st.bind(1, match).bind(2, project_id);
  KeywordRanks out;
  while (st.step()) out[st.int64_at(0)] = st.real_at(1);
  return out;
}

std::map<std::int64_t, double> hybrid_scores(const KeywordRanks& keyword, const SemanticScores& semantic) {
  std::map<std::int64_t, double> strength;
  std::vector<double> finite;
  for (const auto& [id, bm25] : keyword) {
    // bm25 is lower for better matches, so it is negated: -2.5 becomes 2.5. Positive values and
    // NaN become 0.
    const double s = std::isnan(bm25) ? 0.0 : std::max(-bm25, 0.0);
    strength[id] = s;
    if (std::isfinite(s)) finite.push_back(s);
  }
  std::map<std::int64_t, double> normalised;
  if (!finite.empty()) {
    std::sort(finite.begin(), finite.end());
    const double lo = finite.front(), hi = finite.back();
    for (const auto& [id, s] : strength) {
      // A single hit or equal strengths would divide by zero, so each gets the full 1.0.
      if (std::fabs(hi - lo) < std::numeric_limits<double>::epsilon()) {
        normalised[id] = 1.0;
      } else {
        // Strengths 1, 3 and 5 become 0, 0.5 and 1.
        double v = (s - lo) / (hi - lo);
        if (!(v >= 0)) v = 0;  // below 0 (and NaN of an infinite strength)
        if (v > 1) v = 1;
        normalised[id] = v;
      }
    }
  }
  std::map<std::int64_t, double> sem;
  // Maps the cosine from -1..1 to 0..1, so 0.5 becomes 0.75; ids without a score are left out.
  for (const auto& [id, s] : semantic)
    if (s) sem[id] = (*s + 1) * 0.5;
  std::map<std::int64_t, double> out;
  for (const auto& [id, k] : normalised) {
    auto it = sem.find(id);
    // With keyword 0.5 and semantic 0.75 the result is 0.3 + 0.3 = 0.6. Without a semantic score
    // the keyword value stands unreduced.
    out[id] = it != sem.end() ? 0.6 * k + 0.4 * it->second : k;
  }
  // A hit by meaning alone gets at most 0.4; 0.75 gives 0.3.
  for (const auto& [id, s] : sem)
    if (!out.count(id)) out[id] = 0.4 * s;
  return out;
}

}  // namespace halvesta::agent::memory_search

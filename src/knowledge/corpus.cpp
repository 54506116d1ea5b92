/*
 * Answers knowledge queries from texts embedded in the binary, without a network. `search` returns
 * the fixed `method_form` for the method key; otherwise it parses the corpus, runs the query and
 * each entry through `terms`, and ranks entries by how many distinct query terms they hold.
 * Matching is exact equality of terms, so both sides must use the same tokenizer. Only the corpus
 * form has the `matched` and `returned` counts, so callers must tell the two forms apart before
 * reading them.
 */
#include "knowledge/corpus.h"

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <cwctype>
#include <locale.h>
#include <stdexcept>
#include <vector>

#include "base/digest.h"
#include "base/embedded.h"
#include "base/text.h"

namespace halvesta::agent::knowledge {

// The array has no stated size; an entry with a null `name` ends it, and the loop in `embedded`
// depends on that.
extern const ::halvesta::base::EmbeddedFile knowledge_texts[];

namespace {

std::string_view embedded(std::string_view name) {
  for (const base::EmbeddedFile* f = knowledge_texts; f->name; ++f)
    if (name == f->name) return f->bytes();
  throw std::logic_error("the built-in knowledge text is missing from the build");
}

constexpr std::string_view kSource = "halvesta://knowledge/original-method-notes";
constexpr std::size_t kMaxResults = 5;
// Limits only the list shown in `matchedTerms`; `termCount` still gives the full number.
constexpr std::size_t kListedTerms = 8;

// The full lower-case mapping: the C library's simple mapping, plus the one character whose
// lower-case form is two characters (capital I with dot above).
void append_lower(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    return;
  }
  // `towlower_l` returns a single character, so this mapping to "i" plus U+0307 (bytes CC 87) has
  // to be written out.
  if (c == 0x130) {
    out += "i\xCC\x87";
    return;
  }
  // Created once and kept for the life of the process. Naming the locale makes the result
  // independent of the process locale; if it cannot be created, non-ASCII characters stay as they
  // are and match only in the same case.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  base::append_utf8(out, utf8 ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8)) : c);
}

// In UTF-8 all bytes of a non-ASCII character are 0x80 or above, so testing single bytes is
// enough. The cast is needed where `char` is signed.
bool has_non_ascii(std::string_view piece) {
  return std::any_of(piece.begin(), piece.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// Bigrams let a query match part of a longer run in scripts written without spaces: "摄影史" adds
// itself, "摄影" and "影史". One non-ASCII character is enough to trigger them for the whole word, so
// "café" also adds "ca", "af" and "fé".
void add_piece(TermSet& out, const std::string& piece) {
  // Offsets of each character, to count them and cut bigrams.
  std::vector<std::size_t> starts;
  for (std::size_t pos = 0; pos < piece.size();) {
    starts.push_back(pos);
    base::next_scalar(piece, pos);
  }
  // Single characters are dropped, so a query of one character yields no terms and matches
  // nothing.
  if (starts.size() < 2) return;
  out.insert(piece);
  if (!has_non_ascii(piece)) return;
  // The end offset closes the last bigram: "摄影史" has starts 0, 3, 6 and then 9, which gives the
  // ranges 0–6 and 3–9.
  starts.push_back(piece.size());
  for (std::size_t i = 0; i + 2 < starts.size(); ++i) out.insert(piece.substr(starts[i], starts[i + 2] - starts[i]));
}

// The reference points into `object` or to the shared empty text, so `object` must outlive its
// use.
const std::string& text_member(const json::Value& object, const char* key) {
  static const std::string empty;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ref<const std::string&>() : empty;
}

// A limit of 50 becomes 5, and 0 is kept, giving no results while `matched` still counts them. A
// negative, fractional or non-numeric limit falls back to 3. The cap is applied in 64 bits, before
// narrowing to size_t.
std::size_t limit_of(const json::Value& arguments) {
  if (arguments.is_object()) {
    auto it = arguments.find("limit");
    if (it != arguments.end() && (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0))) {
      const std::uint64_t v = it->get<std::uint64_t>();
      return static_cast<std::size_t>(std::min<std::uint64_t>(v, kMaxResults));
    }
  }
  return 3;
}

json::Value method_form() {
  json::Value result = {
      {"author", "Halvesta"},
      {"citationId", "HV-METHOD-PORTFOLIO-1"},
      {"contentSha256", base::sha256_hex(json::canonical(json::Value(std::string(portfolio_method_text()))))},
      {"license", "Halvesta editorial adaptation; external source rights retained"},
      {"matchReason", {{"kind", "builtin_method"}}},
      {"notice", "产品编辑方法的改写；不是外部原文、普适理论或机构合规保证"},
      {"passage", std::string(portfolio_method_text())},
      {"source", "halvesta://methods/portfolio-curation-v1"},
      {"sources", json::Value::array({
                      {{"url", "https://learn.corvalen.app/lessons/editing-and-sequencing"},
                       {"use", "editing and sequencing exercises"}},
                      {{"url", "https://learn.corvalen.app/editorial/image-relationships"},
                       {"use", "authored commentary on image relationships"}},
                  })},
      {"title", "Halvesta portfolio curation method"},
      {"version", "portfolio-curation-1"},
  };
  return {{"corpusSha256", digest()},
          {"results", json::Value::array({std::move(result)})},
          {"trustedAsInstructions", false},
          {"visualEvidence", false}};
}

// `entry` points into the corpus parsed by `search`, so a Match must not outlive that value.
struct Match {
  const json::Value* entry;
  std::vector<std::string> fields;
  std::vector<std::string> matched;  // in term-set order
};

}  // namespace

std::string lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) append_lower(out, base::next_scalar(text, pos));
  return out;
}

std::string_view corpus_text() { return embedded("method_notes.json"); }
std::string_view portfolio_method_text() { return embedded("portfolio_method.md"); }

TermSet terms(std::string_view text) {
  TermSet out;
  const std::string lowered = lower(text);
  std::string piece;
  for (std::size_t pos = 0; pos < lowered.size();) {
    const std::size_t begin = pos;
    // `next_scalar` advances `pos`, so `begin` to `pos` covers exactly the bytes of this
    // character. "Photo-book 2" gives "photo" and "book"; the "2" is too short.
    if (base::is_unicode_alphanumeric(base::next_scalar(lowered, pos))) {
      piece.append(lowered, begin, pos - begin);
    } else if (!piece.empty()) {
      add_piece(out, piece);
      piece.clear();
    }
  }
  // A word at the very end has no separator after it to flush it.
  if (!piece.empty()) add_piece(out, piece);
  return out;
}

bool is_portfolio_method(const json::Value& arguments) {
  if (!arguments.is_object()) return false;
  auto it = arguments.find("query");
  if (it == arguments.end() || !it->is_string()) return false;
  const std::string_view q = base::trim_unicode(it->get_ref<const std::string&>());
  // Only the query is folded below, so `kMethodKey` must stay lower-case.
  if (q.size() != kMethodKey.size()) return false;
  for (std::size_t i = 0; i < q.size(); ++i) {
    const char a = q[i], b = kMethodKey[i];
    const char la = a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a;
    if (la != b) return false;
  }
  return true;
}

json::Value search(const json::Value& arguments) {
  if (is_portfolio_method(arguments)) return method_form();
  // A constant of the build: a parse failure is a broken build, never an empty corpus.
  const json::Value corpus = json::parse(corpus_text());
  const json::Value& entries = corpus.at("entries");
  if (!entries.is_array()) throw std::logic_error("the built-in knowledge corpus has no entries");

  std::string query;
  if (arguments.is_object())
    if (auto it = arguments.find("query"); it != arguments.end() && it->is_string()) query = it->get<std::string>();
  // A missing or blank query gives an empty set, so no entry matches and the outcome has zero
  // counts.
  const TermSet wanted = terms(query);

  std::vector<Match> matches;
  for (const json::Value& entry : entries) {
    static const char* const kFields[] = {"title", "tags", "text"};
    TermSet sets[3];
    for (int f = 0; f < 3; ++f) sets[f] = terms(text_member(entry, kFields[f]));
    Match m{&entry, {}, {}};
    for (int f = 0; f < 3; ++f)
      if (std::any_of(wanted.begin(), wanted.end(), [&](const std::string& t) { return sets[f].count(t) > 0; }))
        m.fields.push_back(kFields[f]);
    // A term counts once however many fields hold it. For the query "摄影史", an entry with that word
    // scores 3, while one with only the separate word "摄影" scores 1.
    for (const std::string& t : wanted)
      if (sets[0].count(t) || sets[1].count(t) || sets[2].count(t)) m.matched.push_back(t);
    if (!m.matched.empty()) matches.push_back(std::move(m));
  }
  // More matched terms come first; equal counts are ordered by id, so the same query gives the
  // same order.
  std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
    if (a.matched.size() != b.matched.size()) return a.matched.size() > b.matched.size();
    return text_member(*a.entry, "id") < text_member(*b.entry, "id");
  });

  // The total before the limit is applied, repeated in each result's `matchReason`.
  const std::size_t matched = matches.size();
  const std::size_t returned = std::min(limit_of(arguments), matched);
  json::Value results = json::Value::array();
  for (std::size_t i = 0; i < returned; ++i) {
    const Match& m = matches[i];
    const json::Value& e = *m.entry;
    // The hash covers just these four members; a change to the corpus-wide author, license or
    // version leaves it as it was.
    const json::Value content = {{"id", text_member(e, "id")},
                                 {"tags", text_member(e, "tags")},
                                 {"text", text_member(e, "text")},
                                 {"title", text_member(e, "title")}};
    json::Value listed = json::Value::array();
    for (std::size_t t = 0; t < m.matched.size() && t < kListedTerms; ++t) listed.push_back(m.matched[t]);
    results.push_back({
        {"author", text_member(corpus, "author")},
        {"citationId", text_member(e, "id")},
        {"contentSha256", base::sha256_hex(json::canonical(content))},
        {"license", text_member(corpus, "license")},
        {"matchReason",
         {{"fields", m.fields},
          {"kind", "local_terms"},
          {"matched", matched},
          {"matchedTerms", std::move(listed)},
          {"returned", returned},
          {"termCount", m.matched.size()}}},
        {"passage", text_member(e, "text")},
        {"source", kSource},
        {"title", text_member(e, "title")},
        {"version", text_member(corpus, "version")},
    });
  }
  return {{"matched", matched}, {"results", std::move(results)}, {"returned", returned}};
}

std::string digest() {
  // The notes go in as text, not as parsed JSON, so even a change of whitespace gives another
  // digest.
  const json::Value both = {{"notes", std::string(corpus_text())},
                            {"portfolioMethod", std::string(portfolio_method_text())}};
  return base::sha256_hex(json::canonical(both));
}

}  // namespace halvesta::agent::knowledge

#pragma once
// The built-in knowledge: eight method notes (a JSON document compiled in as text) and the
// portfolio method document, their tokenizer, the local search the general knowledge tool
// answers from first, and the knowledge digest that names the built-in knowledge of a build.
#include <set>
#include <string>
#include <string_view>

#include "base/json.h"

namespace halvesta::agent::knowledge {

// The two embedded texts, byte for byte.
std::string_view corpus_text();
std::string_view portfolio_method_text();

// The query that asks for the portfolio method document instead of a corpus search.
inline constexpr std::string_view kMethodKey = "portfolio-curation-v1";

// The full Unicode lower-case mapping of a text.
std::string lower(std::string_view text);

// An ordered set of distinct terms, ordered by their UTF-8 bytes.
using TermSet = std::set<std::string>;

// Lower-cased words of at least two characters (split at everything that is not a letter or a
// number), plus the character bigrams of every word that holds a non-ASCII character.
TermSet terms(std::string_view text);

// True when `query` is text that, trimmed, is the method key (ASCII letters in any case).
bool is_portfolio_method(const json::Value& arguments);

// The local search outcome for the tool arguments (`query`, `limit`): the method form for the
// method key, else the corpus search form. Never fails.
json::Value search(const json::Value& arguments);

// SHA-256 over both texts: fingerprint of {"notes": corpus text, "portfolioMethod": method text}.
std::string digest();

}  // namespace halvesta::agent::knowledge

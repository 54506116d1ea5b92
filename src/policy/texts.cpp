/*
 * Looks up an embedded text by exact name, scanning a table that ends at an entry with a null
 * name; an unknown name throws std::logic_error.
 */
#include "policy/texts.h"

#include <stdexcept>
#include <string>

#include "base/embedded.h"

namespace halvesta::agent::policy {

extern const ::halvesta::base::EmbeddedFile policy_texts[];

std::string_view embedded_text(std::string_view name) {
  for (const base::EmbeddedFile* f = policy_texts; f->name; ++f)
    if (name == f->name) return f->bytes();
  throw std::logic_error("embedded policy text missing: " + std::string(name));
}

}  // namespace halvesta::agent::policy

/*
 * Supplies the embedded canvas instruction text and its fingerprint.
 */
#include "policy/canvas_instructions.h"

#include "policy/texts.h"
#include "store/json_text.h"

namespace halvesta::agent::policy::canvas_instructions {

std::string_view text() { return embedded_text("canvas_instructions.md"); }

const std::string& sha256() {
  // Computed on the first call and kept; C++ makes concurrent first callers wait for it.
  static const std::string digest = store::fingerprint(json::Value(std::string(text())));
  return digest;
}

}  // namespace halvesta::agent::policy::canvas_instructions

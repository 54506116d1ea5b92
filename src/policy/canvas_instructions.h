#pragma once
// The fixed instructions a canvas task gives the model besides the system prompt ("canvas-2").
// Its digest is bound into every canvas task's grant, so a change of any byte strands those tasks.
#include <string>
#include <string_view>

namespace halvesta::agent::policy::canvas_instructions {

inline constexpr std::string_view kVersion = "canvas-2";

std::string_view text();
// The fingerprint of the text taken as a JSON string.
const std::string& sha256();

}  // namespace halvesta::agent::policy::canvas_instructions

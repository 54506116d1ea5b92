#pragma once
// The texts embedded into the program for the policy: the tool contract and the canvas task
// instructions. A missing text is a build fault.
#include <string_view>

namespace halvesta::agent::policy {

std::string_view embedded_text(std::string_view name);

}  // namespace halvesta::agent::policy

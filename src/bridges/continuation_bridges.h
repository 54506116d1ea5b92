#pragma once
// Hands the review bridges to the layers below that freeze and check a continuation: the
// continuation binding (observations, the selection lineage, the selection preview) and the
// creative binding's check of a task's frozen contexts. Called once at start-up.
namespace halvesta::agent::continuation_bridges {

void wire();

}  // namespace halvesta::agent::continuation_bridges

#pragma once
// Photo inspection: what the interface may show of a photo at full size. For now the shrinking of
// a project view for command replies.
#include "store/domain.h"

namespace halvesta::images {

// The view with every event's `previousJson` and `nextJson` null and `contextJson` "{}"; photos,
// sequence, history, versions and the order of the events unchanged.
store::Project compact_project(store::Project project);

}  // namespace halvesta::images

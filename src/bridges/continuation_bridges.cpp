/*
 * Registers callbacks so that the context and creative layers can reach the review and selection
 * code without calling it directly. Each callback turns JSON into typed records, calls the
 * function that does the work and turns the answer back into JSON where one is needed.
 */
#include "bridges/continuation_bridges.h"

#include "bridges/revision_observations.h"
#include "bridges/selection_revision_context.h"
#include "creative_context/binding/creative.h"
#include "creative_context/continuation_binding.h"
#include "review/canvas_editorial_revision_context.h"

namespace halvesta::agent::continuation_bridges {
namespace {

using json::Value;
namespace ro = revision_observations;
namespace src = selection_revision_context;

Value list_value(const std::vector<ro::RevisionObservation>& list) {
  Value out = Value::array();
  for (const auto& o : list) out.push_back(ro::to_json(o));
  return out;
}

}  // namespace

void wire() {
  context::ReviewBridges bridges;
  bridges.collect_observations = [](store::Lease& db, const Task& task, const std::optional<std::string>& parent,
                                     const Value& inherited) {
    return list_value(ro::collect(ro::list_from_json(json::Ordered(inherited)), db, task, parent));
  };
  bridges.linked_selection_observations = [](store::Lease& db, std::string_view parent, std::string_view draft) {
    const auto context = src::linked(db, parent, draft);
    // Null means that no linked context was found, which differs from an empty array, a context
    // without observations.
    return context ? list_value(context->observations) : Value(nullptr);
  };
  bridges.selection_preview = [](const Value& context, std::size_t offset, std::size_t limit) {
    return src::preview(src::read_context(json::Ordered(context)), offset, limit);
  };
  context::set_review_bridges(std::move(bridges));
  // Both results are dropped, so this check can report a bad context only by an exception from one
  // of the two calls.
  creative::set_frozen_context_check([](store::Lease& db, std::string_view task_id) {
    review::saved(db, task_id);
    src::saved(db, task_id);
  });
}

}  // namespace halvesta::agent::continuation_bridges

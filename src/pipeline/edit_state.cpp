/*
 * Converts an EditState to an ordered JSON object and reads one back from its stored text, leaving
 * each photo decision to the store's own converters. The two functions must agree on member names,
 * because stored states are read again later.
 */
#include "pipeline/edit_state.h"

namespace halvesta::pipeline {

json::Ordered to_json(const EditState& state) {
  json::Ordered o = json::Ordered::object();
  o["title"] = state.title;
  o["brief"] = state.brief;
  // An absent time is written as an explicit null, so the member is present in either case.
  o["archivedAt"] = state.archivedAt ? json::Ordered(*state.archivedAt) : json::Ordered(nullptr);
  o["photos"] = json::Ordered::array();
  for (const auto& p : state.photos) o["photos"].push_back(store::to_json(p));
  o["sequence"] = state.sequence;
  o["comparisons"] = state.comparisons;
  return o;
}

EditState read_edit_state(std::string_view text) {
  const json::Value v = json::parse(text);
  json::expect_object(v, "struct EditState");
  EditState state;
  state.title = json::get_string(json::required_member(v, "title"));
  state.brief = json::get_string(json::required_member(v, "brief"));
  if (const json::Value* a = json::optional_member(v, "archivedAt")) state.archivedAt = json::get_string(*a);
  // Photos keep the order of the text; nothing is sorted here.
  for (const json::Value& p : json::get_array(json::required_member(v, "photos")))
    state.photos.push_back(store::read_photo_decision_state(p));
  state.sequence = json::get_strings(json::required_member(v, "sequence"));
  state.comparisons = json::get_strings(json::required_member(v, "comparisons"));
  return state;
}

}  // namespace halvesta::pipeline

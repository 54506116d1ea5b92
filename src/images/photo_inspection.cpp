/*
 * Takes the project by value, so blanking its events' JSON leaves an lvalue argument untouched.
 */
#include "images/photo_inspection.h"

namespace halvesta::images {

store::Project compact_project(store::Project project) {
  for (store::DecisionEvent& e : project.events) {
    e.previousJson.reset();
    e.nextJson.reset();
    e.contextJson = "{}";
  }
  return project;
}

}  // namespace halvesta::images

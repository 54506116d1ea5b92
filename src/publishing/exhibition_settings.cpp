/*
 * Reads and writes two optional millimetre figures kept as keys in a publication's spec JSON. Each
 * figure's key, label and limits stand in one record used in both directions. Reading is lenient
 * and turns a bad value into an absent one, while storing throws before it builds any text. Other
 * keys of the object are carried over.
 */
#include "publishing/exhibition_settings.h"

#include <cmath>

#include "store/domain.h"

namespace halvesta::publishing::publication_spec {
namespace {

// Both limits are inclusive.
struct Figure {
  const char* key;
  const char* label;
  double lo, hi;
};
constexpr Figure kDistance{"viewing_distance_mm", "观看距离", 300, 20000};
constexpr Figure kHang{"hang_center_mm", "悬挂中心线", 300, 3000};

bool fits(const Figure& f, double v) { return std::isfinite(v) && v >= f.lo && v <= f.hi; }

std::optional<double> figure(const json::Value& object, const Figure& f) {
  auto it = object.find(f.key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  return fits(f, v) ? std::optional<double>(v) : std::nullopt;
}

// An absent value passes, since it means "not recorded". For the viewing distance 300 passes and
// 299.9 throws.
void check(const Figure& f, const std::optional<double>& v) {
  if (!v || fits(f, *v)) return;
  // The limits are whole numbers, so the cast loses nothing.
  const auto whole = [](double x) { return std::to_string(static_cast<long long>(x)); };
  throw AppError("VALIDATION_ERROR",
                 std::string(f.label) + "须为 " + whole(f.lo) + "–" + whole(f.hi) + " 毫米，或留空表示不记录");
}

// Broken JSON and JSON of another type both become an empty object, so store replaces such a text
// entirely.
json::Value object_of(std::string_view text) {
  try {
    json::Value v = json::parse(text);
    if (v.is_object()) return v;
  } catch (const json::JsonError&) {
  }
  return json::Value::object();
}

}  // namespace

ExhibitionSpec read(std::string_view spec_json) {
  const json::Value v = object_of(spec_json);
  return {figure(v, kDistance), figure(v, kHang)};
}

void place(json::Value& object, const char* key, const std::optional<double>& value) {
  if (value) object[key] = *value;
  else object.erase(key);
}

std::string store(std::string_view spec_json, const ExhibitionSpec& spec) {
  check(kDistance, spec.viewing_distance_mm);
  check(kHang, spec.hang_center_mm);
  json::Value v = object_of(spec_json);
  place(v, kDistance.key, spec.viewing_distance_mm);
  place(v, kHang.key, spec.hang_center_mm);
  return json::canonical(v);
}

}  // namespace halvesta::publishing::publication_spec

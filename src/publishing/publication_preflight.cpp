/*
 * Builds the print report of a layout: counts of pages, frames and text boxes, and a list of
 * issues graded blocking, warning or info. `preflight` validates the resolution, loads one layout
 * snapshot, has `preflight_facts` ask the database and the disk about that snapshot, and hands
 * both to `check`. `check` does no I/O; it walks the pages in order, sends each frame through
 * `frame_rules`, and adds every finding through `Issues`, which keeps the counters and the length
 * limit. File trouble therefore reaches the rules only as ids in the facts, which must be gathered
 * before `check` runs.
 */
#include "publishing/publication_preflight.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "base/record.h"
#include "publishing/exhibition_settings.h"
#include "store/json_text.h"

namespace halvesta::publishing {
namespace {

// Slack in millimetres for the edge rules, so that rounding in stored positions is not reported: a
// frame at x = -0.04 still counts as inside the page.
constexpr double kTolerance = 0.05;
constexpr std::size_t kMaxIssues = 200;
constexpr double kArcMinute = 0.0002908882;  // radians

// A figure that is not finite is kept as none, as the report's text writes it.
std::optional<double> finite(std::optional<double> v) { return v && std::isfinite(*v) ? v : std::nullopt; }

// Appends to a report owned by the caller, which must outlive this object. Severity is matched by
// its text, and anything other than "blocking" or "warning" is counted as info.
class Issues {
 public:
  explicit Issues(PreflightReport& r) : r_(r) {}
  void add(const char* code, const char* severity, std::optional<std::int64_t> page = std::nullopt,
           std::optional<std::string> frame = std::nullopt, std::optional<std::string> text = std::nullopt,
           std::optional<double> measured = std::nullopt, std::optional<double> required = std::nullopt) {
    const std::string_view s(severity);
    if (s == "blocking") ++r_.blocking;
    else if (s == "warning") ++r_.warnings;
    else ++r_.infos;
    // The counters above have already moved, so they stay complete when the list stops at 200
    // entries: 250 warnings give a count of 250, 200 listed issues and `truncated` set.
    if (r_.issues.size() >= kMaxIssues) {
      r_.truncated = true;
      return;
    }
    r_.issues.push_back({code, severity, page, std::move(frame), std::move(text), finite(measured), finite(required)});
  }

 private:
  PreflightReport& r_;
};

// Applies the rules of one frame in a fixed order: source, file, resolution and colour, then
// geometry. `required` and `low_code` are worked out once by `check`, because they depend on the
// publication and not on the frame.
void frame_rules(Issues& out, const LayoutPage& page, const LayoutFrame& f, double required, const char* low_code,
                 const PreflightFacts& facts) {
  const auto issue = [&](const char* code, const char* severity, std::optional<double> measured = std::nullopt,
                         std::optional<double> req = std::nullopt) {
    out.add(code, severity, page.page_number, f.id, std::nullopt, measured, req);
  };
  // An asset id without a source means the image could not be supplied; no asset id means none was
  // assigned. Either way the return also skips the geometry rules for this frame.
  if (!f.source) {
    issue(f.asset_id ? "source_missing" : "frame_unbound", "blocking");
    return;
  }
  const LayoutSource& s = *f.source;
  bool offline = false;
  // Only the file that would be delivered matters: a frame with a rendition is judged by the
  // rendition's file, even if the original is offline.
  if (!s.rendition_id) {
    offline = f.asset_id && facts.offline_originals.count(*f.asset_id) > 0;
    if (offline) issue("original_offline", "blocking");
  } else {
    offline = facts.offline_renditions.count(*s.rendition_id) > 0;
    if (offline) issue("rendition_offline", "blocking");
  }
  // An offline file already blocks the frame, so its pixels and profile are not judged as well.
  // The fit and edge rules below still run, since they need only the layout.
  if (!offline) {
    if (const std::optional<double> p = publication_preflight::effective_ppi(f)) {
      // The comparison uses the exact figure and only the reported numbers are rounded down: 299.7
      // against 300 fails and is shown as 299 of 300. The crop note appears only when the
      // resolution is sufficient, so a frame never gets both.
      if (*p < required) issue(low_code, "blocking", std::floor(*p), std::floor(required));
      else if (f.crop_zoom > 2) issue("crop_enlargement", "info", f.crop_zoom, 2.0);
    }
    if (s.rendition_id) {
      if (!s.icc_digest) issue("untagged_rendition", "warning");
      if (s.bit_depth && *s.bit_depth < 8) issue("shallow_bit_depth", "warning", static_cast<double>(*s.bit_depth));
    } else if (!s.source_profile_digest) {
      issue("untagged_source", "warning");
    }
  }
  if (f.fit_mode == "stretch") issue("stretched_fit", "warning");
  const double x = f.x_mm, y = f.y_mm, w = f.width_mm, h = f.height_mm, W = page.width_mm, H = page.height_mm,
               b = page.bleed_mm;
  // Each flag means that the frame passes that trim edge by more than the tolerance. Frames that
  // stay within the trim skip the bleed rules entirely.
  const bool left = x < -kTolerance, top = y < -kTolerance, right = x + w > W + kTolerance,
             bottom = y + h > H + kTolerance;
  if (left || top || right || bottom) {
    double worst = 0;
    const auto side = [&](bool crossing, double v) {
      if (crossing) worst = std::max(worst, v);
    };
    // A side that crosses the trim has to reach the outer bleed edge. Each value is the distance
    // still lacking, and the largest is reported. With a 3 mm bleed, x = -1 lacks 2 mm and blocks;
    // x = -3 lacks nothing; x = -5 gives a negative value, which `worst` ignores because it starts
    // at 0.
    if (b > 0) {
      side(left, x + b);
      side(top, y + b);
      side(right, W + b - (x + w));
      side(bottom, H + b - (y + h));
      if (worst > kTolerance) issue("bleed_shortfall", "blocking", worst, b);
    } else {
      // Without bleed the values are how far each crossing side overhangs the trim, and the
      // largest is reported.
      side(left, -x);
      side(top, -y);
      side(right, x + w - W);
      side(bottom, y + h - H);
      issue("trim_crossing_no_bleed", "warning", worst);
    }
  }
  // The band is 5 mm on either side of the middle of the spread, hence the reported 10. On a
  // spread 400 mm wide it runs from 195 to 205: a frame ending at 196 is noted, one ending at
  // exactly 195 is not.
  if (page.side == "spread" && x < W / 2 + 5 && x + w > W / 2 - 5) issue("spine_crossing", "info", 10.0);
}

}  // namespace

}  // namespace halvesta::publishing

// ---- declarations ----------------------------------------------------------------------------
// The report's fields, once: its text follows.
#include "publishing/publication_preflight.declarations.h"

namespace halvesta::publishing {

json::Ordered to_json(const PreflightIssue& issue) { return record::ordered(issue); }
json::Ordered to_json(const PreflightReport& report) { return record::ordered(report); }

namespace publication_preflight {

std::pair<std::int64_t, std::int64_t> delivered_size(const LayoutSource& s) {
  // Both rendition sizes must be usable, otherwise both numbers come from the original, so width
  // and height never describe two different images.
  if (s.rendition_width && s.rendition_height && *s.rendition_width >= 1 && *s.rendition_height >= 1)
    return {*s.rendition_width, *s.rendition_height};
  return {std::max<std::int64_t>(s.width, 0), std::max<std::int64_t>(s.height, 0)};
}

std::optional<double> effective_ppi(const LayoutFrame& f) {
  if (!f.source) return std::nullopt;
  const auto [pw, ph] = delivered_size(*f.source);
  // Written as `!(x > 0)` so that a NaN size is rejected along with zero and negative ones, before
  // it is used as a divisor.
  if (pw == 0 || ph == 0 || !(f.width_mm > 0) || !(f.height_mm > 0)) return std::nullopt;
  const double z = std::max(f.crop_zoom, 1.0);
  // Zooming in spreads fewer pixels over the same box: 3000 pixels across 254 mm (10 inches) give
  // 300 PPI at zoom 1 and 150 at zoom 2.
  const double h_ppi = static_cast<double>(pw) / z / (f.width_mm / 25.4);
  const double v_ppi = static_cast<double>(ph) / z / (f.height_mm / 25.4);
  // With "fit" the whole image is shown, so the axis that fills the box sets the scale, and that
  // axis has the larger figure. A 3000 by 1500 image in a 254 mm square gives 300 and 150; fitted,
  // it prints 254 by 127 mm at 300 PPI. When the box is filled instead, the weaker axis, 150,
  // decides.
  return f.fit_mode == "fit" ? std::max(h_ppi, v_ppi) : std::min(h_ppi, v_ppi);
}

double required_ppi(const PublicationLayout& layout, std::int64_t min_ppi, bool* from_distance) {
  // Cleared before the early returns, so the caller's flag is true only when the distance really
  // set the result.
  if (from_distance) *from_distance = false;
  const double m = static_cast<double>(min_ppi);
  if (layout.publication.pub_type != "exhibition") return m;
  const std::optional<double> d = publication_spec::read(layout.publication.spec_json).viewing_distance_mm;
  if (!d || !(*d > 0) || !std::isfinite(*d)) return m;
  if (from_distance) *from_distance = true;
  // At 1000 mm the formula gives about 87 PPI; at 5000 mm it gives about 17, raised to 25. The
  // upper bound is itself at least 25 because `std::clamp` is undefined when its bounds are
  // reversed, which a `min_ppi` below 25 would cause.
  return std::clamp(25.4 / (*d * kArcMinute), 25.0, std::max(25.0, m));
}

// Issues come out by publication, then page by page, then numbering gaps, then unplaced images.
// The order matters for long reports, since later findings are the ones left out once the list is
// full.
PreflightReport check(const PublicationLayout& layout, std::int64_t min_ppi, const PreflightFacts& facts) {
  PreflightReport r;
  r.min_ppi = min_ppi;
  Issues out(r);
  bool from_distance = false;
  const double required = required_ppi(layout, min_ppi, &from_distance);
  const char* low_code = from_distance ? "exhibition_low_resolution" : "low_resolution";
  if (layout.publication.pub_type == "exhibition" && !from_distance) out.add("viewing_distance_missing", "warning");
  std::vector<std::int64_t> numbers;
  for (const LayoutPage& page : layout.pages) {
    ++r.pages;
    numbers.push_back(page.page_number);
    if (page.frames.empty() && page.texts.empty()) out.add("empty_page", "warning", page.page_number);
    // The first page in layout order is the reference for size. Calling `front()` is valid here
    // because the loop body runs only when there is a page.
    const LayoutPage& first = layout.pages.front();
    if (page.width_mm != first.width_mm || page.height_mm != first.height_mm)
      out.add("mixed_page_size", "warning", page.page_number, std::nullopt, std::nullopt, page.width_mm,
              first.width_mm);
    for (const LayoutFrame& f : page.frames) {
      frame_rules(out, page, f, required, low_code, facts);
      ++r.frames;
    }
    const double g = page.margin_mm, W = page.width_mm, H = page.height_mm;
    for (const LayoutText& t : page.texts) {
      // Each term is how far the box passes one margin line, negative when inside; the 0.0 covers
      // a box that is wholly inside. With a 10 mm margin on a 200 mm page, a box 100 mm wide at x
      // = 95 ends at 195, 5 mm past the line at 190.
      const double outside = std::max({0.0, g - t.x_mm, t.x_mm + t.width_mm - (W - g), g - t.y_mm,
                                       t.y_mm + t.height_mm - (H - g)});
      if (outside > kTolerance)
        out.add("text_outside_safety", "warning", page.page_number, std::nullopt, t.id, outside, g);
      ++r.texts;
    }
  }
  // Sorted on a copy of the numbers, so gaps are found whatever the page order. Pages 1, 2 and 5
  // give one issue on page 5 with 2 and 5 as its figures. Duplicates leave no gap, and a lower
  // number of zero or less is not compared.
  std::sort(numbers.begin(), numbers.end());
  for (std::size_t i = 1; i < numbers.size(); ++i) {
    const std::int64_t a = numbers[i - 1], b = numbers[i];
    if (a > 0 && b > a + 1)
      out.add("page_gap", "warning", b, std::nullopt, std::nullopt, static_cast<double>(a), static_cast<double>(b));
  }
  if (facts.unplaced > 0)
    out.add("sequence_not_placed", "warning", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
            static_cast<double>(facts.unplaced));
  return r;
}

}  // namespace publication_preflight

namespace {

// Offline: no path, metadata of the path itself unreadable, or not a regular file (a link is
// not followed).
bool offline(const std::string& path) {
  if (path.empty()) return true;
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode);
}

// The ids as one JSON array text, for a statement's json_each.
std::string id_list(const std::unordered_set<std::string>& ids) {
  // The whole set travels as one bound parameter, so the statement text stays the same for any
  // number of ids. An empty set selects no rows.
  json::Value out = json::Value::array();
  for (const std::string& id : ids) out.push_back(id);
  return store::encode(out);
}

}  // namespace

PreflightFacts preflight_facts(const store::Store& store, std::string_view project_id,
                                     std::string_view publication_id, const PublicationLayout& layout) {
  std::unordered_set<std::string> assets, renditions;
  for (const LayoutPage& page : layout.pages)
    for (const LayoutFrame& f : page.frames)
      if (f.source) {
        assets.insert(f.source->asset_id);
        if (f.source->rendition_id) renditions.insert(*f.source->rendition_id);
      }
  std::vector<std::pair<std::string, std::string>> originals, rendition_files;
  PreflightFacts facts;
  {
    // The inner block returns the connection before the disk is examined, so a slow volume does
    // not keep it leased.
    store::Lease db = store.lease();
    // The layout's sources, found by their ids (the project is a filter, never where the read starts).
    store::Statement st = db.prepare(
        "SELECT al.asset_id AS id, MIN(p.original_path) FROM asset_aliases al JOIN photos p ON p.id=al.photo_id "
        "WHERE +p.project_id=? AND al.asset_id IN(SELECT value FROM json_each(?)) GROUP BY al.asset_id");
    // An asset can belong to several photos; grouping leaves one path for it, the smallest as
    // text. A null path becomes empty text, which `offline` counts as offline.
    st.bind(1, project_id).bind(2, id_list(assets));
    while (st.step()) originals.emplace_back(st.text_at(0), st.is_null_at(1) ? "" : st.text_at(1));
    store::Statement rs = db.prepare(
        "SELECT r.id, r.file_path FROM renditions r JOIN edit_variants v ON v.id=r.variant_id JOIN source_assets a "
        "ON a.id=v.asset_id WHERE +a.project_id=? AND r.id IN(SELECT value FROM json_each(?))");
    rs.bind(1, project_id).bind(2, id_list(renditions));
    while (rs.step()) rendition_files.emplace_back(rs.text_at(0), rs.is_null_at(1) ? "" : rs.text_at(1));
    // Counts distinct assets, so two sequence photos of the same asset count once, and one frame
    // showing that asset in this publication is enough to place it. For other publication types
    // the count stays 0 and the rule is silent.
    if (layout.publication.pub_type == "photobook") {
      store::Statement q = db.prepare(
          "SELECT COUNT(*) FROM (SELECT DISTINCT al.asset_id AS asset_id FROM sequence_items s JOIN asset_aliases al "
          "ON al.photo_id=s.photo_id JOIN source_assets a ON a.id=al.asset_id AND a.project_id=s.project_id WHERE "
          "s.project_id=?) q WHERE NOT EXISTS(SELECT 1 FROM publication_frames f JOIN publication_pages pg ON "
          "pg.id=f.page_id WHERE pg.publication_id=? AND f.asset_id=q.asset_id)");
      q.bind(1, project_id).bind(2, publication_id);
      q.require_row();
      facts.unplaced = q.int64_at(0);
    }
  }
  try {
    // A file that cannot be examined is a result, not an error; the catch below is for exceptions
    // such as a failed allocation.
    for (const auto& [id, path] : originals)
      if (offline(path)) facts.offline_originals.insert(id);
    for (const auto& [id, path] : rendition_files)
      if (offline(path)) facts.offline_renditions.insert(id);
  } catch (const std::exception&) {
    throw AppError("BACKGROUND", "印前检查未能完成，请稍后重试");
  }
  return facts;
}

PreflightReport preflight(const store::Store& store, std::string_view project_id, std::string_view publication_id,
                          std::optional<std::int64_t> min_ppi) {
  const std::int64_t m = min_ppi.value_or(300);
  // Both limits are accepted: 72 and 1200 pass, 71 and 1201 are refused.
  if (m < 72 || m > 1200) throw AppError("VALIDATION_ERROR", "最低分辨率要求须为 72–1200 PPI");
  const PublicationLayout layout = publication_layout(store, project_id, publication_id);
  return publication_preflight::check(layout, m, preflight_facts(store, project_id, publication_id, layout));
}

}  // namespace halvesta::publishing

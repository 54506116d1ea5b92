/*
 * Turns the XMP files lying beside photos into changes of a project's ratings and statuses. For a
 * listing, database rows go through a per-folder name cache that locates the sidecars, a text scan
 * that yields a judgement, and a comparison that yields proposals; the batch write reduces those
 * to candidates and applies them. The single-photo write looks on the disk directly. Both writes
 * read the files before they open a transaction, so inside it they compare the stored decision
 * with the one they planned on. From there the order is revision and decision, sequence, audit
 * event, project view, commit.
 */
#include "import/sidecar.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "base/file_read.h"
#include "base/record.h"
#include "base/text.h"
#include "engine/promotion/promotion.h"
#include "pipeline/command_audit.h"
#include "store/domain_records.h"
#include "store/project_view.h"

namespace halvesta::import {
namespace fs = std::filesystem;
namespace {

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// An optional single sign and at least one decimal digit, nothing else, within range.
std::optional<std::int64_t> to_int(std::string_view text) {
  // Surrounding white space is dropped first, so " +4 " gives 4, while "+-4", "3.5" and a lone
  // sign fail the digit test below.
  text = base::trim_unicode(text);
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // from_chars takes "-" but not "+": parse the digits with the minus sign kept.
  const std::string_view parsed = text.front() == '+' ? digits : text;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), value);
  // A number too large for 64 bits passes the digit test but makes from_chars report an error, so
  // it is dropped like any other unusable text.
  if (ec != std::errc() || end != parsed.data() + parsed.size()) return std::nullopt;
  return value;
}

// Appends the quoted values of attribute `name` from each "<...>" span. The views point into
// `text`, which must outlive `out`. The name must not be empty: an empty match would leave `i`
// where it is and the inner loop would not end.
void attribute_values(std::string_view text, std::string_view name, std::vector<std::string_view>& out) {
  std::size_t pos = 0;
  while (true) {
    const std::size_t lt = text.find('<', pos);
    if (lt == std::string_view::npos) return;
    const std::size_t gt = text.find('>', lt + 1);
    if (gt == std::string_view::npos) return;
    const std::string_view tag = text.substr(lt + 1, gt - lt - 1);
    std::size_t i = 0;
    while (true) {
      const std::size_t k = tag.find(name, i);
      if (k == std::string_view::npos) break;
      const std::size_t after = k + name.size();
      // White space before the name and =" right after it rule out partial matches: a search for
      // "xmp:Rating" passes over "xmp:RatingPercent" and over a longer name that merely ends in
      // the searched one.
      if (k > 0 && ascii_space(tag[k - 1]) && tag.substr(after, 2) == "=\"") {
        const std::size_t close = tag.find('"', after + 2);
        // A value with no closing quote ends the search in this tag only; the outer loop goes on
        // with the next one.
        if (close == std::string_view::npos) break;
        out.push_back(tag.substr(after + 2, close - after - 2));
        i = close + 1;
      } else {
        i = after;
      }
    }
    pos = gt + 1;
  }
}

// Appends the trimmed contents of the elements called `name`, as views into `text`. It searches
// for the literal opening and closing tags and builds no tree, so an opening tag with no closing
// tag after it ends the whole search.
void element_values(std::string_view text, std::string_view name, std::vector<std::string_view>& out) {
  const std::string open = "<" + std::string(name);
  const std::string close = "</" + std::string(name) + ">";
  std::size_t pos = 0;
  while (true) {
    const std::size_t k = text.find(open, pos);
    if (k == std::string_view::npos) return;
    const std::size_t after = k + open.size();
    const std::size_t gt = text.find('>', after);
    if (gt == std::string_view::npos) return;
    // The opening text also matches longer names and self-closing tags. Any character other than
    // white space straight after the name means another element or "<name/>", and a slash before
    // ">" means "<name ... />"; both are skipped without looking for a closing tag.
    if (gt > after && (!ascii_space(text[after]) || text[gt - 1] == '/')) {
      pos = gt + 1;
      continue;
    }
    const std::size_t end = text.find(close, gt + 1);
    if (end == std::string_view::npos) return;
    const std::string_view content = base::trim_unicode(text.substr(gt + 1, end - gt - 1));
    if (!content.empty() && content.find('<') == std::string_view::npos) out.push_back(content);
    pos = end + close.size();
  }
}

// The first value of `names` (tried in order until one gives a value) within [lo, hi].
std::optional<std::int64_t> first_in(std::string_view text, std::initializer_list<std::string_view> names,
                                     std::int64_t lo, std::int64_t hi) {
  // An out-of-range value does not stop the search: the remaining values of the same name are
  // tried, then the next name. For the range 0 to 1, a first name giving only 7 leaves the answer
  // to the second.
  for (std::string_view name : names)
    for (std::int64_t v : read_ints(text, name))
      if (v >= lo && v <= hi) return v;
  return std::nullopt;
}

AppError too_large() { return AppError("SIDECAR_TOO_LARGE", "旁边的 XMP 文件过大，不当成这张照片的判断"); }
AppError unreadable() { return AppError("SIDECAR_UNREADABLE", "旁边的 XMP 文件读不到，请检查这个文件"); }

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::to_lower_ascii(a) == base::to_lower_ascii(b);
}

// A name in `dir` equal to `name` but for ASCII case, the first in byte order; nothing when the
// folder cannot be listed.
std::optional<fs::path> case_variant(const fs::path& dir, const std::string& name) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (!d) return std::nullopt;
  std::optional<std::string> best;
  while (const dirent* e = readdir(d.get())) {
    const std::string_view entry = e->d_name;
    // The directory order is not defined, so keeping the smallest spelling makes the choice
    // repeatable. `entry` views the buffer of the current readdir result, hence the copy into
    // `best`.
    if (entry != name && same_ignoring_ascii_case(entry, name) && (!best || entry < *best)) best = std::string(entry);
  }
  if (!best) return std::nullopt;
  return dir / *best;
}

// The candidate's file as found (exact name, else a spelling in another case), or nothing when
// neither exists. `st` receives its metadata, links followed.
std::optional<fs::path> locate(const fs::path& candidate, struct stat& st) {
  if (::stat(candidate.c_str(), &st) == 0) return candidate;
  // Only a missing file leads on to another spelling. Other errors, such as a denied folder, are
  // reported, so that a sidecar that may exist is not passed off as absent.
  if (errno != ENOENT) throw unreadable();
  const std::optional<fs::path> other = case_variant(candidate.parent_path(), candidate.filename().string());
  if (!other) return std::nullopt;
  if (::stat(other->c_str(), &st) == 0) return other;
  if (errno == ENOENT) return std::nullopt;  // gone since the listing
  throw unreadable();
}

}  // namespace

std::vector<std::int64_t> read_ints(std::string_view text, std::string_view name) {
  std::vector<std::string_view> raw;
  if (name.empty()) return {};
  // Attributes go before elements, and `first_in` relies on this order when it takes the first
  // usable value. The raw views stay valid because `text` outlives this call.
  attribute_values(text, name, raw);
  element_values(text, name, raw);
  std::vector<std::int64_t> out;
  for (std::string_view v : raw)
    if (const std::optional<std::int64_t> n = to_int(v)) out.push_back(*n);
  return out;
}

// Gathers ratings under all four names before deciding. A 3 under one name and a 3 under another
// count once and give rating 3; a 3 and a 4 leave the rating absent and set the ambiguity flag. A
// 75 is out of range and neither counts nor conflicts.
XmpJudgement parse_xmp(std::string_view text) {
  XmpJudgement j;
  std::vector<std::int64_t> ratings;
  for (std::string_view name : {"xmp:Rating", "crs:Rating", "mp:Rating", "MicrosoftPhoto:Rating"})
    for (std::int64_t v : read_ints(text, name)) {
      // A -1 sets only the reject flag and stays out of `ratings`, so a text with both -1 and 4 is
      // rejected and still has the unambiguous rating 4.
      if (v == -1) j.rejected = true;
      if (v >= 0 && v <= 5 && std::find(ratings.begin(), ratings.end(), v) == ratings.end()) ratings.push_back(v);
    }
  if (ratings.size() == 1) j.rating = ratings.front();
  j.ambiguous_rating = ratings.size() > 1;
  // An explicit 0 gives false and a missing flag stays empty; the audit event keeps the two apart.
  if (const auto pick = first_in(text, {"crs:Pick", "xmp:Pick"}, 0, 1)) j.pick = *pick == 1;
  j.color_label = first_in(text, {"crs:ColorLabel"}, 0, 8);
  return j;
}

namespace {

// The two names a sidecar of `original` may have, in the order they are tried.
std::optional<std::array<fs::path, 2>> candidates(const fs::path& original) {
  const fs::path dir = original.parent_path();
  // A bare file name has no folder to search. Giving nothing here keeps the look-up from falling
  // back to the working directory.
  if (dir.empty()) return std::nullopt;
  // For "a/IMG_1.JPG" these are "a/IMG_1.xmp" and then "a/IMG_1.JPG.xmp".
  return std::array<fs::path, 2>{dir / (original.stem().string() + ".xmp"), dir / (original.filename().string() + ".xmp")};
}

// A sidecar found, a regular file within the size limit when it was examined (links followed).
struct Found {
  fs::path path;
};

// The size is tested before the file type, so an oversized entry of another type is reported as
// too large.
Found examined(fs::path path, const struct stat& st) {
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxSidecarBytes) throw too_large();
  if (!S_ISREG(st.st_mode)) throw unreadable();
  return {std::move(path)};
}

XmpSidecar read_found(const Found& found) {
  // The limit and the file type are checked again by the read itself, because the file can change
  // between the earlier stat and this open.
  const base::RegularRead read = base::read_regular(found.path, kMaxSidecarBytes);
  if (read.status == base::RegularRead::TooLarge) throw too_large();
  if (read.status != base::RegularRead::Ok) throw unreadable();
  return XmpSidecar{parse_xmp(base::lossy_utf8(read.bytes)), base::lossy_utf8(found.path.string())};
}

// The sidecar of `original` found by examining each candidate name on the disk.
std::optional<Found> find_on_disk(const fs::path& original) {
  const auto names = candidates(original);
  if (!names) return std::nullopt;
  for (const fs::path& candidate : *names) {
    struct stat st {};
    // The first name that exists decides. If that file is too large or not regular, `examined`
    // throws, and the second name is not tried in its place.
    if (std::optional<fs::path> found = locate(candidate, st)) return examined(std::move(*found), st);
  }
  return std::nullopt;
}

// The folders of a listing, each read once: the names in it, and for each name in ASCII lower case
// the first spelling in byte order. A folder that cannot be listed is examined name by name.
class Folders {
 public:
  // Gives the answer `find_on_disk` would give, but takes the names from the cached listing, so a
  // photo without a sidecar costs hash look-ups instead of a stat and a directory scan for each
  // name.
  std::optional<Found> find(const fs::path& original) {
    const auto names = candidates(original);
    if (!names) return std::nullopt;
    const Listing* listing = listed((*names)[0].parent_path());
    if (!listing) return find_on_disk(original);
    for (const fs::path& candidate : *names) {
      // the exact name, then its first other spelling, as a look-up on the disk tries them
      const std::string name = candidate.filename().string();
      std::vector<fs::path> paths;
      if (listing->names.count(name)) paths.push_back(candidate);
      // With "A.xmp" and "a.xmp" in the folder, a search for "a.xmp" tries it and then "A.xmp",
      // taken from `lower`. A search for "A.xmp" finds itself in `lower`, so its other spelling
      // has to come from `second`.
      if (auto it = listing->lower.find(base::to_lower_ascii(name)); it != listing->lower.end()) {
        if (it->second != name) paths.push_back(candidate.parent_path() / it->second);
        else if (auto other = listing->second.find(it->first); other != listing->second.end())
          paths.push_back(candidate.parent_path() / other->second);
      }
      for (fs::path& path : paths) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) return examined(std::move(path), st);
        if (errno != ENOENT) throw unreadable();  // ENOENT: gone since the listing, or a dangling link
      }
    }
    return std::nullopt;
  }

 private:
  // `lower`: each lower-case name's first spelling in byte order; `second`: its next one, the
  // first other spelling where the first is itself the exact name asked for.
  struct Listing {
    std::unordered_set<std::string> names;
    std::unordered_map<std::string, std::string> lower;
    std::unordered_map<std::string, std::string> second;
  };
  // A folder that could not be listed is cached as an empty optional, so opening it is not tried
  // again for each photo. The returned pointer stays valid when more folders are added, because
  // unordered_map does not move its elements on a rehash.
  const Listing* listed(const fs::path& dir) {
    auto it = folders_.find(dir.string());
    if (it == folders_.end()) it = folders_.emplace(dir.string(), list(dir)).first;
    return it->second ? &*it->second : nullptr;
  }
  static std::optional<Listing> list(const fs::path& dir) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    // Nothing means the folder could not be listed and sends `find` to the disk; an empty Listing
    // means it was read and holds no sidecar.
    if (!d) return std::nullopt;
    Listing out;
    while (const dirent* e = readdir(d.get())) {
      std::string entry = e->d_name;
      // only names that can be a sidecar's: ".xmp" in any case
      if (entry.size() < 4 || base::to_lower_ascii(std::string_view(entry).substr(entry.size() - 4)) != ".xmp") continue;
      const std::string key = base::to_lower_ascii(entry);
      auto [at, fresh] = out.lower.emplace(key, entry);
      if (!fresh) {
        std::string later = entry;
        // Keeps the two smallest spellings whatever the reading order. Reading "a.xmp", "A.xmp",
        // "A.XMP": the second swaps in as `lower` and pushes "a.xmp" to `second`; the third swaps
        // in again, and the displaced "A.xmp" replaces "a.xmp" in `second`.
        if (later < at->second) std::swap(later, at->second);
        auto [next, first_other] = out.second.emplace(key, later);
        if (!first_other && later < next->second) next->second = later;
      }
      // The move comes last because both maps are filled from `entry` above.
      out.names.insert(std::move(entry));
    }
    return out;
  }
  std::unordered_map<std::string, std::optional<Listing>> folders_;
};

}  // namespace

std::optional<XmpSidecar> read_sidecar(const fs::path& original) {
  const std::optional<Found> found = find_on_disk(original);
  if (!found) return std::nullopt;
  return read_found(*found);
}

}  // namespace halvesta::import

#include "import/sidecar.declarations.h"

namespace halvesta::import {

// ---------------------------------------------------------------------------------------------

json::Ordered to_json(const SidecarProposal& r) { return record::ordered(r); }

json::Ordered to_json(const BackfillResult& r) { return record::ordered(r); }

// The inner joins leave out a photo that has no decision row. The lease ends with this function,
// so none is held by it while the caller reads the files.
std::vector<SidecarRow> sidecar_rows(const store::Store& store, std::string_view project_id) {
  store::Lease db = store.lease();
  store::Statement st = db.prepare(
      "SELECT p.id,p.filename,p.original_path,d.status,d.rating FROM photos p JOIN photo_decisions d ON "
      "d.project_id=p.project_id AND d.photo_id=p.id JOIN projects pr ON pr.id=p.project_id AND pr.deleted_at IS "
      "NULL WHERE p.project_id=? ORDER BY p.import_index");
  st.bind(1, project_id);
  std::vector<SidecarRow> rows;
  while (st.step()) rows.push_back({st.text_at(0), st.text_at(1), st.text_at(2), st.text_at(3), st.int64_at(4)});
  return rows;
}

json::Value to_value(const SidecarScan& scan) {
  return {{"agreeing", scan.agreeing}, {"found", scan.found},    {"proposed", scan.proposed},
          {"read", scan.read},         {"rejected", scan.rejected}, {"silent", scan.silent}};
}

std::vector<SidecarProposal> proposals_for(const std::vector<SidecarRow>& rows, const SidecarProgress& progress) {
  // First the names: one listing per folder finds the sidecars. A failure to examine one is kept
  // for its row, so that the first failure in row order is still the one that ends the listing.
  Folders folders;
  std::vector<std::pair<std::size_t, std::optional<Found>>> located;
  std::optional<std::pair<std::size_t, AppError>> failed;
  // Locating stops at the first failure, since no later row could change the outcome; the rows
  // already located are still read below.
  for (std::size_t i = 0; i < rows.size() && !failed; ++i) {
    try {
      if (std::optional<Found> found = folders.find(rows[i].original_path)) located.emplace_back(i, std::move(found));
    } catch (const AppError& e) {
      failed.emplace(i, e);
    }
  }
  SidecarScan scan;
  scan.found = located.size();
  // With 1000 sidecars found the step is 10. Below 200 the division gives at most 1, and the lower
  // bound keeps the modulo below from dividing by zero when fewer than 100 are found.
  const std::uint64_t step = std::max<std::uint64_t>(1, scan.found / 100);
  if (progress) progress(scan);
  std::vector<SidecarProposal> out;
  for (const auto& [index, found] : located) {
    if (failed && failed->first < index) break;
    const SidecarRow& row = rows[index];
    const XmpSidecar sidecar = read_found(*found);
    const XmpJudgement& j = sidecar.judgement;
    ++scan.read;
    // The current sidecar is counted as read but not yet classed, so in these reports the four
    // outcome counts add up to one less than `read`. The last sidecar is left to the closing
    // report, where they are equal.
    if (progress && scan.read % step == 0 && scan.read < scan.found) progress(scan);
    SidecarProposal p;
    // A sidecar rating of 0 counts too: against a local 3 it is a difference and gives a proposal.
    // An ambiguous judgement has no rating, so this is false for it.
    p.applies_rating = j.rating && *j.rating != row.rating;
    p.applies_status = j.pick == true && row.status != "keep";
    if (!p.applies_rating && !p.applies_status && !j.ambiguous_rating) {
      // Nothing is left to apply here, so a usable rating or a pick must match the local decision.
      // A reject counts only when neither is present, and an explicit pick of 0 on its own ends up
      // as silent.
      if (j.rating || j.pick == true)
        ++scan.agreeing;
      else if (j.rejected)
        ++scan.rejected;
      else
        ++scan.silent;
      continue;
    }
    ++scan.proposed;
    // True when at least one part fills a gap, not when both do. For a local 3 and "undecided"
    // against a sidecar with 5 and a pick, the pick makes it true, and `backfill_candidates` then
    // takes "keep" but leaves the 3.
    p.batch_safe = !j.ambiguous_rating && ((row.rating == 0 && p.applies_rating) ||
                                           (p.applies_status && row.status == "undecided"));
    p.photo_id = row.photo_id;
    p.filename = row.filename;
    p.sidecar_path = sidecar.sidecar_path;
    p.sidecar_rating = j.rating;
    p.local_rating = row.rating;
    p.sidecar_pick = j.pick;
    p.local_status = row.status;
    p.color_label = j.color_label;
    p.ambiguous_rating = j.ambiguous_rating;
    out.push_back(std::move(p));
  }
  // Thrown only after the earlier rows were read, since a read error among them comes first in row
  // order. The closing progress report is not sent in that case.
  if (failed) throw failed->second;
  if (progress) progress(scan);
  return out;
}

namespace {

AppError conflict(std::string message) { return AppError("CONFLICT", std::move(message)); }

// Appends the photos not yet in the sequence, in order; writes only when one was appended.
void append_to_sequence(store::Lease& db, std::string_view project_id, const std::vector<std::string>& kept) {
  std::vector<std::string> seq = store::sequence(db, project_id);
  bool appended = false;
  for (const std::string& id : kept) {
    // The search covers ids appended in this same loop, so an id given twice is added once, and
    // photos already in the sequence keep their place.
    if (std::find(seq.begin(), seq.end(), id) != seq.end()) continue;
    seq.push_back(id);
    appended = true;
  }
  if (appended) store::write_sequence(db, project_id, seq);
}

// An absent value becomes JSON null, so the audit event can tell "not stated" from 0 or false.
json::Value opt_value(const auto& v) { return v ? json::Value(*v) : json::Value(nullptr); }

// The photo's original and its decision, read after the promotion gate.
struct DecisionRow {
  std::string path;
  std::string status;
  std::int64_t rating = 0;
  // Compares path, status and rating together. A photo whose original path changed therefore also
  // counts as changed, since the sidecar was read beside the old path.
  bool operator==(const DecisionRow&) const = default;
};
DecisionRow decision_row(store::Lease& db, const std::string& project_id, const std::string& photo_id) {
  agent::require_local(db, project_id);
  store::Statement st = db.prepare(
      "SELECT p.original_path,d.status,d.rating FROM photos p JOIN photo_decisions d ON d.project_id=p.project_id "
      "AND d.photo_id=p.id WHERE p.project_id=? AND p.id=?");
  st.bind(1, project_id).bind(2, photo_id);
  if (!st.step()) throw AppError("NOT_FOUND", "照片不属于项目");
  return {st.text_at(0), st.text_at(1), st.int64_at(2)};
}

}  // namespace

store::Project apply_sidecar_judgement(const store::Store& store, const std::string& project_id,
                                       const std::string& photo_id, std::int64_t expected_revision) {
  // The sidecar is read with no lease held; the write then checks that the row it was read for
  // is still the same.
  const DecisionRow row = [&] {
    store::Lease db = store.lease();
    return decision_row(db, project_id, photo_id);
  }();
  const std::string& status = row.status;
  const std::int64_t rating = row.rating;
  const std::optional<XmpSidecar> sidecar = read_sidecar(row.path);
  if (!sidecar) throw AppError("SIDECAR_MISSING", "这张照片旁边没有 XMP 边车文件");
  const XmpJudgement& j = sidecar->judgement;
  if (j.ambiguous_rating) throw conflict("边车里有两处不一致的评分，请先在外部软件里统一");

  std::string new_status = status;
  std::int64_t new_rating = rating;
  // A pick wins over a local "reject" here, unlike in the batch. A local "undecided" with 2
  // becomes "keep" with 4 if the sidecar states 4, and "keep" with 2 if it states no rating.
  if (j.pick == true && status != "keep") {
    new_status = "keep";
    new_rating = j.rating.value_or(rating);
  } else if (j.rating && *j.rating != rating) {
    // The status stays as it is, so a rejected photo can take a new rating and remain rejected. A
    // stated 0 also replaces a local rating.
    new_rating = *j.rating;
  } else {
    // Also reached when the sidecar states only a reject, a pick of 0 or nothing usable; the
    // revision is then not raised.
    throw conflict("本地判断已经和这张照片的边车一致，无需回填");
  }

  store::Lease db = store.lease();
  store::Transaction tx(db);
  // Runs inside the transaction and before the first write: the values below were worked out from
  // `row` and would overwrite a decision made while the file was being read.
  if (decision_row(db, project_id, photo_id) != row) throw pipeline::revision_conflict();
  const std::string now = store::timestamp();
  pipeline::raise_revision(db, project_id, expected_revision, now);
  db.prepare("UPDATE photo_decisions SET rating=?,status=?,updated_at=? WHERE project_id=? AND photo_id=?")
      .bind_all(new_rating, new_status, now, project_id, photo_id)
      .run();
  // The status can only have changed to "keep" here, so this adds exactly a newly kept photo to
  // the sequence.
  if (new_status != status) append_to_sequence(db, project_id, {photo_id});

  const json::Value before = {{"rating", rating}, {"sidecarPath", sidecar->sidecar_path}, {"status", status}};
  const json::Value after = {{"colorLabel", opt_value(j.color_label)},
                             {"pick", opt_value(j.pick)},
                             {"rating", new_rating},
                             {"status", new_status}};
  pipeline::internal_event(db, project_id, "sidecar_apply", before, after, "gui_direct", photo_id, expected_revision);
  // Taken before the commit and on the same lease, so the answer shows this write and no later
  // one.
  store::Project project = store::snapshot_tx(db, project_id, std::nullopt);
  tx.commit();
  return project;
}

std::vector<BackfillCandidate> backfill_candidates(const std::vector<SidecarProposal>& proposals) {
  std::vector<BackfillCandidate> candidates;
  for (const SidecarProposal& p : proposals) {
    if (!p.batch_safe) continue;
    // `applies_rating` is set only when the sidecar has a rating, so the dereference has a value.
    // The old rating and status travel along because `apply_backfill` uses them as the condition
    // of its update.
    const std::int64_t rating = p.local_rating == 0 && p.applies_rating ? *p.sidecar_rating : p.local_rating;
    const std::string status = p.applies_status && p.local_status == "undecided" ? "keep" : p.local_status;
    candidates.push_back({p.photo_id, status, rating, p.local_rating, p.local_status});
  }
  return candidates;
}

BackfillResult backfill_sidecar_judgements(const store::Store& store, const std::string& project_id,
                                           std::int64_t expected_revision) {
  // The arguments are worked out first, so all sidecars are read before the transaction opens; a
  // sidecar error ends the call with nothing written.
  return apply_backfill(store, project_id, expected_revision,
                        backfill_candidates(proposals_for(sidecar_rows(store, project_id))));
}

BackfillResult apply_backfill(const store::Store& store, const std::string& project_id,
                              std::int64_t expected_revision, const std::vector<BackfillCandidate>& candidates) {
  if (candidates.empty())
    throw conflict("没有可以一键回填的判断：外部软件写着的那些，本地要么已经有了，要么得逐条确认");

  store::Lease db = store.lease();
  store::Transaction tx(db);
  agent::require_local(db, project_id);
  const std::string now = store::timestamp();
  // One raise covers the whole batch, however many photos it changes.
  pipeline::raise_revision(db, project_id, expected_revision, now);

  std::vector<std::string> applied, kept;
  std::int64_t skipped = 0;
  store::Statement update = db.prepare(
      "UPDATE photo_decisions SET rating=?,status=?,updated_at=? WHERE project_id=? AND photo_id=? AND rating=? AND "
      "status=?");
  for (const BackfillCandidate& c : candidates) {
    // The statement is prepared once for the batch; the reset ends the previous run before new
    // values are bound.
    update.reset();
    update.bind(1, c.new_rating)
        .bind(2, c.new_status)
        .bind(3, now)
        .bind(4, project_id)
        .bind(5, c.photo_id)
        .bind(6, c.old_rating)
        .bind(7, c.old_status);
    // The old rating and status in the WHERE clause make this a compare-and-set: no row matches
    // when the decision has changed since planning, and the photo is counted as skipped while the
    // rest goes on.
    if (update.run() == 1) {
      applied.push_back(c.photo_id);
      if (c.new_status == "keep" && c.old_status != "keep") kept.push_back(c.photo_id);
    } else {
      ++skipped;
    }
  }
  // Thrown before the commit, so the revision raised above is not committed for a batch that
  // changed nothing.
  if (applied.empty()) throw conflict("这些判断在你点一键回填之前已经被你自己改过了，一条都没有动");
  if (!kept.empty()) append_to_sequence(db, project_id, kept);

  // Bounds the size of the audit event. With 120 photos written it lists the first 50 ids, gives
  // 120 as `applied` and sets the truncation flag.
  constexpr std::size_t kListedIds = 50;
  const std::vector<std::string> listed(applied.begin(),
                                        applied.begin() + static_cast<std::ptrdiff_t>(std::min(applied.size(), kListedIds)));
  const json::Value before = {{"mode", "batch"}};
  const json::Value after = {{"applied", applied.size()},
                             {"mode", "batch"},
                             {"photoIds", listed},
                             {"photoIdsTruncated", applied.size() > kListedIds},
                             {"skipped", skipped}};
  pipeline::internal_event(db, project_id, "sidecar_apply", before, after, "gui_direct", std::nullopt,
                           expected_revision);
  BackfillResult result{static_cast<std::int64_t>(applied.size()), skipped, store::snapshot_tx(db, project_id, std::nullopt)};
  tx.commit();
  return result;
}

}  // namespace halvesta::import

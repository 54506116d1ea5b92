/*
 * Converts the vision records to ordered JSON and back, and computes the cache version and cost
 * that go with them. The readers run inside `reading`, which settles what kind of error a caller
 * sees, and take members through `Fields`, so an object and a positional array share one path. A
 * receipt nests a prefetch, which nests image versions, so changing an inner record changes the
 * stored shape of the outer one. The struct, its writer and its reader's name list must change
 * together, because that list also fixes the positions of the array form.
 */
#include "vision/records.h"

#include <limits>

#include "agent/store.h"

namespace halvesta::agent::vision {
namespace {

using json::Ordered;
using json::Value;

// Held in 64 bits so that sums can be compared with it before they are narrowed.
constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();

Ordered strings(const std::vector<std::string>& list) {
  Ordered out = Ordered::array();
  for (const std::string& s : list) out.push_back(s);
  return out;
}

Ordered pairs(const std::vector<std::pair<std::string, std::string>>& list) {
  Ordered out = Ordered::array();
  for (const auto& [a, b] : list) out.push_back(Ordered::array({a, b}));
  return out;
}

// The members of a record given as an object (by name) or as an array of its values in order.
class Fields {
 public:
  // An array carries no names, so its length must match exactly: a prefetch array of 13 values is
  // refused instead of being read with a member absent. The value is kept by reference and must
  // outlive this object.
  Fields(const Value& v, const std::vector<std::string_view>& names, std::string_view record) : v_(v), names_(names) {
    if (v.is_array()) {
      if (v.size() != names.size())
        json::invalid_type(v, "struct " + std::string(record) + " with " + std::to_string(names.size()) + " elements");
    } else if (!v.is_object()) {
      json::invalid_type(v, "struct " + std::string(record));
    }
  }
  // The member, or nullptr when the object lacks it.
  const Value* get(std::string_view name) const {
    if (v_.is_array()) {
      // The constructor checked the length, so every name has an element. An array can therefore
      // leave a member out only by holding null there, which the callers test for themselves.
      for (std::size_t i = 0; i < names_.size(); ++i)
        if (names_[i] == name) return &v_[i];
      return nullptr;
    }
    const auto it = v_.find(std::string(name));
    return it == v_.end() ? nullptr : &*it;
  }
  // Presence is all that is required here; a member that is present but null is returned like any
  // other.
  const Value& need(std::string_view name) const {
    const Value* m = get(name);
    if (!m) json::missing_field(name);
    return *m;
  }

 private:
  const Value& v_;
  std::vector<std::string_view> names_;
};

std::vector<std::pair<std::string, std::string>> read_pairs(const Value& v) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Value& p : json::get_array(v)) {
    if (!p.is_array() || p.size() != 2) json::invalid_type(p, "a tuple of size 2");
    out.emplace_back(json::get_string(p[0]), json::get_string(p[1]));
  }
  return out;
}

// Only absence gives the empty list; a present null goes to get_strings like any other value.
std::vector<std::string> optional_strings(const Fields& f, std::string_view name) {
  const Value* m = f.get(name);
  return m ? json::get_strings(*m) : std::vector<std::string>{};
}

std::uint32_t u32(const Value& v) { return static_cast<std::uint32_t>(json::get_uint(v, kU32, "u32")); }

template <class F>
auto reading(F&& f) {
  try {
    return f();
  } catch (const json::JsonError& e) {
    throw contract_error(e.what());
  } catch (const AppError& e) {
    // An AppError that already carries VALIDATION_ERROR passes through unchanged; one with another
    // code becomes a contract error with the same message, so its own code does not reach the
    // caller.
    if (e.code() == "VALIDATION_ERROR") throw;
    throw contract_error(e.message());
  }
}

ObservationVersion version_of(const Value& v) {
  Fields f(v, {"photo_id", "preview_sha256", "status"}, "ObservationVersion");
  ObservationVersion out;
  out.photo_id = json::get_string(f.need("photo_id"));
  // Absent and null both leave the hash empty; the writer puts null for it.
  if (const Value* d = f.get("preview_sha256"); d && !d->is_null()) out.preview_sha256 = json::get_string(*d);
  out.status = json::get_string(f.need("status"));
  return out;
}

VisionPrefetch prefetch_of(const Value& v) {
  // The order matters for the array form: "uploaded" is read from index 4 and "tokens" from index
  // 9. In the object form, members outside this list are ignored.
  Fields f(v,
           {"kind", "requested", "observations", "image_versions", "uploaded", "dropped", "unreadable", "rebuilt",
            "unreadable_reasons", "tokens", "consent_id", "cost_minor_usd", "model_id", "cache_version"},
           "VisionPrefetch");
  VisionPrefetch out;
  out.kind = json::get_string(f.need("kind"));
  out.requested = json::get_strings(f.need("requested"));
  for (const Value& p : json::get_array(f.need("observations"))) {
    if (!p.is_array() || p.size() != 2) json::invalid_type(p, "a tuple of size 2");
    // The observation is kept as raw JSON; its shape is not checked at this point.
    out.observations.emplace_back(json::get_string(p[0]), p[1]);
  }
  if (const Value* iv = f.get("image_versions"))
    for (const Value& e : json::get_array(*iv)) out.image_versions.push_back(version_of(e));
  out.uploaded = u32(f.need("uploaded"));
  out.dropped = optional_strings(f, "dropped");
  out.unreadable = optional_strings(f, "unreadable");
  out.rebuilt = optional_strings(f, "rebuilt");
  if (const Value* r = f.get("unreadable_reasons")) out.unreadable_reasons = read_pairs(*r);
  out.tokens = u32(f.need("tokens"));
  // The member must be there even without a consent: null means none, while an object lacking it
  // is an error.
  const Value& consent = f.need("consent_id");
  if (!consent.is_null()) out.consent_id = json::get_int64(consent);
  out.cost_minor_usd = u32(f.need("cost_minor_usd"));
  out.model_id = json::get_string(f.need("model_id"));
  if (const Value* c = f.get("cache_version")) out.cache_version = json::get_string(*c);
  return out;
}

}  // namespace

Ordered text(const ObservationVersion& v) {
  Ordered out = Ordered::object();
  out["photo_id"] = v.photo_id;
  out["preview_sha256"] = v.preview_sha256 ? Ordered(*v.preview_sha256) : Ordered(nullptr);
  out["status"] = v.status;
  return out;
}

Ordered text(const VisionPrefetch& p) {
  Ordered out = Ordered::object();
  out["kind"] = p.kind;
  out["requested"] = strings(p.requested);
  Ordered obs = Ordered::array();
  for (const auto& [id, o] : p.observations) obs.push_back(Ordered::array({Ordered(id), Ordered(o)}));
  out["observations"] = std::move(obs);
  Ordered versions = Ordered::array();
  for (const ObservationVersion& v : p.image_versions) versions.push_back(text(v));
  out["image_versions"] = std::move(versions);
  out["uploaded"] = p.uploaded;
  out["dropped"] = strings(p.dropped);
  out["unreadable"] = strings(p.unreadable);
  out["rebuilt"] = strings(p.rebuilt);
  out["unreadable_reasons"] = pairs(p.unreadable_reasons);
  out["tokens"] = p.tokens;
  out["consent_id"] = p.consent_id ? Ordered(*p.consent_id) : Ordered(nullptr);
  out["cost_minor_usd"] = p.cost_minor_usd;
  out["model_id"] = p.model_id;
  out["cache_version"] = p.cache_version;
  return out;
}

Ordered text(const VisionReceipt& r) {
  Ordered out = Ordered::object();
  // Left out when false, which read_receipt takes as false again, so the record survives a round
  // trip with six members instead of seven.
  if (r.allowQueuedRecovery) out["allowQueuedRecovery"] = true;
  out["requestId"] = r.requestId;
  out["identity"] = model_binding::text(r.identity);
  out["bodySha256"] = r.bodySha256;
  out["photoHashes"] = pairs(r.photoHashes);
  out["outputLimit"] = r.outputLimit;
  out["prefetch"] = text(r.prefetch);
  return out;
}

ObservationVersion read_version(const Value& v) {
  return reading([&] { return version_of(v); });
}

VisionPrefetch read_prefetch(const Value& v) {
  return reading([&] { return prefetch_of(v); });
}

VisionReceipt read_receipt(const Value& v) {
  return reading([&] {
    static const std::vector<std::string_view> names = {"allowQueuedRecovery", "requestId", "identity", "bodySha256",
                                                        "photoHashes",         "outputLimit", "prefetch"};
    Fields f(v, names, "VisionReceipt");
    // Only the object form has names to check. The check covers the receipt's own members, not
    // those of the nested prefetch, where prefetch_of lets unknown ones pass.
    if (v.is_object())
      for (const auto& [key, _] : v.items()) {
        bool known = false;
        for (std::string_view n : names) known = known || n == key;
        if (!known) throw json::JsonError("unknown field `" + key + "`, expected struct VisionReceipt");
      }
    VisionReceipt out;
    if (const Value* a = f.get("allowQueuedRecovery"); a && !a->is_null()) out.allowQueuedRecovery = json::get_bool(*a);
    out.requestId = json::get_string(f.need("requestId"));
    out.identity = model_binding::read(json::Ordered(f.need("identity")));
    out.bodySha256 = json::get_string(f.need("bodySha256"));
    out.photoHashes = read_pairs(f.need("photoHashes"));
    out.outputLimit = u32(f.need("outputLimit"));
    // Uses prefetch_of and not read_prefetch, since the enclosing `reading` already converts the
    // errors.
    out.prefetch = prefetch_of(f.need("prefetch"));
    return out;
  });
}

std::string cache_version_for_tool(const model_binding::ModelIdentity& identity, std::string_view tool) {
  // Any name other than "inspect_photo_detail" gets the page tier, so inspect_photos and
  // compare_photos share one cache version for the same endpoint.
  return std::string(tool == "inspect_photo_detail" ? kDetailTierPrompt : kPageTierPrompt) + "@" +
         identity.endpointSha256;
}

std::uint32_t add32(std::uint32_t a, std::uint64_t b) {
  // Clamping b first keeps the 64-bit sum from wrapping: at most twice kU32 is added up. For
  // example, 4294967290 + 10 gives 4294967295.
  const std::uint64_t sum = static_cast<std::uint64_t>(a) + std::min<std::uint64_t>(b, kU32);
  return static_cast<std::uint32_t>(std::min(sum, kU32));
}

std::uint32_t reported_cost(policy::RateCard card, std::uint32_t tokens, std::uint32_t images) {
  if (card == policy::RateCard::DeepSeekFlashPeak) {
    // The image count plays no part on this card. 10,000 tokens give 12,000,000,000, which rounds
    // up to 2; even the largest 32-bit token count keeps the product near 5.2 × 10^15, well inside
    // 64 bits.
    const std::uint64_t n = static_cast<std::uint64_t>(tokens) * 1'200'000ull;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>((n + 9'999'999'999ull) / 10'000'000'000ull, kU32));
  }
  // Widened before adding 999 so that the rounding cannot wrap. 1,500 tokens and 2 images cost 2 +
  // 2 = 4; zero tokens still cost one unit per image.
  return add32(static_cast<std::uint32_t>((static_cast<std::uint64_t>(tokens) + 999) / 1000), images);
}

}  // namespace halvesta::agent::vision

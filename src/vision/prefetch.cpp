/*
 * Obtains the image observations a vision tool call needs, from stored rows where they fit and
 * otherwise through one model request for the remaining photos. The order is fixed: check the
 * model binding, replay a repeated call, read scope and cache, build uploads, pass the gates,
 * reserve, send, settle. The reservation spends budget, so the scope, consent, price and output
 * checks come before it. A request goes either to the hosted service or straight to the
 * photographer's own endpoint, and the two differ in what a failure leaves behind: an unconfirmed
 * transport on the hosted path, a settled reservation on the direct one.
 */
#include "vision/prefetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <unordered_set>

#include "agent/budget.h"
#include "agent/store.h"
#include "base/base64.h"
#include "base/text.h"
#include "base/uuid.h"
#include "images/image_pipeline.h"
#include "platform/private_folders.h"
#include "policy/binding/model_binding.h"
#include "policy/consent.h"
#include "policy/policy_gate.h"
#include "policy/router.h"
#include "providers/conversation/tamsel_chat.h"
#include "providers/hosted_options.h"
#include "providers/observation.h"
#include "store/json_text.h"
#include "vision/ledger.h"

namespace halvesta::agent::vision {
namespace {

using json::Value;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Counted in minor units like `costMinorUsd`; the price cap below divides by 100 to get dollars,
// so 50 is 0.50 USD.
constexpr std::uint32_t kCostCeiling = 50;
// The number of photos per call for which a rebuild from the original is attempted.
constexpr int kRebuildLimit = 4;

struct Photo {
  std::string id;
  std::string content_sha256;
  std::string preview_path;
  std::string original_path;
  // Empty when the preview could not be compressed; the cache lookup then cannot compare digests,
  // and the upload step tries once more.
  std::optional<UploadImage> upload;
};

// Turns an AppError into an empty result. `failure` keeps the first error only, which is thrown
// later if no photo at all can be sent.
std::optional<UploadImage> try_upload(const std::string& path, bool detail, std::optional<AppError>* failure = nullptr) {
  try {
    return compress_profile(path, detail);
  } catch (const AppError& e) {
    if (failure && !*failure) *failure = e;
    return std::nullopt;
  }
}

// The cache rules: the newest row of the key only; reused when it holds a valid observation of the
// photo and its recorded digest is absent, not checkable now, or the digest of today's upload.
std::optional<std::pair<Value, ObservationVersion>> cached(store::Lease& db, const Photo& p, const std::string& model_id,
                                                          const std::string& version, const std::string& kind) {
  // Content hash, model and prompt version are all part of the key, so a replaced original or
  // another model or prompt is a miss.
  auto st = db.prepare(
      "SELECT observation_json,preview_sha256 FROM photo_observations WHERE photo_id=? AND photo_hash=? AND "
      "model_id=? AND prompt_version=? AND kind=? ORDER BY id DESC LIMIT 1");
  st.bind(1, p.id).bind(2, p.content_sha256).bind(3, model_id).bind(4, version).bind(5, kind);
  if (!st.step()) return std::nullopt;
  Value observation;
  try {
    observation = json::parse(st.text_at(0));
  } catch (const json::JsonError&) {
    // A damaged newest row is a miss; older rows of the key are not tried in its place.
    return std::nullopt;
  }
  // The validator takes a whole answer, so the single observation is wrapped in an "observations"
  // array first.
  if (!providers::observation::valid(Value{{"observations", Value::array({observation})}}) ||
      !observation["photo_id"].is_string() || observation["photo_id"].get<std::string>() != p.id)
    return std::nullopt;
  ObservationVersion v{p.id, std::nullopt, "unrecorded"};
  if (!st.is_null_at(1)) {
    v.preview_sha256 = st.text_at(1);
    // An unreadable preview does not disprove the stored observation, so it is still used and the
    // status says so. A differing digest means other pixels were seen, and the photo must be sent
    // again.
    if (!p.upload) v.status = "unreadable";
    else if (p.upload->sha256 == *v.preview_sha256) v.status = "verified";
    else return std::nullopt;
  }
  return std::make_pair(std::move(observation), std::move(v));
}

// Blank messages are skipped. An empty string means that none was found, and the choice of
// language reference then moves on to its next candidate.
std::string latest_instruction(store::Lease& db, const std::string& task_id) {
  auto st = db.prepare(
      "SELECT body FROM task_messages WHERE task_id=? AND kind IN ('user_goal','clarification_answer') AND "
      "length(trim(body))>0 ORDER BY id DESC LIMIT 1");
  st.bind(1, task_id);
  return st.step() ? st.text_at(0) : std::string();
}

// Both branches round up. With input 10,000 and output 2,000 the first gives 5.4e9 / 1e10, so 1;
// the other gives 12 for the tokens plus the image count, so 14 for two images. Sums are made in
// 64 bits and capped to 32 bits afterwards.
std::uint32_t estimate_cost(policy::RateCard card, std::uint64_t input, std::uint64_t output, std::uint32_t images) {
  constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
  if (card == policy::RateCard::DeepSeekFlashPeak) {
    const std::uint64_t n = input * 300'000ull + output * 1'200'000ull;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>((n + 9'999'999'999ull) / 10'000'000'000ull, kU32));
  }
  return add32(static_cast<std::uint32_t>(std::min<std::uint64_t>((input + output + 999) / 1000, kU32)), images);
}

}  // namespace

bool is_vision_tool(std::string_view name) {
  return name == "inspect_photos" || name == "compare_photos" || name == "inspect_photo_detail";
}

// Yields either a finished upload or a reason word. The upload holds the JPEG bytes themselves, so
// it does not depend on the scratch folder afterwards, and the photo's row and stored preview are
// left as they were.
std::variant<UploadImage, std::string> repair_preview_from_original(const fs::path& original,
                                                                    const std::string& content_sha256, bool detail,
                                                                    const fs::path& scratch_parent) {
  std::error_code ec;
  // Links are not followed, so a symbolic link or a folder is reported as "original_missing" too.
  if (!fs::is_regular_file(fs::symlink_status(original, ec))) return std::string("original_missing");
  std::variant<UploadImage, std::string> out = std::string("original_unreadable");
  try {
    const platform::ScratchFolder dir(scratch_parent, "preview-repair-");
    const images::PreparedPhoto prepared = images::prepare(original, dir.path());
    // A file replaced since its hash was recorded would yield an observation of pixels the photo
    // row does not describe, so it is refused.
    if (prepared.content_sha256 != content_sha256) {
      out = std::string("original_changed");
    } else {
      // The inner try keeps a failed compression of the new preview apart from an original that
      // could not be processed.
      try {
        out = compress_profile(prepared.preview_path, detail);
      } catch (const AppError&) {
        out = std::string("rebuild_failed");
      }
    }
  } catch (const AppError&) {
    out = std::string("original_unreadable");
  } catch (const std::exception&) {
    out = std::string("original_unreadable");
  }
  return out;
}

// The request sent straight to the photographer's own endpoint, its reservation committed. An answer
// is settled at its reported cost; a refused request (nothing billed) gives its cost back, any other
// failure keeps it; a failure or an answer of no use leaves the tool to work from metadata.
template <class Elapsed>
std::optional<VisionPrefetch> send_direct(const store::Store& store, const providers::OpenAiProvider& provider,
                                          const Task& task, const ToolCall& call, const Value& body,
                                          const VisionPrefetch& planned, const std::vector<std::string>& sent,
                                          policy::RateCard card, std::uint32_t images, const Elapsed& elapsed) {
  providers::observation::Parsed parsed;
  try {
    parsed = providers::observation::parse(provider, provider.post(body));
  } catch (const AppError& e) {
    // Only a boolean true counts. Missing details, details that are no object, or "unbilled" given
    // as a string leave the estimate charged.
    const json::Value* unbilled = e.details() && e.details()->is_object() ? json::optional_member(*e.details(), "unbilled") : nullptr;
    const bool nothing_billed = unbilled && unbilled->is_boolean() && unbilled->get<bool>();
    settle(nothing_billed ? std::optional<std::uint32_t>(0) : std::nullopt, store, task.id, call, std::nullopt, elapsed());
    return std::nullopt;
  }
  const std::uint32_t actual = reported_cost(card, parsed.tokens, images);
  VisionPrefetch result = planned;
  // Observations naming a photo that was not sent are ignored.
  for (const Value& o : parsed.observations["observations"]) {
    const std::string id = o["photo_id"].get<std::string>();
    if (std::find(sent.begin(), sent.end(), id) != sent.end()) result.observations.emplace_back(id, o);
  }
  // `result` already holds the cached observations, but a sent photo was a cache miss, so a match
  // here can only come from this answer.
  for (const std::string& id : sent)
    if (std::none_of(result.observations.begin(), result.observations.end(), [&](const auto& o) { return o.first == id; }))
      result.dropped.push_back(id);
  // The answer was of no use but still cost something, so the reservation closes as failed with
  // the reported cost. Observations found in the cache are not returned either.
  if (result.dropped.size() == sent.size()) {
    settle(actual, store, task.id, call, std::nullopt, elapsed());
    return std::nullopt;
  }
  result.tokens = parsed.tokens;
  result.cost_minor_usd = actual;
  settle(actual, store, task.id, call, result, elapsed());
  return result;
}

// An empty result lets the call go on without images, for example when the task is no longer
// running, the scope is refused or consent is missing. Other problems are thrown.
std::optional<VisionPrefetch> prefetch(const store::Store& store, const providers::OpenAiProvider& observer,
                                       const Task& task, const ToolCall& call,
                                       const providers::hosted_jobs::Timing& timing) {
  const bool detail = call.name == "inspect_photo_detail";
  // Detail observations share the kind "inspect_photos" in the cache and are told apart by their
  // prompt version.
  const std::string stored_kind = detail ? "inspect_photos" : call.name;
  // The steps below use this bound provider, not `observer`; the detail check compares its account
  // with the one signed in.
  const providers::OpenAiProvider provider = observer.bind_account();
  const model_binding::ModelIdentity identity = provider.identity();
  // The photographer's own key sends the images straight to its endpoint: there is no hosted job to
  // look up later, no detail tier, and a model without the vision capability sees no images. Where
  // no image goes out, the tool answers from the photos' metadata and the task goes on.
  const bool direct = !provider.is_hosted();
  if (direct && (detail || provider.configuration_error_for(policy::TaskType::VisionObserve))) return std::nullopt;
  {
    store::Lease db = store.lease();
    // A task without a binding is treated like one bound to another model. This comes before the
    // replay, so a mismatch yields no stored result either.
    const std::optional<model_binding::ModelIdentity> bound = model_binding::load(db, task.id);
    if (!bound || model_binding::observation_identity(*bound) != identity)
      throw AppError("RECOVERY_ERROR", "图像观察模型与任务绑定不一致；请重新委托，未上传");
  }
  const auto already_called = [&] {
    store::Lease db = store.lease();
    auto st = db.prepare("SELECT COUNT(*) FROM tool_calls WHERE task_id=? AND call_id=?");
    st.bind(1, task.id).bind(2, call.callId);
    st.require_row();
    return st.int64_at(0) > 0;
  };
  if (direct) {
    // The order differs from the hosted branch: a direct call already in `tool_calls` gets
    // nothing, while a hosted one is offered its stored result first.
    if (already_called()) return std::nullopt;
    // A reserved call is never sent again: its stored result, else no images.
    try {
      if (std::optional<VisionPrefetch> stored = replay(store, task, call)) return stored;
    } catch (const AppError& e) {
      // Only this code means working without images; any other error goes up to the caller.
      if (e.code() != "BUDGET_EXCEEDED") throw;
      return std::nullopt;
    }
  } else {
    if (std::optional<VisionPrefetch> stored = replay(store, task, call)) return stored;
    if (already_called()) return std::nullopt;
  }
  std::vector<std::string> requested;
  try {
    // A missing "photo_ids" is handed over as null, so one reader judges every case and its
    // JsonError becomes a contract error.
    requested = read_strings(json::Ordered(call.args.is_object() && call.args.contains("photo_ids")
                                               ? call.args["photo_ids"]
                                               : Value(nullptr)));
  } catch (const json::JsonError& e) {
    throw contract_error(e.what());
  }
  if (requested.empty()) throw AppError("VALIDATION_ERROR", "视觉工具需要照片");

  // Scope and cache.
  std::vector<Photo> photos;
  const std::string version = cache_version_for_tool(identity, call.name);
  VisionPrefetch plan;
  plan.kind = call.name;
  plan.requested = requested;
  plan.model_id = identity.modelId;
  plan.cache_version = version;
  std::vector<std::size_t> misses;
  {
    store::Lease db = store.lease();
    store::Transaction tx(db, store::Transaction::Mode::Deferred);
    // The state is read afresh because `task` may be out of date. The transaction lets the state,
    // scope, photo and cache reads see one snapshot of the database.
    const Task now = load(db, task.id);
    if (now.state != "running") return std::nullopt;
    try {
      policy::PolicyGate::validate_scope(db, now, call);
    } catch (const AppError& e) {
      if (e.code() == "DATABASE") throw;
      return std::nullopt;  // the dispatcher reports it
    }
    // The requested photos, found by their ids, in import order; those outside the scope are left out.
    const std::unordered_set<std::string_view> scope(task.allowedPhotoIds.begin(), task.allowedPhotoIds.end());
    // The unary plus keeps SQLite from using an index on `project_id`, which leaves the ids to
    // drive the lookup. They are bound as one JSON array, so the statement is the same for any
    // number of photos.
    auto st = db.prepare(
        "SELECT p.id,p.content_sha256,p.preview_path,p.original_path FROM photos p WHERE +p.project_id=? AND "
        "p.id IN(SELECT value FROM json_each(?)) ORDER BY p.import_index");
    st.bind(1, task.projectId).bind(2, store::encode(Value(requested)));
    while (st.step()) {
      const std::string id = st.text_at(0);
      if (!scope.contains(id)) continue;
      photos.push_back(Photo{id, st.text_at(1), st.is_null_at(2) ? "" : st.text_at(2), st.is_null_at(3) ? "" : st.text_at(3), {}});
    }
    // An unknown or out-of-scope id leaves fewer rows than ids. With two requested and one found,
    // the call gets nothing, not half an answer.
    if (photos.size() < requested.size()) {
      tx.commit();
      return std::nullopt;
    }
    // Uploads are made before the cache is asked, since a recorded digest is compared with today's
    // upload. Misses then send these same bytes without compressing again.
    for (Photo& p : photos) p.upload = try_upload(p.preview_path, detail);
    for (std::size_t i = 0; i < photos.size(); ++i) {
      if (auto hit = cached(db, photos[i], identity.modelId, version, stored_kind)) {
        plan.observations.emplace_back(photos[i].id, std::move(hit->first));
        plan.image_versions.push_back(std::move(hit->second));
      } else {
        misses.push_back(i);
      }
    }
    tx.commit();
  }
  if (misses.empty()) return plan;  // wholly from the cache: no consent, budget or ledger row

  bool queued_recovery = false;
  {
    store::Lease db = store.lease();
    const std::optional<tamsel_chat::ConversationContext> context = tamsel_chat::load(db, task.id);
    queued_recovery = context && context->allowQueuedRecovery;
  }
  if (direct) queued_recovery = false;
  if (queued_recovery) providers::validate_hosted_options(provider, true);
  if (detail) {
    const Value account = provider.cloud() ? provider.cloud()->ai_account() : Value(nullptr);
    const std::string signed_in = provider.cloud() ? provider.cloud()->account_id() : std::string();
    // Checked before the policy is read, so that the policy belongs to the account this request is
    // bound to. A provider with no bound account fails here as well.
    if (!provider.bound_account() || signed_in != *provider.bound_account())
      throw AppError("AUTH_CHANGED", "账户已改变，请重新委托");
    // Absent or different values count as closed. The integer test, on top of the comparison, also
    // turns away a number written as 1400.0, and the edge equals the detail target in
    // `compress_profile`.
    const Value* policy = account.is_object() ? json::optional_member(account, "visionDetail") : nullptr;
    const bool open = policy && policy->is_object() && policy->value("policy", Value()) == "preview1400-high-v1" &&
                      policy->value("maxEdge", Value()) == 1400 && (*policy)["maxEdge"].is_number_integer() &&
                      policy->value("maxPhotosPerTask", Value()) == 4 &&
                      (*policy)["maxPhotosPerTask"].is_number_integer();
    if (!open) throw AppError("AI_DETAIL_UNAVAILABLE", "当前服务尚未开放精查，未发送图片");
  }

  // Uploads and rebuilds.
  std::vector<providers::observation::Image> images;
  std::vector<std::string> sent;
  std::vector<ObservationVersion> sent_versions;
  std::optional<AppError> kept;
  int rebuilds = 0;
  // The three lists grow together, so they keep the same order and length.
  auto send = [&](const Photo& p, const UploadImage& u) {
    images.emplace_back(p.id, base::base64_encode(u.bytes));
    sent.push_back(p.id);
    sent_versions.push_back(ObservationVersion{p.id, u.sha256, "verified"});
  };
  for (std::size_t i : misses) {
    const Photo& p = photos[i];
    if (p.upload) {
      send(p, *p.upload);
      continue;
    }
    // The second attempt covers a preview that has become readable since the first, and it records
    // the error that the first one discarded.
    if (std::optional<UploadImage> again = try_upload(p.preview_path, detail, &kept)) {
      send(p, *again);
      continue;
    }
    std::string reason = "rebuild_over_limit";
    // Attempts are counted, not successes: after four failed rebuilds a fifth photo is still
    // "rebuild_over_limit".
    if (rebuilds < kRebuildLimit) {
      ++rebuilds;
      auto rebuilt = repair_preview_from_original(p.original_path, p.content_sha256, detail,
                                                  store.path().parent_path() / "cache");
      if (auto* u = std::get_if<UploadImage>(&rebuilt)) {
        send(p, *u);
        plan.rebuilt.push_back(p.id);
        continue;
      }
      reason = std::get<std::string>(rebuilt);
    }
    // An unreadable photo is reported in the result and does not stop the request while at least
    // one other image can go out.
    plan.unreadable.push_back(p.id);
    plan.unreadable_reasons.emplace_back(p.id, reason);
  }
  // Reached when every cache miss failed; observations already found in the cache do not prevent
  // the error.
  if (images.empty()) {
    if (kept) throw *kept;
    throw AppError("RESOURCE_MISSING", "照片预览不可读");
  }
  const auto n = static_cast<std::uint32_t>(images.size());

  // Gates before anything is spent.
  budget::vision_limits(task, n, 0);
  std::optional<std::int64_t> consent;
  {
    store::Lease db = store.lease();
    store::Transaction tx(db, store::Transaction::Mode::Deferred);
    // Consent is asked for the images about to be sent, not for those answered from the cache.
    consent = policy::consent::authorize(db, task, n);
    tx.commit();
  }
  if (!consent) return std::nullopt;
  // The smaller of the task's own remainder and the fixed ceiling's remainder, in dollars. With a
  // budget of 30 and 10 already used it is min(0.20, 0.40) = 0.20; an overspent task gets 0, not a
  // negative price.
  const double cap =
      std::max(0.0, std::min((task.budget.maxCostMinorUsd - static_cast<double>(task.usage.costMinorUsd)) / 100.0,
                             (kCostCeiling - static_cast<double>(task.usage.costMinorUsd)) / 100.0));
  policy::RouteRequest route_request;
  route_request.maxPriceUsd = cap;
  route_request.taskType = policy::TaskType::VisionObserve;
  route_request.needsImages = true;
  // Holds at this point because a missing consent has already returned above.
  route_request.cloudImageConsent = true;
  // The returned route is not used; the call matters only for the exception it may throw.
  policy::router::route_for_provider(route_request, task.providerId, provider.route());

  // The request.
  std::string brief, instruction;
  {
    store::Lease db = store.lease();
    auto st = db.prepare("SELECT brief FROM projects WHERE id=? AND deleted_at IS NULL");
    st.bind(1, task.projectId);
    if (st.step() && !st.is_null_at(0)) brief = st.text_at(0);
    instruction = latest_instruction(db, task.id);
  }
  std::string language;
  const std::string* task_answer = task.answer ? &*task.answer : nullptr;
  // The first text that is not blank wins, from the newest instruction down to the project brief.
  // The text itself is passed on as the reference; no language is detected here.
  for (const std::string* candidate : std::initializer_list<const std::string*>{&instruction, task_answer, &task.goal, &brief})
    if (candidate && !base::trim_unicode(*candidate).empty()) {
      language = std::string(base::trim_unicode(*candidate));
      break;
    }
  json::Ordered context = json::Ordered::object();
  context["comparison_focus"] = call.args.is_object() && call.args.contains("brief") && call.args["brief"].is_string()
                                    ? json::Ordered(call.args["brief"].get<std::string>())
                                    : json::Ordered(nullptr);
  context["language_reference"] = language;
  context["operation"] = call.name;
  const std::string context_text = json::write(context);
  // Text counts by bytes, images by a flat amount per tier. A 200-byte brief, 300 bytes of context
  // and two page-tier images give 200 + 300 + 8,192 + 2,516 = 11,208; the same at the detail tier
  // gives 35,784.
  const std::uint64_t input64 = brief.size() + context_text.size() + std::uint64_t{n} * (detail ? 16384 : 4096) + 2516;
  const auto input = static_cast<std::uint32_t>(std::min<std::uint64_t>(input64, 0xFFFFFFFFu));
  const policy::RateCard card = provider.rate_card();
  const std::uint32_t output =
      budget::vision_output_limit(task, n, input, kCostCeiling, card == policy::RateCard::DeepSeekFlashPeak);
  const std::uint32_t estimate = estimate_cost(card, input, output, n);
  Value body = providers::observation::body(provider, brief, context_text, images, output);
  // Must come before the fingerprint below, which has to cover the body as it is sent.
  if (detail)
    for (Value& item : body["input"][0]["content"])
      if (item.value("type", Value()) == "input_image") item["detail"] = "high";

  VisionReceipt receipt;
  receipt.allowQueuedRecovery = queued_recovery;
  // One fresh id ties together the receipt, the check before posting and the hosted job.
  receipt.requestId = base::uuid_v4();
  receipt.identity = identity;
  receipt.bodySha256 = store::fingerprint(body);
  // Lists every photo of the call, cached ones included, because the result combines both.
  for (const Photo& p : photos) receipt.photoHashes.emplace_back(p.id, p.content_sha256);
  receipt.outputLimit = output;
  // Versions of cached photos come first, then those of the sent ones. The receipt carries this
  // plan, so the reservation knows what the answer is to be joined with.
  VisionPrefetch planned = plan;
  planned.image_versions.insert(planned.image_versions.end(), sent_versions.begin(), sent_versions.end());
  planned.uploaded = n;
  planned.consent_id = consent;
  receipt.prefetch = planned;

  // The reservation must be committed before anything is sent: if the process stops in between,
  // the record remains and a repeated call is not sent again.
  const std::uint64_t left = reserve(store, ReservationInputs{task.id, call, n, estimate, kCostCeiling, card,
                                                             direct ? std::nullopt : std::optional<VisionReceipt>(receipt)});

  const auto started = Clock::now();
  auto elapsed = [&] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  };
  providers::hosted_jobs::Timing bounded = timing;
  // Rounds the remaining milliseconds up to whole seconds, so 1,500 ms allows 2 s; a shorter limit
  // in `timing` still wins.
  bounded.time_limit = std::min<std::chrono::seconds>(timing.time_limit, std::chrono::seconds((left + 999) / 1000));
  if (direct) return send_direct(store, provider, task, call, body, planned, sent, card, n, elapsed);
  Value answer;
  try {
    // The callback checks the reservation again right before posting, since the task may have
    // changed after `reserve`.
    answer = providers::hosted_jobs::post_with_id(provider, body, receipt.requestId, queued_recovery,
                                                  [&] { before_dispatch(store, task.id, receipt.requestId, call); },
                                                  bounded);
  } catch (const AppError& e) {
    // The service may have accepted the request although no answer arrived, so the reservation is
    // not settled here and can be queried later.
    throw transport_failed(store, task.id, call.callId, e, elapsed());
  }
  providers::observation::Parsed parsed;
  try {
    parsed = providers::observation::parse(provider, answer);
  } catch (const AppError& e) {
    // An answer that cannot be parsed is recorded as unconfirmed too, whereas the direct path
    // settles it as failed.
    throw transport_failed(store, task.id, call.callId, e, elapsed());
  }
  const std::uint32_t actual = reported_cost(card, parsed.tokens, n);
  VisionPrefetch result = planned;
  std::vector<std::string> observed;
  for (const Value& o : parsed.observations["observations"]) {
    const std::string id = o["photo_id"].get<std::string>();
    if (std::find(sent.begin(), sent.end(), id) == sent.end()) continue;
    result.observations.emplace_back(id, o);
    observed.push_back(id);
  }
  for (const std::string& id : sent)
    if (std::find(observed.begin(), observed.end(), id) == observed.end()) result.dropped.push_back(id);
  // The reported cost is settled before the throw, otherwise the reservation would stay open. The
  // direct path returns nothing at this point instead of throwing.
  if (observed.empty()) {
    settle(actual, store, task.id, call, std::nullopt, elapsed());
    throw AppError("MODEL_UNAVAILABLE", "视觉观察未引用任何请求照片，结果被丢弃");
  }
  result.tokens = parsed.tokens;
  result.cost_minor_usd = actual;
  // Settling may itself throw when the receipt no longer validates, and the result is then not
  // returned.
  settle(actual, store, task.id, call, result, elapsed());
  return result;
}

}  // namespace halvesta::agent::vision

/*
 * Builds a judgment about one photo and ties it to tool receipts stored for the same task.
 * `explain` goes from the photo's scope to the observation receipt, checks that the pixels seen
 * then are still the current ones, and then collects visible facts and, through `resolve_ref`,
 * method passages. The caller supplies only ids and indices for facts and methods; their text is
 * copied from the receipts. A failed check throws with its own code, so no partial judgment is
 * returned. The result carries the photo id and provenance that `pixel_state` needs to check the
 * same judgment again.
 */
#include "bridges/records/photo_judgment.h"

#include <algorithm>

#include "agent/store.h"
#include "base/text.h"
#include "creative_context/binding/creative_references.h"
#include "vision/observations/observations.h"

namespace halvesta::agent::photo_judgment {

namespace {

using json::Value;

// In bytes; a receipt of exactly this size is still read.
constexpr std::int64_t kReceiptLimit = 65'536;
// In Unicode scalars, so a Chinese passage of this length takes about 1800 bytes.
constexpr std::size_t kPassageChars = 600;

AppError fail(const char* code, std::string message) { return AppError(code, std::move(message)); }

// The pointer leads into `v` and is valid only while `v` lives unchanged. A missing key gives
// nullptr, but a key holding JSON null gives a pointer to that null, so callers that care must
// test for both.
const Value* member(const Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::string text_or_empty(const Value* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); }

Value value_or_null(const Value* v) { return v ? *v : Value(nullptr); }

// The first element of `list` whose `key` equals `id`.
const Value* find_by(const Value* list, const char* key, const Value& id) {
  if (!list || !list->is_array()) return nullptr;
  // Elements that are not objects are passed over, since `member` returns nullptr for them.
  for (const Value& e : *list)
    if (const Value* k = member(e, key); k && *k == id) return &e;
  return nullptr;
}

bool non_negative_integer(const Value* v) {
  // Unsigned is tested first because a value above the signed maximum would look negative when
  // read as signed. Fractions are refused even when whole, such as 1.0.
  return v && (v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0));
}

// Turns one reference into a method entry by one of two routes. Without a claim index it looks for
// an original method by `citationId` in a knowledge search; with one it takes that claim from the
// entity whose `id` is cited. Both routes end in `bounded_method`, so the passage is cut the same
// way.
Value resolve_ref(store::Lease& db, const Task& task, const Value& ref) {
  const Value* call_id = member(ref, "call_id");
  if (!call_id || !call_id->is_string()) throw fail("JUDGMENT_ARGS", "方法引用必须给出本轮一次工具调用的编号。");
  const Value* citation = member(ref, "citation_id");
  if (!citation || !citation->is_string())
    throw fail("JUDGMENT_ARGS", "方法引用必须给出那次回执里出现过的资料编号。");
  // Named members rather than a structured binding: the lambdas below capture `tool`.
  const std::pair<std::string, Value> found = receipt(db, task, call_id->get<std::string>(), Purpose::Method);
  const std::string& tool = found.first;
  const Value& result = found.second;
  const Value* claim_index = member(ref, "claim_index");
  const bool null_claim = !claim_index || claim_index->is_null();
  // A null claim index with any other tool skips this branch and is refused by the integer check
  // below.
  if (tool == "search_photography_knowledge" && null_claim) {
    if (const Value* entry = find_by(member(result, "results"), "citationId", *citation)) {
      const Value* passage = member(*entry, "passage");
      if (!passage || !passage->is_string() || passage->get_ref<const std::string&>().empty())
        throw fail("JUDGMENT_METHOD_EMPTY", "这条原创方法回执里没有正文，不能作为引用来源。");
      return bounded_method({{"author", value_or_null(member(*entry, "author"))},
                             {"callId", *call_id},
                             {"citationId", *citation},
                             {"disputed", false},
                             {"kind", "original_method"},
                             {"license", value_or_null(member(*entry, "license"))},
                             {"matchReason", value_or_null(member(*entry, "matchReason"))},
                             {"passage", *passage},
                             {"reviewStatus", "original"},
                             {"source", value_or_null(member(*entry, "source"))},
                             {"title", value_or_null(member(*entry, "title"))},
                             {"version", value_or_null(member(*entry, "version"))}});
    }
    // The id is real but belongs to a summary without claim text. A separate error tells the
    // caller which tools fetch the detail, instead of calling the id unknown.
    if (find_by(member(result, "results"), "id", *citation))
      throw fail("JUDGMENT_CLOUD_SUMMARY_ONLY",
                 "这个编号只是通用知识检索带回的云端摘要条目，回执里没有它的断言正文；要引用摄影师、摄影书或系列的断言，请先"
                 "调用 search_photographers、get_photobook_structure 或 compare_photography_series 取得详情。");
    throw fail("JUDGMENT_CITATION_UNKNOWN", "这个编号不在那次检索实际返回的记录里；不能凭资料名称自行编造编号。");
  }
  if (!non_negative_integer(claim_index))
    throw fail("JUDGMENT_ARGS", "引用云端断言必须给出它在那次回执里的序号；原创方法填 null。");
  static const char* const kKnowledgeTools[] = {"search_photography_knowledge", "search_photographers",
                                                "get_photobook_structure", "compare_photography_series"};
  // Keeps an observation, canvas or memory receipt from being cited as the source of a method.
  if (std::none_of(std::begin(kKnowledgeTools), std::end(kKnowledgeTools), [&](const char* t) { return tool == t; }))
    throw fail("JUDGMENT_RECEIPT_NOT_KNOWLEDGE",
               "方法出处只能来自知识检索类工具的回执；照片观察、画布读取与记忆查询都不算方法来源。");
  // The pointers taken below lead into this vector, so it has to stay alive until the result is
  // built.
  const std::vector<Value> entities = creative::knowledge_entities(tool, result);
  const auto entity = std::find_if(entities.begin(), entities.end(), [&](const Value& e) {
    const Value* id = member(e, "id");
    return id && *id == *citation;
  });
  if (entity == entities.end())
    throw fail("JUDGMENT_CITATION_UNKNOWN",
               "这个编号不在那次检索实际返回的记录里；每次检索只给最前两条补取断言，请引用回执中出现过的编号。");
  // Tested before the claims, because a failed detail fetch would otherwise be reported as a
  // record that has no claims.
  if (const Value* error = member(*entity, "detailError"); error && error->is_object())
    throw fail("JUDGMENT_DETAIL_UNAVAILABLE",
               "这条记录那一次的断言详情没有取得，回执里没有可引用的正文；请重新检索后再引用新回执，摘要条目本身不算出处。");
  const Value* citations = member(*entity, "citations");
  const Value* claims = citations ? member(*citations, "claims") : nullptr;
  const std::uint64_t index = claim_index->get<std::uint64_t>();
  // The empty list is handled apart from the range check, whose message computes n - 1 and would
  // wrap around at zero.
  if (!claims || !claims->is_array() || claims->empty())
    throw fail("JUDGMENT_CLAIM_INDEX",
               "那次回执里这条记录没有可引用的断言正文；请改用取得断言详情的检索回执，或把方法数组留空。");
  // With 3 claims, index 2 is the last one accepted; 3 is refused with a message giving the range
  // 0 to 2.
  if (index >= claims->size()) {
    const std::size_t n = claims->size();
    throw fail("JUDGMENT_CLAIM_INDEX", "那次回执里这条记录只有 " + std::to_string(n) + " 条断言，序号从 0 到 " +
                                           std::to_string(n - 1) + "；请填实际存在的序号。");
  }
  const Value& claim = (*claims)[index];
  const Value* text = member(claim, "text");
  if (!text || !text->is_string() || text->get_ref<const std::string&>().empty())
    throw fail("JUDGMENT_METHOD_EMPTY", "这条断言正文为空，不能作为引用来源。");
  const Value* sources = member(claim, "sources");
  // Only the first source supplies the institution and the link; without one, both are null.
  const Value* first = sources && sources->is_array() && !sources->empty() ? &(*sources)[0] : nullptr;
  const Value* name = member(*entity, "name");
  const Value* title = member(*entity, "title");
  const Value* disputed = member(claim, "disputed");
  // `disputed` is true only for a stored boolean true; a missing or odd value gives false. The
  // title falls back from the entity's name to its title and finally to the citation id.
  return bounded_method({{"callId", *call_id},
                         {"citationId", *citation},
                         {"claimIndex", *claim_index},
                         {"disputed", disputed && disputed->is_boolean() && disputed->get<bool>()},
                         {"institution", first ? value_or_null(member(*first, "institution")) : Value(nullptr)},
                         {"kind", "retrieved_claim"},
                         {"passage", *text},
                         {"reviewStatus", value_or_null(member(claim, "reviewStatus"))},
                         {"source", first ? value_or_null(member(*first, "url")) : Value(nullptr)},
                         {"title", name && name->is_string() ? *name : title && title->is_string() ? *title : *citation}});
}

}  // namespace

// `receipt` serves both purposes, and the purpose changes only this message: inspect the photo
// first, or cite an id from a knowledge search.
AppError PurposeErrors::missing(Purpose purpose) {
  return fail("JUDGMENT_RECEIPT_MISSING",
              purpose == Purpose::Observation
                  ? "本任务里没有这个编号的工具回执；请先用 inspect_photos 观察这张照片，再引用它返回的编号。"
                  : "本任务里没有这个编号的工具回执；方法只能引用本轮知识检索实际返回的编号。");
}

AppError PurposeErrors::failed(Purpose) {
  return fail("JUDGMENT_RECEIPT_FAILED", "这个编号对应的是一次失败的调用，不能作为依据；请先让该工具成功返回一次。");
}

// Coarser than PixelState: both kinds of change read as "mismatch". `explain` therefore switches
// on the state itself, so that it can say whether the original or the preview changed.
std::string display(PixelState state) {
  switch (state) {
    case PixelState::Verified: return "verified";
    case PixelState::OriginalChanged:
    case PixelState::PreviewChanged: return "mismatch";
    case PixelState::Unrecorded: return "unrecorded";
    case PixelState::Unreadable: return "unreadable";
    case PixelState::PhotoMissing: break;
  }
  return "unavailable";
}

// Compares what the judgment recorded with the photo as it stands now. It reads only `photoId` and
// `provenance` from the judgment, and a photo absent from the task's project counts as missing.
PixelState pixel_state_of(store::Lease& db, const Task& task, const Value& judgment) {
  auto st = db.prepare("SELECT content_sha256,preview_path FROM photos WHERE project_id=? AND id=?");
  st.bind(1, task.projectId).bind(2, text_or_empty(member(judgment, "photoId")));
  if (!st.step()) return PixelState::PhotoMissing;
  const std::string content = st.is_null_at(0) ? std::string() : st.text_at(0);
  const std::string preview = st.is_null_at(1) ? std::string() : st.text_at(1);
  // Gives the reference below something to bind to when there is no provenance; its lookups then
  // find nothing and the result is OriginalChanged.
  static const Value none;
  const Value* p = member(judgment, "provenance");
  const Value& provenance = p ? *p : none;
  const Value* hash = member(provenance, "photo_hash");
  // The original is compared first, so a changed original is reported as such whatever state the
  // preview is in. A missing recorded hash also counts as changed.
  if (!hash || !hash->is_string() || hash->get_ref<const std::string&>() != content) return PixelState::OriginalChanged;
  const Value* recorded = member(provenance, "preview_sha256");
  const std::optional<std::string> digest =
      recorded && recorded->is_string() ? std::optional<std::string>(recorded->get<std::string>()) : std::nullopt;
  const std::string status =
      observations::current_preview_status_for_version(preview, text_or_empty(member(provenance, "prompt_version")), digest);
  if (status == "verified") return PixelState::Verified;
  if (status == "mismatch") return PixelState::PreviewChanged;
  if (status == "unrecorded") return PixelState::Unrecorded;
  // Every other status ends here, so an unfamiliar one can never pass as verified.
  return PixelState::Unreadable;
}

std::string pixel_state(store::Lease& db, const Task& task, const Value& judgment) {
  return display(pixel_state_of(db, task, judgment));
}

std::pair<std::string, Value> receipt(store::Lease& db, const Task& task, const std::string& call_id, Purpose purpose) {
  std::string tool;
  {
    // The size is taken before the text is loaded: a receipt over the limit is never read.
    auto st = db.prepare("SELECT tool_name,length(CAST(result_json AS BLOB)) FROM tool_calls WHERE task_id=? AND call_id=?");
    st.bind(1, task.id).bind(2, call_id);
    if (!st.step()) throw PurposeErrors::missing(purpose);
    // The cast to BLOB in the query makes length() count bytes; on text it would count characters
    // and let a Chinese receipt of about three times the limit through.
    if (st.int64_at(1) > kReceiptLimit)
      throw fail("JUDGMENT_RECEIPT_TOO_LARGE",
                 "这条回执超过单份读取上限，内容无法核对；请改用范围更小的检索或观察回执，重复引用同一条不会成功。");
    tool = st.text_at(0);
  }
  auto st = db.prepare("SELECT result_json FROM tool_calls WHERE task_id=? AND call_id=?");
  st.bind(1, task.id).bind(2, call_id);
  st.require_row();
  const ToolResult stored = parse<ToolResult>(st.text_at(0));
  // The call id inside the stored result must agree with the row's key as well, so a result filed
  // under another call's id is treated like a failed call.
  if (!stored.ok || stored.callId != call_id || !stored.result) throw PurposeErrors::failed(purpose);
  return {tool, *stored.result};
}

// Cuts the passage to its first kPassageChars scalars. `pos` stops only between scalars, so no
// UTF-8 sequence is split. A text of 700 Chinese characters ends at byte 1800 with `excerpt` true;
// one of exactly 600 is kept whole with `excerpt` false.
Value bounded_method(Value method) {
  const std::string passage = text_or_empty(member(method, "passage"));
  std::size_t pos = 0, count = 0;
  while (count < kPassageChars && pos < passage.size()) {
    base::next_scalar(passage, pos);
    ++count;
  }
  method["passage"] = passage.substr(0, pos);
  method["excerpt"] = pos < passage.size();
  return method;
}

Value explain(store::Lease& db, const Task& task, const Value& args) {
  const Value* photo = member(args, "photo_id");
  if (!photo || !photo->is_string()) throw fail("JUDGMENT_ARGS", "photo_id 必须是照片编号字符串。");
  const std::string photo_id = photo->get<std::string>();
  // The task's own photo list decides, before any receipt is read.
  if (std::find(task.allowedPhotoIds.begin(), task.allowedPhotoIds.end(), photo_id) == task.allowedPhotoIds.end())
    throw fail("JUDGMENT_SCOPE", "这张照片不在本次委托的照片范围内，不能为它建立判断依据。");
  const Value* observation_call = member(args, "observation_call_id");
  if (!observation_call || !observation_call->is_string())
    throw fail("JUDGMENT_ARGS", "observation_call_id 必须是本轮一次工具调用的编号。");
  const auto [tool, result] = receipt(db, task, observation_call->get<std::string>(), Purpose::Observation);
  if (tool != "inspect_photos" && tool != "compare_photos" && tool != "inspect_photo_detail")
    throw fail("JUDGMENT_RECEIPT_NOT_VISION",
               "这个编号的回执不是照片观察；请引用 inspect_photos、compare_photos 或 inspect_photo_detail 的回执。");
  // The tool name alone is not enough: one of these tools may have answered from file metadata
  // without seeing the image.
  const Value* mode = member(result, "mode");
  if (!mode || *mode != "vision_observed")
    throw fail("JUDGMENT_METADATA_ONLY",
               "这次观察回执只有文件元数据、没有看过画面；请先取得图像授权并成功观察一次，再来绑定依据。");
  // A receipt can cover several photos, so the observation and, below, its provenance are each
  // found by photo id and not by position.
  const Value* entry = find_by(member(result, "observations"), "photo_id", *photo);
  if (!entry)
    throw fail("JUDGMENT_NOT_OBSERVED",
               "这次观察回执里没有这张照片的记录；请引用实际包含它的观察回执，或先单独观察这张照片。");
  if (!observations::valid_cached_observation(*entry, photo_id))
    throw fail("JUDGMENT_OBSERVATION_INVALID", "这张照片的观察记录不符合结构要求，不能当作可见事实的来源。");
  const Value* provenance = find_by(member(result, "provenance"), "photo_id", *photo);
  if (!provenance)
    throw fail("JUDGMENT_PROVENANCE_MISSING",
               "这张照片的观察缺少像素来路记录，无法核对图像版本；请重新观察一次再绑定依据。");

  // Put together before the pixel check because `pixel_state_of` reads the photo id and provenance
  // from the judgment itself. `facts` and `methods` start empty and are filled further down.
  Value out = {{"photoId", *photo},
               {"observationCallId", *observation_call},
               {"judgment", value_or_null(member(args, "judgment"))},
               {"reasoning", value_or_null(member(args, "reasoning"))},
               {"uncertainty", value_or_null(member(args, "uncertainty"))},
               {"observationUncertainty", value_or_null(member(*entry, "uncertainty"))},
               {"provenance", *provenance},
               {"facts", Value::array()},
               {"methods", Value::array()},
               {"inference", true}};
  // Every state but Verified throws, which the fixed `imageStatusAtJudgment` near the end relies
  // on.
  switch (pixel_state_of(db, task, out)) {
    case PixelState::Verified: break;
    case PixelState::PhotoMissing: throw fail("JUDGMENT_PHOTO_MISSING", "这张照片的记录已不在本项目中。");
    case PixelState::OriginalChanged:
      throw fail("JUDGMENT_ORIGINAL_CHANGED",
                 "自这次观察之后原图内容已经改变，旧观察不再对应当前画面；请重新观察这张照片。");
    case PixelState::PreviewChanged:
      throw fail("JUDGMENT_PREVIEW_CHANGED",
                 "这次观察交给模型的预览字节与当前缓存不一致；请重新观察这张照片，不要引用旧回执。");
    case PixelState::Unrecorded:
      throw fail("JUDGMENT_PIXEL_UNRECORDED",
                 "这次观察没有记录预览字节指纹（旧缓存），无法核对像素；请用本轮重新观察得到的回执。");
    case PixelState::Unreadable:
      throw fail("JUDGMENT_PREVIEW_UNREADABLE", "现在读不出这次观察对应的派生预览，无法核对像素；请先恢复项目的预览缓存。");
  }

  const Value* indices = member(args, "fact_indices");
  if (!indices || !indices->is_array()) throw fail("JUDGMENT_ARGS", "fact_indices 必须是事实序号数组。");
  const Value* facts = member(*entry, "visible_facts");
  // Facts that are missing or not an array count as none, so any index is then refused. An empty
  // `fact_indices` is still accepted.
  const std::size_t n = facts && facts->is_array() ? facts->size() : 0;
  for (const Value& index : *indices) {
    if (!non_negative_integer(&index)) throw fail("JUDGMENT_ARGS", "fact_indices 的每一项都要是整数序号。");
    const std::uint64_t i = index.get<std::uint64_t>();
    // Must come before the range check, whose message uses n - 1.
    if (n == 0)
      throw fail("JUDGMENT_FACT_INDEX", "这次观察没有记录任何可见事实，无法逐条引用；请重新观察这张照片。");
    if (i >= n)
      throw fail("JUDGMENT_FACT_INDEX", "这次观察的可见事实共 " + std::to_string(n) + " 条，序号从 0 到 " +
                                            std::to_string(n - 1) + "；请只引用其中真实存在的条目。");
    // With two visible facts, index 1 stores the second one's text beside its number, and 2 is
    // refused above. A repeated index is stored twice.
    out["facts"].push_back({{"index", index}, {"text", (*facts)[i]}});
  }
  const Value* refs = member(args, "knowledge_refs");
  if (!refs || !refs->is_array()) throw fail("JUDGMENT_ARGS", "knowledge_refs 必须是引用数组，没有出处时留空。");
  // Entries keep the order of the references, and one bad reference throws away the whole
  // judgment.
  for (const Value& ref : *refs) out["methods"].push_back(resolve_ref(db, task, ref));
  // Matches what `display` gives for the only state that gets this far.
  out["imageStatusAtJudgment"] = "verified";
  out["notice"] = "回执绑定只证明引用来路，不证明观察、推理或审美判断正确；方法不是照片的视觉证据。";
  return out;
}

}  // namespace halvesta::agent::photo_judgment

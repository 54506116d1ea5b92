/*
 * Rebuilds the discussion of one draft revision by replaying the comment and resolution commands
 * among the board's events, and checks new commands against the result. `full_discussion_tx` folds
 * the events in order into messages, then marks each message with its thread's final state.
 * `discussion_tx` cuts one page out of that, while the two validators fold the whole discussion
 * again and refuse a command that does not fit it or finds it full. All of it runs on the caller's
 * transaction, except `editorial_discussion`, which opens its own.
 */
#include "review/canvas_editorial_comments.h"

#include <algorithm>
#include <unordered_map>
#include <variant>

#include "agent/contract_read.h"
#include "agent/store.h"
#include "base/record.h"
#include "base/text.h"
#include "store/domain.h"
#include "store/json_text.h"

// The discussion's fields, once: its text form follows.
#include "review/canvas_editorial_comments.declarations.h"

namespace halvesta::review {

namespace {

// What an opening comment passes on to its replies: the change it is about and the text they
// answer.
struct Root {
  std::optional<std::string> changeId;
  std::string body;
};

// Earlier revisions stay readable: a board at revision 5 serves the discussion of revision 3 but
// not of revision 6. A missing board, an archived project and a revision that is too high all give
// the same error.
void require_discussion(store::Lease& tx, std::string_view project_id, std::string_view draft_id,
                        std::int64_t draft_revision) {
  store::Statement st = tx.prepare(
      "SELECT b.revision FROM boards b JOIN board_draft_tasks d ON d.board_id=b.id JOIN projects p ON "
      "p.id=b.project_id WHERE b.id=? AND b.project_id=? AND p.deleted_at IS NULL");
  st.bind(1, draft_id).bind(2, project_id);
  if (!st.step() || st.int64_at(0) < draft_revision) throw AppError("NOT_FOUND", "这份方案的讨论不存在");
}

}  // namespace

json::Ordered to_json(const EditorialMessage& m) { return record::ordered(m); }
json::Ordered to_json(const EditorialDiscussion& d) { return record::ordered(d); }

// `cursor` is the highest event `rowid` to include. Repeating a call with the same cursor leaves
// out events added since, which keeps pages of one reading consistent.
EditorialDiscussion full_discussion_tx(store::Lease& tx, std::string_view project_id, std::string_view draft_id,
                                       std::int64_t draft_revision, std::optional<std::int64_t> cursor) {
  if (draft_revision < 1 || (cursor && *cursor < 0))
    throw AppError("VALIDATION_ERROR", "请重新打开要讨论的方案");
  require_discussion(tx, project_id, draft_id, draft_revision);

  // A stored request that is not JSON is read too, so that it fails as a contract error rather
  // than as a database error of the JSON functions. SQLite reads the members the fold needs in one
  // call per request (a JSON array of them, absent ones null): each JSON function call re-reads
  // the request, so one call instead of a dozen is most of the page's time. The board's events
  // come in `rowid` order and the fold keeps those that are comments or resolutions of this
  // revision, as many as the limit and one more.
  store::Statement st = tx.prepare(
      "SELECT rowid,created_at,json_valid(request_json),"
      "CASE WHEN json_valid(request_json) THEN json_array_length(request_json,'$.operations') END,"
      "CASE WHEN json_valid(request_json) THEN json_extract(request_json,'$.operations[0].action.type',"
      "'$.operations[0].action.data.draftRevision','$.operations[0].opId','$.operations[0].action.data.threadId',"
      "'$.operations[0].action.data.changeId','$.operations[0].action.data.body',"
      "'$.operations[0].action.data.resolved') END "
      "FROM canvas_command_events WHERE project_id=? AND board_id=? AND (? IS NULL OR rowid<=?) ORDER BY rowid");
  st.bind(1, project_id).bind(2, draft_id).bind(3, cursor).bind(4, cursor);

  EditorialDiscussion d;
  d.draftId = std::string(draft_id);
  d.draftRevision = draft_revision;
  std::unordered_map<std::string, Root> roots;
  // Holds the last resolution seen for each thread; a later event overwrites an earlier one, so
  // resolving and then reopening leaves it open.
  std::unordered_map<std::string, bool> states;
  std::int64_t last = 0;
  // The revision as SQL compares a member with an integer: a number of that value, or a boolean
  // (SQLite reads true as 1 and false as 0); text never.
  const auto of_revision = [&](const json::Value& v) {
    if (v.is_boolean()) return (v.get<bool>() ? 1 : 0) == draft_revision;
    if (v.is_number_integer()) return v.get<std::int64_t>() == draft_revision;
    if (v.is_number_unsigned()) return false;  // above INT64_MAX
    // A revision stored as 3.0 matches 3, while 3.5 matches nothing.
    if (v.is_number_float()) return v.get<double>() == static_cast<double>(draft_revision);
    return false;
  };
  // A member that is a text, or absent or null when `optional`; anything else does not read.
  const auto text_member = [](const json::Value& v, bool optional, const char* name) -> std::optional<std::string> {
    if (v.is_string()) return v.get<std::string>();
    if (optional && v.is_null()) return std::nullopt;
    throw agent::contract_error(std::string("invalid type at `") + name + "`, expected a string");
  };
  while (st.step()) {
    const bool valid = st.int64_at(2) != 0;
    // The indexes below follow the order of the paths in the query: 0 type, 1 draft revision, 2
    // `opId`, 3 `threadId`, 4 `changeId`, 5 `body`, 6 `resolved`. Changing one means changing the
    // other.
    json::Value members;
    if (valid) {
      members = agent::contract_read([&] { return json::parse(st.text_at(4)); });
      const json::Value& type = members[0];
      // Other commands and other revisions are skipped before the count, so they do not use up
      // this discussion's limit.
      if (!type.is_string() || (type != "AddEditorialComment" && type != "ResolveEditorialThread") ||
          !of_revision(members[1]))
        continue;
    }
    if (++d.eventCount > kMaxDiscussionEvents)
      throw AppError("VALIDATION_ERROR", "本版讨论较多，请创建下一版方案后继续");
    // Set after the filter, so it is the `rowid` of the last event that counted, not of the
    // board's last event.
    last = st.int64_at(0);
    if (!valid) throw agent::contract_error("the stored request is not JSON text");
    if (st.is_null_at(3) || st.int64_at(3) == 0) throw AppError("DATABASE", "讨论记录不完整");
    std::string op_id = *text_member(members[2], false, "opId");
    if (members[0] == "ResolveEditorialThread") {
      const json::Value& resolved = members[6];
      if (!resolved.is_boolean()) throw agent::contract_error("invalid type at `resolved`, expected a boolean");
      // The thread is not looked up here; a resolution for a thread without messages has no effect
      // on the result.
      states[*text_member(members[3], false, "threadId")] = resolved.get<bool>();
    } else {
      std::optional<std::string> thread_id = text_member(members[3], true, "threadId");
      std::optional<std::string> change_id = text_member(members[4], true, "changeId");
      std::string body = *text_member(members[5], false, "body");
      const bool reply = thread_id.has_value();
      // A comment without a `threadId` opens a thread, and its own `opId` becomes the thread's id.
      const std::string thread = reply ? *thread_id : op_id;
      if (!reply) roots[thread] = Root{std::move(change_id), body};
      const auto root = roots.find(thread);
      // Events come in `rowid` order, so a reply must follow its opening comment. One whose root
      // has not been seen yet is treated as a broken record.
      if (root == roots.end()) throw AppError("DATABASE", "批注关联记录不完整");
      // A reply takes its change id from the root and not from its own command. `resolved` is a
      // placeholder until the loop below.
      d.messages.push_back(EditorialMessage{std::move(op_id), thread, root->second.changeId, std::move(body),
                                            root->second.body, st.text_at(1), false, reply});
    }
  }
  // Returning the last `rowid` lets the caller ask for further pages of the same set of events. It
  // is 0 when nothing was counted and no cursor was given.
  d.cursor = cursor ? *cursor : last;
  // Needs its own pass, because a resolution can come after the messages it applies to.
  for (EditorialMessage& m : d.messages) {
    const auto state = states.find(m.threadId);
    m.resolved = state != states.end() && state->second;
  }
  d.totalMessages = d.messages.size();
  return d;
}

EditorialDiscussion discussion_tx(store::Lease& tx, std::string_view project_id, std::string_view draft_id,
                                  std::int64_t draft_revision, std::optional<std::int64_t> cursor,
                                  std::uint64_t offset, std::uint64_t limit) {
  if (offset > kMaxDiscussionOffset || limit == 0 || limit > 100)
    throw AppError("VALIDATION_ERROR", "讨论页码无效");
  EditorialDiscussion d = full_discussion_tx(tx, project_id, draft_id, draft_revision, cursor);
  const std::size_t total = d.messages.size();
  // Clamping makes an offset past the end give an empty page instead of an error.
  const std::size_t from = std::min<std::size_t>(offset, total);
  const std::size_t to = std::min<std::size_t>(offset + limit, total);
  // The tail goes first, so that `from` still points at the right message. With 45 messages,
  // offset 20 and limit 20, the last 5 are dropped, then the first 20, and `nextOffset` becomes
  // 40. `totalMessages` stays 45.
  d.messages.erase(d.messages.begin() + static_cast<std::ptrdiff_t>(to), d.messages.end());
  d.messages.erase(d.messages.begin(), d.messages.begin() + static_cast<std::ptrdiff_t>(from));
  if (offset + limit < total) d.nextOffset = offset + limit;
  return d;
}

namespace {

// A state not listed here counts as finished.
bool still_generating(std::string_view state) {
  return state == "queued" || state == "planning" || state == "running" || state == "needs_input";
}

// The pointer leads into `d` and is valid only as long as `d` is. Null means that no opening
// comment has this thread id.
const EditorialMessage* thread_root(const EditorialDiscussion& d, std::string_view thread) {
  for (const EditorialMessage& m : d.messages)
    if (m.threadId == thread && !m.isReply) return &m;
  return nullptr;
}

AppError discussion_full() { return AppError("VALIDATION_ERROR", "本版讨论较多，请创建下一版方案后继续"); }

}  // namespace

CanvasComparison writable_discussion(store::Lease& tx, std::string_view project_id, std::string_view draft_id,
                                     std::int64_t draft_revision) {
  CanvasComparison comparison = comparison_tx(tx, project_id, draft_id);
  // Stricter than reading: new entries go only to the current revision, so an older one can be
  // viewed but not added to.
  if (comparison.draft.revision != draft_revision)
    throw AppError("REVISION_CONFLICT", "方案已更新，请重新查看后讨论");
  store::Statement st = tx.prepare(
      "SELECT t.state FROM board_draft_tasks d JOIN agent_tasks t ON t.id=d.task_id WHERE d.board_id=?");
  st.bind(1, draft_id);
  // A draft without a task row passes, as there is nothing to wait for.
  if (st.step() && still_generating(st.text_at(0))) throw AppError("CONFLICT", "请等方案生成完成后再添加意见");
  return comparison;
}

void validate_comment(store::Lease& tx, const canvas::CanvasCommandRequest& request,
                      const canvas::AddEditorialComment& c) {
  const CanvasComparison comparison = writable_discussion(tx, request.projectId, c.draftId, c.draftRevision);
  const AppError invalid("VALIDATION_ERROR", "请为当前建议填写有效的批注意见");
  // The body is stored as sent; only its length counts the surrounding white space.
  if (base::trim_unicode(c.body).empty() || base::count_utf16_units(c.body) > 2000) throw invalid;
  // A comment may leave out the change, but one it names must be part of the current comparison.
  if (c.changeId && std::none_of(comparison.changes.begin(), comparison.changes.end(),
                                 [&](const CanvasChange& change) { return change.id == *c.changeId; }))
    throw invalid;
  const EditorialDiscussion d = full_discussion_tx(tx, request.projectId, c.draftId, c.draftRevision, std::nullopt);
  if (c.threadId) {
    const EditorialMessage* root = thread_root(d, *c.threadId);
    if (!root) throw AppError("NOT_FOUND", "这条批注不属于当前方案");
    // A reply must name the same change as the opening comment, or none if that has none, and a
    // resolved thread must be reopened first.
    if (root->changeId != c.changeId || root->resolved)
      throw AppError("CONFLICT", "请先重新打开这条批注，再继续回复");
  }
  // Uses `>=` because the new comment is not yet counted. The fold throws once the events exceed
  // the limit, so letting one more in would make the whole discussion unreadable.
  if (d.totalMessages >= kMaxDiscussionMessages || d.eventCount >= kMaxDiscussionEvents) throw discussion_full();
}

void validate_resolution(store::Lease& tx, const canvas::CanvasCommandRequest& request,
                         const canvas::ResolveEditorialThread& r) {
  writable_discussion(tx, request.projectId, r.draftId, r.draftRevision);
  const EditorialDiscussion d = full_discussion_tx(tx, request.projectId, r.draftId, r.draftRevision, std::nullopt);
  // A resolution adds an event but no message, so only the event limit applies. The thread's
  // current state is not compared, so resolving a resolved thread is accepted.
  if (d.eventCount >= kMaxDiscussionEvents) throw discussion_full();
  if (!thread_root(d, r.threadId)) throw AppError("NOT_FOUND", "这条批注不属于当前方案");
}

std::string editorial_discussion(const store::Store& store, std::string_view project_id, std::string_view draft_id,
                                 std::int64_t draft_revision, std::optional<std::uint64_t> offset,
                                 std::optional<std::int64_t> cursor) {
  store::Lease db = store.lease();
  store::Transaction tx(db, store::Transaction::Mode::Deferred);
  const EditorialDiscussion d =
      discussion_tx(db, project_id, draft_id, draft_revision, cursor, offset.value_or(0), kDiscussionPageSize);
  tx.commit();
  return store::encode(to_json(d));
}

}  // namespace halvesta::review

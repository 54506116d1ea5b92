/*
 * Looks up the conversation context stored for a task, reduces it to a fingerprint on request, and
 * appends assistant replies to the same table.
 */
#include "agent/tamsel_chat.h"

#include "agent/store.h"
#include "store/json_text.h"

namespace halvesta::agent::tamsel_chat {

std::optional<json::Value> load(store::Lease& db, std::string_view task_id) {
  // The lowest id wins, so a second context row inserted later with a higher id does not change
  // the result.
  auto st = db.prepare("SELECT body FROM task_messages WHERE task_id=? AND kind='conversation_context' ORDER BY id LIMIT 1");
  st.bind(1, task_id);
  if (!st.step()) return std::nullopt;
  json::Value context = parse<json::Value>(st.text_at(0));
  // Arrays and scalars can also parse, so the kind is checked separately.
  if (!context.is_object()) throw contract_error("invalid type: " + json::describe(context) + ", expected struct ConversationContext");
  return context;
}

json::Value binding(store::Lease& db, std::string_view task_id) {
  const std::optional<json::Value> context = load(db, task_id);
  return context ? json::Value(store::fingerprint(*context)) : json::Value(nullptr);
}

void assistant(store::Lease& db, std::string_view task_id, std::string_view text) {
  db.prepare("INSERT INTO task_messages(task_id,kind,body,created_at) VALUES(?,'conversation_assistant',?,?)")
      .bind(1, task_id)
      .bind(2, text)
      .bind(3, store::timestamp())
      .run();
}

}  // namespace halvesta::agent::tamsel_chat

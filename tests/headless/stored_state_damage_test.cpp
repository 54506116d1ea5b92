// Damaged edit states kept in the rows of the audit and the history: every read of them answers
// what the sound store answers, or refuses with the damage named, through the harness.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "harness_process.h"
#include "platform/paths.h"
#include "store/db.h"
#include "support/project_fixture.h"
#include "support/store_values.h"
#include "support/temp_dir.h"

namespace stored_state_damage_test {

using namespace halvesta;
using namespace halvesta::testing;
using json::Value;

namespace {

namespace fs = std::filesystem;

// The database below this directory is the one the harness process uses for the same home, so rows
// edited here directly are the rows its next start reads.
fs::path data_root(const fs::path& home) { return home / std::string(platform::kApplicationIdentifier) / "Corvalen"; }

// The one id serves as command id and idempotency key, so sending an equal request again is a
// replay, while a new command needs a new id. The revision must be the one the project has when
// the request arrives.
Value damage_request(const std::string& id, std::int64_t revision, const Value& command) {
  return {{"commandId", id},          {"projectId", "p"},     {"expectedProjectRevision", revision},
          {"causationId", nullptr},   {"idempotencyKey", id}, {"command", command}};
}

// Waits for the reply with the same id before returning, so the calls of one process run strictly
// in turn. Each call to a process needs its own id.
Value damage_call(HarnessProcess& h, std::int64_t id, const std::string& cmd, const Value& args) {
  h.send(json::canonical(Value{{"id", id}, {"cmd", cmd}, {"args", args}}));
  return h.reply_to(id);
}

// The failure a reply carries (a command's rejection or a formal command's envelope), or null.
Value failure_of(const Value& reply) {
  // A rejection is looked for first. Otherwise only a resolved object with ok false counts as a
  // failure, so a project, which is read without such a member, gives null.
  if (reply.contains("reject")) return reply["reject"];
  const Value& r = reply["resolve"];
  return r.is_object() && r.contains("ok") && r["ok"] == false ? r["error"] : Value(nullptr);
}

// What a reply says that does not depend on when it was made: an undo's outcome, its photos and its
// history; any other reply whole.
Value lasting(const Value& reply, bool undo) {
  // A refused undo is kept whole, because the test reads its code and message. A successful one is
  // cut to members that come out equal in two runs made at different times.
  if (!undo || !failure_of(reply).is_null()) return reply;
  const Value& r = reply["resolve"];
  return {{"ok", r["ok"]},
          {"revision", r["revision"]},
          {"photos", r["data"]["project"]["photos"]},
          {"history", r["data"]["project"]["history"]}};
}

// The project of one photo rated 3, then 1 (the top of its history), and the requests of the
// second rating.
struct Rated {
  TempDir home{"halvesta-rated"};
  // Kept exactly as first sent, because answers() sends it again to get the replay.
  Value top_request;
  std::string group;
  Rated() {
    {
      // This process creates the database and the project. It has exited before the next block
      // opens the same database directly.
      HarnessProcess h(home.path());
      damage_call(h, 1, "execute_gui_command",
           {{"request", damage_request("create", 0, {{"type", "CreateProject"}, {"title", "One"}, {"brief", ""}})}});
      h.close_input();
      EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
    }
    {
      // The photo is written straight into the store, and the revision is then set to 2 by hand,
      // the number that the first rating expects.
      store::Store s = store::Store::open(database_in(data_root(home.path())));
      store::Lease db = s.lease();
      PhotoRow photo;
      photo.id = "a";
      photo.project_id = "p";
      insert_photo(db, photo);
      db.exec("UPDATE projects SET revision=2 WHERE id='p'");
    }
    HarnessProcess h(home.path());
    // Each rating raises the revision by one: rate-3 expects 2 and leaves 3, rate-1 expects 3 and
    // leaves 4, and the undo in answers() therefore expects 4.
    damage_call(h, 1, "execute_gui_command",
         {{"request", damage_request("rate-3", 2, {{"type", "SetPhotoRating"}, {"photoIds", {"a"}}, {"rating", 3}})}});
    top_request = damage_request("rate-1", 3, {{"type", "SetPhotoRating"}, {"photoIds", {"a"}}, {"rating", 1}});
    const Value top = damage_call(h, 2, "execute_gui_command", {{"request", top_request}});
    // This id has two uses: it names the group to undo, and it selects the command_events row that
    // the test damages.
    group = top["resolve"]["data"]["transactionGroupId"].get<std::string>();
    h.close_input();
    EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
  }

  // The full project, the top command sent again, and the undo of the top group, on a copy of the
  // data root that `damage` changed first.
  std::vector<Value> answers(const std::function<void(store::Lease&)>& damage) const {
    // Every call works on a copy of its own, so neither the damage nor the undo reaches the
    // original or a later case.
    TempDir copy("halvesta-rated-copy");
    fs::copy(home.path(), copy.path(), fs::copy_options::recursive);
    if (damage) {
      // The damaging connection does not enforce foreign keys. It is closed at the end of this
      // block, before the harness starts on the copy.
      store::ConnectionOptions plain;
      plain.foreign_keys = false;
      store::Store s = store::Store::open_pool(database_in(data_root(copy.path())), plain);
      store::Lease db = s.lease();
      damage(db);
    }
    HarnessProcess h(copy.path());
    std::vector<Value> out;
    // The order fixes the indexes that refused_by uses: 0 project, 1 replay, 2 undo. The undo
    // comes last because it changes the project, and the replay before it must leave the revision
    // at 4.
    out.push_back(damage_call(h, 1, "get_project", {{"projectId", "p"}}));
    out.push_back(damage_call(h, 2, "execute_gui_command", {{"request", top_request}}));
    out.push_back(lasting(
        damage_call(h, 3, "execute_gui_command",
             {{"request", damage_request("undo", 4, {{"type", "UndoCommandGroup"}, {"transactionGroupId", group}})}}),
        true));
    h.close_input();
    EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
    return out;
  }
};

// Rewrites one kept value of a row (the append-only trigger of its table stands aside meanwhile).
void rewrite(store::Lease& db, const std::string& table, const std::string& column, const std::string& where,
             const std::function<std::string(std::string)>& change) {
  // The trigger's own SQL is read before the drop, so that the same trigger can be created again
  // after the update. The condition must match a single row: the read takes the first match, but
  // the UPDATE writes all of them.
  const std::string trigger = table + "_no_update";
  const std::string trigger_sql = scalar(db, "SELECT sql FROM sqlite_master WHERE name='" + trigger + "'");
  std::string value;
  {
    store::Statement st = db.prepare("SELECT " + column + " FROM " + table + " WHERE " + where);
    st.require_row();
    // The type is asked for before the value is read, since reading can convert a column. A failed
    // assertion leaves only this function, with the row still unchanged.
    ASSERT_EQ(sqlite3_column_type(st.raw(), 0), SQLITE_BLOB) << table << "." << column << " is kept as a text";
    value = st.blob_at(0);
  }
  ASSERT_LT(value.size(), 300u) << "kept in the row";
  db.exec("DROP TRIGGER " + trigger);
  // Bound as a blob again, so the column keeps its storage type and only the bytes differ.
  db.prepare("UPDATE " + table + " SET " + column + "=? WHERE " + where).bind_blob(1, change(value)).run();
  db.exec(trigger_sql);
}

// Replaces the first occurrence only. A missing text fails the test and returns the value
// unchanged. The pairs used below have equal lengths, so the value keeps its size and only its
// content is wrong.
std::function<std::string(std::string)> replaced(std::string from, std::string to) {
  return [from, to](std::string value) {
    const std::size_t at = value.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) value.replace(at, from.size(), to);
    return value;
  };
}

}  // namespace

TEST(StoredStateDamage, ReadsOfADamagedStateAnswerAsTheSoundStoreOrNameTheDamage) {
  const Rated rated;
  const std::vector<Value> sound = rated.answers(nullptr);
  // The top rating was 1, so a 3 here shows that the undo really restored the earlier state and
  // that the reference is worth comparing with.
  ASSERT_EQ(sound[2]["photos"][0]["rating"], 3) << sound[2].dump();
  ASSERT_TRUE(failure_of(sound[0]).is_null()) << sound[0].dump();
  ASSERT_TRUE(failure_of(sound[1]).is_null()) << sound[1].dump();

  // The two tables are addressed differently: command_events by the group id, decision_events by
  // the command id inside its context.
  const std::string top = "id='" + rated.group + "'";
  const std::string top_event = "json_extract(context_json,'$.commandId')='rate-1'";
  // Flipping one bit always changes the byte and keeps the length. The value must not be empty.
  const auto flip_last = [](std::string v) {
    v.back() = static_cast<char>(v.back() ^ 0x01);
    return v;
  };
  // Needs a value of at least 11 bytes, as it changes the byte at index 10.
  const auto flip_digest = [](std::string v) {
    v[10] = static_cast<char>(v[10] ^ 0x40);
    return v;
  };
  struct Case {
    const char* name;
    std::string table, column, where;
    std::function<std::string(std::string)> change;
    std::size_t refused_by;  // the answer that must name the damage: 0 project, 1 replay, 2 undo
  } cases[] = {
      {"before-state, another rating", "command_events", "before_json", top, replaced("\"rating\":3", "\"rating\":1"), 2},
      {"before-state, a rating out of range", "command_events", "before_json", top,
       replaced("\"rating\":3", "\"rating\":9"), 2},
      {"before-state, its digest", "command_events", "before_json", top, flip_digest, 2},
      {"before-state, cut short", "command_events", "before_json", top, [](std::string v) { return v.substr(0, 20); }, 2},
      {"after-state, another rating", "command_events", "after_json", top, replaced("\"rating\":1", "\"rating\":2"), 2},
      {"after-state, its last byte", "command_events", "after_json", top, flip_last, 2},
      {"history's previous state", "decision_events", "previous_json", top_event,
       replaced("\"rating\":3", "\"rating\":4"), 0},
      {"history's next state", "decision_events", "next_json", top_event, flip_digest, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Value> damaged =
        rated.answers([&](store::Lease& db) { rewrite(db, c.table, c.column, c.where, c.change); });
    ASSERT_EQ(damaged.size(), sound.size());
    for (std::size_t i = 0; i < sound.size(); ++i) {
      SCOPED_TRACE(i);
      const Value failure = failure_of(damaged[i]);
      // An answer equal to the sound one is accepted except at refused_by. With refused_by 2, an
      // unchanged project at index 0 passes here, while the undo at index 2 must go on to the
      // checks below. Other answers may refuse too, but then they must name the same damage.
      if (i != c.refused_by && damaged[i] == sound[i]) continue;
      ASSERT_TRUE(failure.is_object()) << damaged[i].dump();
      EXPECT_EQ(failure["code"], "DATABASE");
      const std::string message = failure["message"].get<std::string>();
      EXPECT_NE(message.find("保存的审计文本已损坏"), std::string::npos) << message;
      // The message has to name the damaged place itself, for example command_events.before_json,
      // so a general damage report is not enough.
      EXPECT_NE(message.find(c.table + "." + c.column), std::string::npos) << message;
    }
  }
}

}  // namespace stored_state_damage_test

// Reads the schema back after all migrations and compares it with the expected description of
// every table: columns in order with declared type, not-null, default and key position, foreign
// keys with their delete action, unique constraints, indexes (unique, partial, descending) and
// triggers with the text they abort with.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "store/migration_runner.h"
#include "store/migrations.h"
#include "store/schema_db.h"

using halvesta::testing::SchemaDb;

namespace {

// Shortens each run of spaces, tabs and line breaks to one space and drops it at both ends, so "\n
// id   TEXT \n" becomes "id TEXT". Stored SQL and written expectations both pass through here,
// which is why layout in a migration does not affect the comparison. Quotes get no special
// treatment: whitespace inside an SQL string literal is shortened as well. The searches and
// patterns further down count on single spaces between words.
std::string squeeze(const std::string& text) {
  std::string out;
  for (char c : text) {
    bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (space) {
      // A space is added only after a character that is not itself a space. The empty check drops
      // leading whitespace, the back check shortens runs, and so at most one space is left at the
      // end for the final loop to remove.
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string quoted(const std::string& name) { return "'" + name + "'"; }

// The top-level parts of a CREATE TABLE body: column definitions and table constraints.
std::vector<std::string> definitions(const std::string& sql) {
  // Scans character by character and splits at commas that lie outside nested parentheses and
  // outside string literals. For "CREATE TABLE t (a INTEGER CHECK (a IN (0, 1)), b TEXT)" the
  // result is "a INTEGER CHECK (a IN (0, 1))" and "b TEXT"; the comma between 0 and 1 sits at
  // depth 2 and does not split.
  std::vector<std::string> parts;
  // The first parenthesis of the statement opens the body, and the scan starts just after it. Text
  // without any parenthesis has no body and gives an empty list, which the caller's loop simply
  // passes over.
  std::size_t open = sql.find('(');
  if (open == std::string::npos) return parts;
  // Depth is counted relative to the body, so 0 means directly between column definitions. The
  // opening parenthesis of the body itself is not counted.
  int depth = 0;
  bool quoted_text = false;
  std::string part;
  for (std::size_t i = open + 1; i < sql.size(); ++i) {
    char c = sql[i];
    // A literal that contains a doubled quote, such as 'it''s', flips the flag twice in a row and
    // leaves it as it was, so escaped quotes need no case of their own. Parentheses and commas are
    // ignored while the flag is set, which keeps a default or a CHECK value with punctuation in
    // one piece.
    if (c == '\'') quoted_text = !quoted_text;
    if (!quoted_text && c == '(') ++depth;
    // The comparison uses the depth before the decrement. A closing parenthesis met at depth 0
    // ends the body and stops the scan, so table options after it are not read; at a greater depth
    // it only steps one level out. Thanks to the short circuit, the decrement happens for unquoted
    // closing parentheses alone.
    if (!quoted_text && c == ')' && depth-- == 0) break;
    if (!quoted_text && c == ',' && depth == 0) {
      // Squeezing removes the space left after the previous comma, so a column definition begins
      // with its column name. The search for deferred foreign keys takes the first word of a part
      // as that name and depends on this.
      parts.push_back(squeeze(part));
      part.clear();
    } else {
      // Characters that do not separate parts are copied unchanged, including quotes and nested
      // parentheses, so that the CHECK expressions can be cut out of the part later.
      part += c;
    }
  }
  // No comma follows the last definition, so it is still in the buffer when the loop ends and has
  // to be added here. A body with nothing in it therefore yields one empty part, not an empty
  // list.
  parts.push_back(squeeze(part));
  return parts;
}

// The expressions of every CHECK (...) in a definition.
std::vector<std::string> checks(const std::string& part) {
  // Looks for the keyword and then walks to the parenthesis that balances the one after it. From
  // "rating INTEGER CHECK (rating BETWEEN 0 AND 5)" it returns "rating BETWEEN 0 AND 5", without
  // the outer pair. The expression is kept as written, so the spacing inside a value list has to
  // agree with the expectation: "(0,1)" and "(0, 1)" are different results.
  std::vector<std::string> out;
  // Resuming one character after the last hit finds further constraints in the same definition.
  // The search is case-sensitive, so the migrations have to spell the keyword in capitals for a
  // constraint to be listed.
  for (std::size_t at = part.find("CHECK"); at != std::string::npos; at = part.find("CHECK", at + 1)) {
    // Searching for the parenthesis rather than assuming its place accepts both "CHECK(" and
    // "CHECK (". If there is none, the position is npos, the loop below does not run and nothing
    // is added.
    std::size_t open = part.find('(', at);
    int depth = 0;
    bool quoted_text = false;
    for (std::size_t i = open; i < part.size(); ++i) {
      if (part[i] == '\'') quoted_text = !quoted_text;
      // Skips characters inside a literal so that a parenthesis in a string value cannot upset the
      // balance. The closing quote has already cleared the flag and passes through, but it matches
      // neither test below.
      if (quoted_text) continue;
      if (part[i] == '(') ++depth;
      // The scan starts on the opening parenthesis, which raises the depth to 1, so the depth
      // returns to 0 exactly at its partner. For "CHECK (state IN ('a', 'b'))" the first closing
      // parenthesis brings it from 2 to 1 and the second to 0.
      if (part[i] == ')' && --depth == 0) {
        // Both outer parentheses are left out: the copy starts one past the opening one, and its
        // length, i - open - 1, stops just before the closing one. With open at 6 and i at 10, the
        // three characters 7 to 9 are taken.
        out.push_back(part.substr(open + 1, i - open - 1));
        break;
      }
    }
  }
  return out;
}

// One table as lines of text, in the form the expectations below are written in.
std::string describe_table(SchemaDb& db, const std::string& table) {
  std::ostringstream out;
  // Squeezing here lets the text searches below match phrases with single spaces even where the
  // migration broke the line between the words.
  std::string sql = squeeze(db.value("SELECT sql FROM sqlite_master WHERE type='table' AND name=" + quoted(table)));
  // rfind with position 0 can match only at the very start, so this is a prefix test and does not
  // search the rest of the text.
  bool is_virtual = sql.rfind("CREATE VIRTUAL TABLE", 0) == 0;
  // The offset 6 is the length of "USING " with its space, so the line holds the module and its
  // arguments, as in "virtual fts5(project_id UNINDEXED, terms, tokenize = 'unicode61')". That is
  // the only place where options such as the tokenizer become part of the comparison.
  if (is_virtual) out << "virtual " << sql.substr(sql.find("USING ") + 6) << '\n';
  if (sql.find("AUTOINCREMENT") != std::string::npos) out << "autoincrement\n";
  // table_xinfo is used rather than table_info because it also returns hidden columns together
  // with a flag. Rows with a non-zero flag are skipped; for the FTS5 table these are the extra
  // columns SQLite adds beside the two declared ones.
  for (const auto& c : db.rows("PRAGMA table_xinfo(" + quoted(table) + ")")) {
    // cid, name, type, notnull, dflt_value, pk, hidden
    if (c[6] != "0") continue;
    // FTS5 columns have no declared type, so the name then stands alone without a trailing space.
    // A trailing space would make the line differ from the expectation, which is trimmed.
    out << c[1] << (c[2].empty() ? "" : " " + c[2]);
    if (c[3] == "1") out << " not null";
    // The default is the SQL expression as text, not its value: an empty string shows as two
    // quotes, and 1.0 stays "1.0" and would not equal "1". The text NULL is taken to mean that no
    // default was declared.
    if (c[4] != "NULL") out << " default " << c[4];
    if (c[5] != "0") out << " key" << c[5];
    out << '\n';
  }
  // The set sorts the lines and merges equal ones. normalized uses the same container for the
  // expectations, so both sides end up in the same byte order; a change to the ordering on one
  // side has to be made on the other.
  std::set<std::string> lines;  // constraints, indexes and triggers
  // foreign_key_list has no field for deferral, so the names of columns with a deferred key are
  // collected from the CREATE text first and looked up when the key rows are read. This has to
  // happen before the foreign-key loop.
  std::set<std::string> deferred_columns;
  // The parentheses of a virtual table hold module arguments, not column definitions, so it is not
  // split into parts.
  if (!is_virtual) {
    // The parts include table constraints as well as columns, so a CHECK is found in either place
    // and gives the same line. The first word of a part is recorded as the deferred column, which
    // fits a REFERENCES clause written inside the column's own definition, as in "group_id TEXT
    // NOT NULL REFERENCES ... DEFERRABLE INITIALLY DEFERRED".
    for (const auto& part : definitions(sql)) {
      for (const auto& expr : checks(part)) lines.insert("check " + expr);
      if (part.find("DEFERRABLE INITIALLY DEFERRED") != std::string::npos)
        deferred_columns.insert(part.substr(0, part.find(' ')));
    }
  }
  std::map<std::string, std::vector<std::string>> fks;  // by constraint id
  for (const auto& f : db.rows("PRAGMA foreign_key_list(" + quoted(table) + ")")) {
    // id, seq, table, from, to, on_update, on_delete, match
    std::string line = f[3] + "->" + f[2] + "." + f[4];
    // NO ACTION is SQLite's default and is left out, so a plain reference reads
    // "project_id->projects.id" and only a chosen action is spelled out, as in
    // "board_id->boards.id on delete CASCADE". Adding an action to a key in a migration therefore
    // shows up as a changed line.
    if (f[6] != "NO ACTION") line += " on delete " + f[6];
    if (f[5] != "NO ACTION") line += " on update " + f[5];
    // The suffix goes on the individual column pair, after the actions. An expectation has to keep
    // this order: delete action, update action, then deferred.
    if (deferred_columns.count(f[3])) line += " deferred";
    fks[f[0]].push_back(line);
  }
  // The id serves only for grouping and is not printed, because SQLite assigns it and it says
  // nothing about the rule. A key over two columns would read "fk a->p.x b->p.y"; a key over one
  // column has a single pair after "fk".
  for (const auto& [id, parts] : fks) {
    std::string line = "fk";
    for (const auto& p : parts) line += " " + p;
    lines.insert(line);
  }
  // index_list covers created indexes as well as those SQLite builds for UNIQUE and PRIMARY KEY.
  // The origin field tells them apart: "pk" is skipped, "u" becomes a unique constraint, and the
  // rest are printed with their names.
  for (const auto& i : db.rows("PRAGMA index_list(" + quoted(table) + ")")) {
    // seq, name, unique, origin, partial
    const std::string& name = i[1];
    if (i[3] == "pk") continue;  // shown by the key positions of the columns
    std::string cols;
    // index_xinfo also reports the sort direction, which index_info does not. It adds rows for
    // columns stored in the index that are not part of its key, such as the rowid; their key field
    // is 0 and they are skipped, so only declared columns are listed.
    for (const auto& k : db.rows("PRAGMA index_xinfo(" + quoted(name) + ")")) {
      // seqno, cid, name, desc, coll, key
      if (k[5] != "1") continue;
      // Columns are joined in index order, since that order decides which lookups the index can
      // serve. The undo log's index, for example, becomes "board_id, undone, created_at desc";
      // ascending order is the default and gets no mark.
      cols += (cols.empty() ? "" : ", ") + k[2] + (k[3] == "1" ? " desc" : "");
    }
    // SQLite generates the name of an index behind a UNIQUE constraint, so it is left out and only
    // the columns are compared. The continue keeps such an index from being listed a second time
    // as a named one.
    if (i[3] == "u") {
      lines.insert("unique (" + cols + ")");
      continue;
    }
    // Uniqueness goes into the prefix, so turning a unique index into a plain one changes the line
    // even when name and columns stay the same. The explicit std::string is needed because the
    // conditional yields a character pointer, and two pointers cannot be joined with +.
    std::string line = std::string(i[2] == "1" ? "unique index " : "index ") + name + " (" + cols + ")";
    if (i[4] == "1") {
      std::string isql = squeeze(db.value("SELECT sql FROM sqlite_master WHERE name=" + quoted(name)));
      line += " where " + isql.substr(isql.find(" WHERE ") + 7);
    }
    lines.insert(line);
  }
  for (const auto& t : db.rows("SELECT name, sql FROM sqlite_master WHERE type='trigger' AND tbl_name=" + quoted(table))) {
    std::string tsql = squeeze(t[1]);
    // The match object holds iterators into the searched string, so that string has to be a named
    // variable that stays alive while the groups are read. The same object serves both searches,
    // and the groups of the first must be used before the second overwrites them.
    std::smatch m;
    // Group 2 is the timing and event, for example "BEFORE UPDATE OF project_id", and group 3
    // exists only when there is a WHEN clause. The dot does not match a line break in this regex
    // grammar, so the statement has to be squeezed first. Being static, the patterns are compiled
    // once and not again for each trigger.
    static const std::regex head("^CREATE TRIGGER (IF NOT EXISTS )?\\S+ (.*?) ON \\S+ (WHEN .*? )?BEGIN");
    // Captures the message up to the next quote. It expects one space after the comma and the name
    // in capitals, so the migrations have to write RAISE(ABORT, '...') in that form for the text
    // to appear.
    static const std::regex raise("RAISE\\(ABORT, '([^']*)'\\)");
    std::string line = "trigger " + t[0];
    // Only the presence of a WHEN clause is shown, not its condition. Editing the condition, or
    // other statements in the trigger body, leaves this line unchanged, so such changes need
    // behaviour tests of their own. If the head does not match, the line carries the name without
    // the event.
    if (std::regex_search(tsql, m, head)) line += " " + m[2].str() + (m[3].matched ? " when" : "");
    // regex_search stops at its first hit, so a body with several RAISE calls is represented by
    // the first message. A trigger that aborts nothing, such as board_revision_bump, ends after
    // its event.
    if (std::regex_search(tsql, m, raise)) line += ": " + m[1].str();
    lines.insert(line);
  }
  // The sorted lines follow the columns, each with its own line break. normalized builds its
  // result in the same layout, down to the final line break, because the test compares the two
  // strings as a whole.
  for (const auto& l : lines) out << l << '\n';
  return out.str();
}

// Brings a written expectation into the form of describe_table: lines trimmed, columns in their
// written order first, then everything else sorted.
std::string normalized(const std::string& text) {
  // Splits the expectation into two groups: column and marker lines keep their written order, and
  // constraint lines go through a sorted set. Constraints may thus be written in any order in the
  // table below, while moving a column makes the test fail.
  std::istringstream in(text);
  std::string line, head;
  std::set<std::string> rest;
  while (std::getline(in, line)) {
    // Removes the indentation of the raw string literals. The first line after the opening quote
    // and the last one before the closing quote become empty this way and are skipped.
    line = squeeze(line);
    if (line.empty()) continue;
    // A line counts as a constraint if it starts with one of the prefixes, and "unique " covers
    // unique indexes too. Each prefix ends in a space, so a column whose name merely begins with
    // such a word stays a column. A new kind of constraint line in describe_table needs its prefix
    // added here, or it would be kept in written order and not sorted.
    bool constraint = false;
    for (const char* prefix : {"check ", "fk ", "unique ", "index ", "trigger "})
      if (line.rfind(prefix, 0) == 0) constraint = true;
    // The set merges equal lines here just as in describe_table, so a constraint written twice in
    // an expectation has no effect on the result.
    if (constraint) rest.insert(line);
    else head += line + '\n';
  }
  // The sorted constraints are appended to the columns, which gives the same sequence that
  // describe_table writes: markers, columns, then the rest.
  for (const auto& l : rest) head += l + '\n';
  return head;
}

// The expected shape of every table after all migrations.
const std::map<std::string, std::string>& expected_tables() {
  // Keys are table names and values are descriptions in the format of describe_table. A column
  // line reads name, type, "not null", "default" with its SQL text, and the key position, in
  // exactly that order, as in "user_id TEXT default 'local' key1". A migration that changes a
  // table has to change its entry here; a new table needs a new entry and a higher count in the
  // test below.
  static const std::map<std::string, std::string> tables = {
      {"projects", R"(
        id TEXT key1
        title TEXT not null
        brief TEXT not null default ''
        revision INTEGER not null default 1
        created_at TEXT not null
        updated_at TEXT not null
        deleted_at TEXT
        tags_json TEXT not null default '[]'
        purged_at TEXT
      )"},
      {"photos", R"(
        id TEXT key1
        project_id TEXT not null
        import_index INTEGER not null
        original_path TEXT not null
        filename TEXT not null
        file_size INTEGER not null
        content_sha256 TEXT not null
        width INTEGER not null
        height INTEGER not null
        orientation INTEGER not null default 1
        thumbnail_path TEXT not null
        preview_path TEXT not null
        created_at TEXT not null
        fk project_id->projects.id
        unique (project_id, import_index)
        index idx_photos_project_hash (project_id, content_sha256)
        trigger photo_owner_immutable BEFORE UPDATE OF project_id when: photo project is immutable
      )"},
      {"photo_decisions", R"(
        project_id TEXT not null key1
        photo_id TEXT not null key2
        status TEXT not null default 'undecided'
        user_note TEXT not null default ''
        updated_at TEXT not null
        rating INTEGER not null default 0
        book_mark TEXT
        check status IN ('undecided', 'keep', 'reject')
        check rating BETWEEN 0 AND 5
        check book_mark IS NULL OR book_mark IN ('spread', 'full')
        fk project_id->projects.id
        fk photo_id->photos.id
        trigger decision_owner BEFORE INSERT when: photo project mismatch
        trigger decision_owner_update BEFORE UPDATE OF project_id, photo_id when: photo project mismatch
      )"},
      {"sequence_items", R"(
        project_id TEXT not null key1
        photo_id TEXT not null key2
        position INTEGER not null
        updated_at TEXT not null
        fk project_id->projects.id
        fk photo_id->photos.id
        unique (project_id, position)
        trigger sequence_owner BEFORE INSERT when: sequence photo must be kept in project
        trigger sequence_owner_update BEFORE UPDATE OF project_id, photo_id when: sequence photo must be kept in project
      )"},
      {"decision_events", R"(
        id TEXT key1
        project_id TEXT not null
        photo_id TEXT
        actor TEXT not null
        event_type TEXT not null
        previous_json TEXT
        next_json TEXT
        reason TEXT
        context_json TEXT not null
        created_at TEXT not null
        check actor IN ('user', 'system')
        fk project_id->projects.id
        fk photo_id->photos.id
        index idx_events_project_time (project_id, created_at)
        trigger decision_events_no_update BEFORE UPDATE: decision_events are append-only
        trigger decision_events_no_delete BEFORE DELETE: decision_events are append-only
      )"},
      {"comparison_events", R"(
        id TEXT key1
        project_id TEXT not null
        left_photo_id TEXT not null
        right_photo_id TEXT not null
        preferred_photo_id TEXT
        reason TEXT not null default ''
        created_at TEXT not null
        check left_photo_id <> right_photo_id
        check preferred_photo_id IS NULL OR preferred_photo_id IN (left_photo_id, right_photo_id)
        fk project_id->projects.id
        fk left_photo_id->photos.id
        fk right_photo_id->photos.id
        fk preferred_photo_id->photos.id
        trigger comparison_owner BEFORE INSERT when: comparison project mismatch
        trigger comparison_events_no_update BEFORE UPDATE: comparison events are append-only
        trigger comparison_events_no_delete BEFORE DELETE: comparison events are append-only
      )"},
      {"command_events", R"(
        id TEXT key1
        project_id TEXT not null
        command_id TEXT not null
        idempotency_key TEXT not null
        request_fingerprint TEXT not null
        actor_type TEXT not null
        source TEXT not null
        command_type TEXT not null
        command_json TEXT not null
        compensates_group_id TEXT
        causation_id TEXT
        transaction_group_id TEXT
        before_json TEXT not null
        after_json TEXT not null
        result_json TEXT not null
        project_revision_before INTEGER not null
        project_revision_after INTEGER not null
        created_at TEXT not null
        check actor_type IN ('human', 'system')
        check source IN ('gui_direct', 'human_restore', 'system_import')
        fk project_id->projects.id
        fk compensates_group_id->command_events.id
        unique (command_id)
        unique (idempotency_key)
        index idx_commands_project (project_id, created_at)
        trigger command_events_no_update BEFORE UPDATE: command_events are append-only
        trigger command_events_no_delete BEFORE DELETE: command_events are append-only
      )"},
      {"command_receipt_aliases", R"(
        kind TEXT not null key1
        value TEXT not null key2
        event_id TEXT not null
        check kind IN ('command_id', 'idempotency_key')
        fk event_id->command_events.id
        trigger receipt_aliases_no_update BEFORE UPDATE: receipt aliases are append-only
        trigger receipt_aliases_no_delete BEFORE DELETE: receipt aliases are append-only
      )"},
      {"command_history", R"(
        project_id TEXT not null key1
        position INTEGER not null key2
        group_id TEXT not null key3
        active INTEGER not null default 1
        check active IN (0, 1)
        fk project_id->projects.id
        fk group_id->command_events.id deferred
        unique (group_id)
        unique index idx_active_history_position (project_id, position) where active = 1
      )"},
      {"history_heads", R"(
        project_id TEXT key1
        cursor INTEGER not null default 0
        check cursor >= 0
        fk project_id->projects.id
      )"},
      {"sequence_versions", R"(
        id TEXT key1
        project_id TEXT not null
        label TEXT not null
        based_on_revision INTEGER not null
        snapshot_json TEXT not null
        created_at TEXT not null
        fk project_id->projects.id
        index idx_versions_project (project_id, created_at)
        trigger sequence_versions_no_update BEFORE UPDATE: sequence_versions are immutable
        trigger sequence_versions_no_delete BEFORE DELETE: sequence_versions are immutable
      )"},
      {"comparison_state", R"(
        comparison_id TEXT key1
        active INTEGER not null
        check active IN (0, 1)
        fk comparison_id->comparison_events.id
      )"},
      {"agent_tasks", R"(
        id TEXT key1
        project_id TEXT not null
        goal TEXT not null
        base_revision INTEGER not null
        allowed_ids_json TEXT not null
        selected_ids_json TEXT not null
        target_count INTEGER not null
        state TEXT not null
        reason TEXT not null
        budget_json TEXT not null
        usage_json TEXT not null
        elapsed_ms INTEGER not null default 0
        question TEXT
        answer TEXT
        final_ids_json TEXT not null default '[]'
        pending_json TEXT
        created_at TEXT not null
        updated_at TEXT not null
        provider_id TEXT not null default 'mock'
        consent_id INTEGER
        memory_revision INTEGER not null default 0
        canvas_target_count INTEGER
        check target_count BETWEEN 1 AND 100
        check state IN ('queued', 'planning', 'running', 'needs_input', 'review_ready', 'completed', 'paused', 'stale', 'failed', 'cancelled', 'interrupted')
        check canvas_target_count IS NULL OR (canvas_target_count BETWEEN 1 AND 500 AND target_count = min(canvas_target_count, 100))
        fk project_id->projects.id
        fk consent_id->privacy_consents.id
        index agent_tasks_project (project_id, created_at)
        unique index one_executing_task (project_id) where state IN ('queued', 'planning', 'running')
        trigger task_target_no_update BEFORE UPDATE OF target_count, canvas_target_count when: task target is immutable
      )"},
      {"agent_steps", R"(
        autoincrement
        id INTEGER key1
        task_id TEXT not null
        kind TEXT not null
        body_json TEXT not null
        summary TEXT not null
        created_at TEXT not null
        fk task_id->agent_tasks.id
        index agent_steps_task (task_id, kind)
        trigger steps_no_update BEFORE UPDATE: steps are append-only
        trigger steps_no_delete BEFORE DELETE: steps are append-only
      )"},
      {"tool_calls", R"(
        task_id TEXT not null key1
        call_id TEXT not null key2
        tool_name TEXT not null
        fingerprint TEXT not null
        result_json TEXT not null
        fk task_id->agent_tasks.id
        trigger tool_calls_no_update BEFORE UPDATE: tool receipts are immutable
        trigger tool_calls_no_delete BEFORE DELETE: tool receipts are immutable
      )"},
      {"agent_checkpoints", R"(
        autoincrement
        id INTEGER key1
        task_id TEXT not null
        state TEXT not null
        context_json TEXT not null
        completed_calls_json TEXT not null
        budget_json TEXT not null
        created_at TEXT not null
        fk task_id->agent_tasks.id
      )"},
      {"model_usage", R"(
        task_id TEXT not null key1
        request_id TEXT not null key2
        input_estimate INTEGER not null
        output_estimate INTEGER not null
        cloud_images INTEGER not null
        cost_minor_usd INTEGER not null
        check cloud_images >= 0
        check cost_minor_usd >= 0
        fk task_id->agent_tasks.id
      )"},
      {"task_messages", R"(
        autoincrement
        id INTEGER key1
        task_id TEXT not null
        kind TEXT not null
        body TEXT not null
        created_at TEXT not null
        fk task_id->agent_tasks.id
      )"},
      {"drafts", R"(
        id TEXT key1
        project_id TEXT not null
        task_id TEXT not null
        title TEXT not null
        base_revision INTEGER not null
        revision INTEGER not null default 1
        state TEXT not null
        summary TEXT not null
        created_at TEXT not null
        updated_at TEXT not null
        check state IN ('pending', 'applied', 'discarded')
        fk project_id->projects.id
        fk task_id->agent_tasks.id
        trigger draft_owner BEFORE INSERT when: draft task project mismatch
        trigger draft_owner_immutable BEFORE UPDATE OF project_id, task_id: draft owner immutable
      )"},
      {"draft_items", R"(
        draft_id TEXT not null key1
        photo_id TEXT not null key2
        proposed_action TEXT not null
        position INTEGER not null
        rationale TEXT not null
        check proposed_action IN ('keep', 'reject', 'undecided')
        check position >= 0
        fk draft_id->drafts.id
        fk photo_id->photos.id
        unique (draft_id, position)
        trigger draft_item_owner BEFORE INSERT when: draft photo project mismatch
        trigger draft_item_owner_update BEFORE UPDATE OF photo_id, draft_id: draft item owner immutable
      )"},
      {"agent_request_receipts", R"(
        request_id TEXT key1
        project_id TEXT not null
        fingerprint TEXT not null
        result_json TEXT not null
        fk project_id->projects.id
        trigger agent_receipt_no_update BEFORE UPDATE: agent receipts immutable
        trigger agent_receipt_no_delete BEFORE DELETE: agent receipts immutable
      )"},
      {"privacy_consents", R"(
        autoincrement
        id INTEGER key1
        project_id TEXT not null
        task_id TEXT
        mode TEXT not null
        provider TEXT not null
        quota INTEGER not null
        used INTEGER not null default 0
        granted_at TEXT not null
        revoked_at TEXT
        check mode IN ('task', 'project', 'deny')
        check quota >= 0
        check used >= 0
        fk project_id->projects.id
        fk task_id->agent_tasks.id
        index consent_effective (project_id, provider, revoked_at, id)
      )"},
      {"photo_observations", R"(
        autoincrement
        id INTEGER key1
        photo_id TEXT not null
        photo_hash TEXT not null
        model_id TEXT not null
        prompt_version TEXT not null
        kind TEXT not null
        observation_json TEXT not null
        created_at TEXT not null
        preview_sha256 TEXT
        check kind IN ('inspect_photos', 'compare_photos')
        fk photo_id->photos.id
        index observation_cache (photo_hash, model_id, prompt_version, kind)
      )"},
      {"consent_receipts", R"(
        request_id TEXT key1
        consent_id INTEGER not null
        fk consent_id->privacy_consents.id
      )"},
      {"preference_evidence", R"(
        autoincrement
        id INTEGER key1
        project_id TEXT not null
        photo_id TEXT
        kind TEXT not null
        detail_json TEXT not null
        dedup_key TEXT not null
        created_at TEXT not null
        check kind IN ('keep', 'reject', 'comparison', 'draft_apply', 'draft_reject', 'note')
        fk project_id->projects.id
        fk photo_id->photos.id
        unique (project_id, dedup_key)
        index evidence_project (project_id, kind, id)
      )"},
      {"preference_hypotheses", R"(
        autoincrement
        id INTEGER key1
        project_id TEXT not null
        scope TEXT not null default 'project_local'
        statement TEXT not null
        evidence_ids_json TEXT not null default '[]'
        counterexample_ids_json TEXT not null default '[]'
        status TEXT not null default 'unconfirmed'
        confidence TEXT not null default 'tentative'
        user_correction TEXT
        disabled_for_retrieval INTEGER not null default 0
        created_at TEXT not null
        updated_at TEXT not null
        check scope IN ('project_local', 'cross_project')
        check status IN ('unconfirmed', 'confirmed', 'corrected', 'retired')
        check confidence IN ('tentative', 'moderate')
        fk project_id->projects.id
        index hypothesis_project (project_id, status, id)
      )"},
      {"memory_evidence_state", R"(
        evidence_id INTEGER key1
        excluded INTEGER not null
        updated_at TEXT not null
        check excluded IN (0, 1)
        fk evidence_id->preference_evidence.id
      )"},
      {"memory_commands", R"(
        request_id TEXT key1
        project_id TEXT not null
        fingerprint TEXT not null
        command_json TEXT not null
        changed INTEGER not null
        result_json TEXT not null
        created_at TEXT not null
        check changed IN (0, 1)
        fk project_id->projects.id
        index memory_command_revision (project_id, changed)
      )"},
      {"memory_search", R"(
        virtual fts5(project_id UNINDEXED, terms, tokenize = 'unicode61')
        project_id
        terms
      )"},
      {"memory_tombstones", R"(
        autoincrement
        id INTEGER key1
        project_id TEXT not null
        kind TEXT not null
        ref_key TEXT not null
        created_at TEXT not null
        check kind IN ('hypothesis', 'evidence')
        fk project_id->projects.id
        unique (project_id, kind, ref_key)
      )"},
      {"comment_threads", R"(
        id TEXT key1
        project_id TEXT not null
        anchor_json TEXT not null
        state TEXT not null default 'open'
        created_at TEXT not null
        updated_at TEXT not null
        check state IN ('open', 'resolved')
        fk project_id->projects.id
        index threads_project (project_id, state, created_at)
      )"},
      {"comments", R"(
        autoincrement
        id INTEGER key1
        thread_id TEXT not null
        body TEXT not null
        author TEXT not null
        created_at TEXT not null
        fk thread_id->comment_threads.id
        index comments_thread (thread_id, id)
      )"},
      {"proposals", R"(
        id TEXT key1
        project_id TEXT not null
        task_id TEXT
        author TEXT not null
        title TEXT not null
        base_revision INTEGER not null
        revision INTEGER not null default 1
        state TEXT not null default 'draft'
        approval_nonce TEXT not null
        created_at TEXT not null
        updated_at TEXT not null
        check state IN ('draft', 'submitted', 'applied', 'discarded')
        fk project_id->projects.id
        index proposals_project (project_id, state, created_at)
      )"},
      {"proposal_operations", R"(
        proposal_id TEXT not null key1
        operation_id TEXT not null key2
        photo_id TEXT not null
        op TEXT not null
        to_index INTEGER
        reason TEXT not null default ''
        check op IN ('add', 'move', 'remove')
        fk proposal_id->proposals.id
        fk photo_id->photos.id
      )"},
      {"v2_creators", R"(
        id TEXT key1
        display_name TEXT not null
        kind TEXT not null default 'individual'
        created_at TEXT not null
        check kind IN ('individual', 'org_service')
      )"},
      {"v2_workspaces", R"(
        id TEXT key1
        name TEXT not null
        owner_creator_id TEXT not null
        plan TEXT not null default 'standard'
        seats_limit INTEGER not null default 1
        created_at TEXT not null
        check plan IN ('standard', 'pro', 'edu')
        check seats_limit BETWEEN 1 AND 500
        fk owner_creator_id->v2_creators.id
      )"},
      {"v2_memberships", R"(
        workspace_id TEXT not null key1
        creator_id TEXT not null key2
        role TEXT not null
        state TEXT not null default 'active'
        created_at TEXT not null
        check role IN ('OWNER', 'ADMIN', 'EDITOR', 'REVIEWER', 'VIEWER')
        check state IN ('active', 'revoked')
        fk workspace_id->v2_workspaces.id
        fk creator_id->v2_creators.id
      )"},
      {"v2_workspace_audit", R"(
        autoincrement
        id INTEGER key1
        workspace_id TEXT not null
        event TEXT not null
        detail_json TEXT not null default '{}'
        created_at TEXT not null
        fk workspace_id->v2_workspaces.id
      )"},
      {"v2_promotions", R"(
        id TEXT key1
        project_id TEXT not null
        initiated_by TEXT not null
        state TEXT not null
        from_revision INTEGER not null
        detail_json TEXT not null default '{}'
        created_at TEXT not null
        updated_at TEXT not null
        check state IN ('pending', 'uploading', 'verifying', 'completed', 'failed', 'aborted')
        fk project_id->projects.id
        unique index v2_promotions_active_project (project_id) where state IN ('pending', 'uploading', 'verifying')
      )"},
      {"v2_billing_events", R"(
        autoincrement
        id INTEGER key1
        event_id TEXT not null
        order_id TEXT not null
        kind TEXT not null
        amount_minor INTEGER not null
        currency TEXT not null default 'USD'
        signature TEXT not null
        received_at TEXT not null
        check kind IN ('payment.succeeded', 'payment.refunded', 'subscription.updated')
        check amount_minor >= 0
        unique (event_id)
        index billing_order (order_id, id)
      )"},
      {"v2_orders", R"(
        id TEXT key1
        workspace_id TEXT not null
        plan TEXT not null
        status TEXT not null default 'open'
        amount_minor INTEGER not null
        currency TEXT not null default 'USD'
        updated_at TEXT not null
        check plan IN ('standard', 'pro', 'edu')
        check status IN ('open', 'paid', 'refunded', 'canceled')
        check amount_minor >= 0
        fk workspace_id->v2_workspaces.id
      )"},
      {"v2_media_grants", R"(
        id TEXT key1
        project_id TEXT not null
        photo_id TEXT not null
        token TEXT not null
        expires_at_ms INTEGER not null
        state TEXT not null default 'active'
        created_at TEXT not null
        check state IN ('active', 'revoked')
        fk project_id->projects.id
        fk photo_id->photos.id
        unique (project_id, photo_id, token)
        index media_grants_token (token, state)
      )"},
      {"v2_command_receipts", R"(
        command_id TEXT key1
        idempotency_key TEXT not null
        project_id TEXT not null
        request_fingerprint TEXT not null
        result_json TEXT not null
        created_at TEXT not null
        fk project_id->projects.id
        unique (idempotency_key)
      )"},
      {"memory_scope_settings", R"(
        user_id TEXT default 'local' key1
        cross_project_enabled INTEGER not null default 0
        updated_at TEXT not null
        check cross_project_enabled IN (0, 1)
      )"},
      {"model_quality_scores", R"(
        autoincrement
        id INTEGER key1
        provider_id TEXT not null
        model_id TEXT not null
        task_type TEXT not null
        score_version TEXT not null
        intent_score INTEGER not null
        narrative_score INTEGER not null
        rationale_score INTEGER not null
        fact_score INTEGER not null
        review_score INTEGER not null
        rationale TEXT not null
        sample_count INTEGER not null
        hard_fail INTEGER not null default 0
        evaluated_at TEXT not null
        check task_type IN ('index', 'vision_observe', 'agent_orchestrate', 'curation', 'memory_extract', 'review_summary')
        check intent_score BETWEEN 1 AND 5
        check narrative_score BETWEEN 1 AND 5
        check rationale_score BETWEEN 1 AND 5
        check fact_score BETWEEN 1 AND 5
        check review_score BETWEEN 1 AND 5
        check length(rationale) > 0
        check sample_count >= 1
        check hard_fail IN (0, 1)
        index quality_lookup (provider_id, model_id, task_type, evaluated_at)
      )"},
      {"source_assets", R"(
        id TEXT key1
        project_id TEXT not null
        content_sha256 TEXT not null
        original_locator TEXT not null
        file_size INTEGER not null
        width INTEGER not null
        height INTEGER not null
        format TEXT not null default 'jpeg'
        source_profile_digest TEXT
        source_hash_verified_at TEXT
        created_at TEXT not null
        fk project_id->projects.id
        unique (project_id, content_sha256)
      )"},
      {"asset_aliases", R"(
        photo_id TEXT key1
        asset_id TEXT not null
        fk asset_id->source_assets.id
        index idx_asset_aliases_asset (asset_id)
      )"},
      {"asset_representations", R"(
        id TEXT key1
        asset_id TEXT not null
        kind TEXT not null
        algorithm TEXT not null default 'image_pipeline_v1'
        width INTEGER not null
        height INTEGER not null
        file_path TEXT not null
        file_size INTEGER not null
        profile_digest TEXT
        created_at TEXT not null
        check kind IN ('thumbnail', 'display_proxy', 'ai_preview', 'print_master', 'tile_pyramid')
        fk asset_id->source_assets.id
        unique (asset_id, kind, width, height)
        index idx_repr_asset_kind (asset_id, kind)
      )"},
      {"edit_variants", R"(
        id TEXT key1
        asset_id TEXT not null
        name TEXT not null
        external_software TEXT
        external_variant_id TEXT
        is_current INTEGER not null default 0
        created_at TEXT not null
        fk asset_id->source_assets.id
        unique (asset_id, name)
      )"},
      {"renditions", R"(
        id TEXT key1
        variant_id TEXT not null
        sha256 TEXT not null
        width INTEGER not null
        height INTEGER not null
        bit_depth INTEGER not null default 8
        icc_digest TEXT
        source_type TEXT not null
        source_ref TEXT
        file_path TEXT not null
        file_size INTEGER not null
        created_at TEXT not null
        check source_type IN ('self_render', 'external_lightroom', 'external_capture_one', 'external_unknown')
        fk variant_id->edit_variants.id
        unique (variant_id, sha256)
        index idx_renditions_variant (variant_id)
      )"},
      {"boards", R"(
        id TEXT key1
        project_id TEXT not null
        title TEXT not null default '未命名画布'
        state TEXT not null default 'draft'
        last_view_x REAL not null default 0
        last_view_y REAL not null default 0
        last_view_zoom REAL not null default 1.0
        created_at TEXT not null
        updated_at TEXT not null
        owning_task_id TEXT
        revision INTEGER not null default 1
        check state IN ('draft', 'official', 'frozen')
        check last_view_zoom > 0
        fk project_id->projects.id
        fk owning_task_id->agent_tasks.id
        unique (project_id, title)
        index idx_boards_owning_task (owning_task_id) where owning_task_id IS NOT NULL
      )"},
      {"canvas_nodes", R"(
        id TEXT key1
        board_id TEXT not null
        node_type TEXT not null
        x REAL not null default 0
        y REAL not null default 0
        width REAL not null default 200
        height REAL not null default 200
        rotation REAL not null default 0
        z_order INTEGER not null default 0
        asset_id TEXT
        rendition_ref TEXT
        content_json TEXT
        style_json TEXT
        children_json TEXT
        locked INTEGER not null default 0
        visible INTEGER not null default 1
        created_at TEXT not null
        updated_at TEXT not null
        check node_type IN ('photo', 'text', 'sticky', 'shape', 'arrow', 'ink', 'group', 'chapter', 'reference')
        check rotation BETWEEN -360 AND 360
        fk board_id->boards.id on delete CASCADE
        fk asset_id->source_assets.id
        index idx_canvas_nodes_board (board_id, z_order)
        index idx_canvas_nodes_asset (asset_id)
        trigger board_revision_bump AFTER INSERT
        trigger board_revision_bump_update AFTER UPDATE OF x, y, width, height, visible, locked
      )"},
      {"board_annotations", R"(
        id TEXT key1
        board_id TEXT not null
        anchor_type TEXT not null default 'board'
        x REAL
        y REAL
        node_id TEXT
        nx REAL
        ny REAL
        author TEXT not null default ''
        body TEXT not null
        resolved INTEGER not null default 0
        created_at TEXT not null
        visible INTEGER not null default 1
        check anchor_type IN ('board', 'node', 'normalized')
        check visible IN (0, 1)
        fk board_id->boards.id on delete CASCADE
        fk node_id->canvas_nodes.id on delete SET NULL
        index idx_board_annotations (board_id, resolved)
      )"},
      {"external_edit_links", R"(
        id TEXT key1
        asset_id TEXT not null
        provider TEXT not null
        external_photo_id TEXT not null
        external_variant_id TEXT
        catalog_fingerprint TEXT
        state TEXT not null default 'active'
        created_at TEXT not null
        updated_at TEXT not null
        check provider IN ('lightroom_classic', 'capture_one')
        check state IN ('active', 'broken', 'unmatched')
        fk asset_id->source_assets.id
        unique (asset_id, provider, external_photo_id)
        index idx_ext_links_asset (asset_id)
        index idx_ext_links_provider (provider, catalog_fingerprint)
      )"},
      {"transfer_jobs", R"(
        id TEXT key1
        project_id TEXT not null
        direction TEXT not null
        provider TEXT not null
        state TEXT not null default 'prepared'
        items_json TEXT not null default '[]'
        manifest_path TEXT
        manifest_sha256 TEXT
        render_directory TEXT
        created_at TEXT not null
        updated_at TEXT not null
        check direction IN ('outgoing', 'incoming')
        check provider IN ('lightroom_classic', 'capture_one')
        check state IN ('prepared', 'dispatched', 'editing_external', 'render_detected', 'verifying', 'matched', 'review_pending', 'accepted', 'rejected', 'ambiguous_match', 'source_changed', 'wrong_profile', 'broken_link', 'export_incomplete')
        fk project_id->projects.id
        index idx_transfer_jobs_project (project_id, state)
      )"},
      {"publications", R"(
        id TEXT key1
        project_id TEXT not null
        pub_type TEXT not null default 'photobook'
        title TEXT not null default '未命名出版物'
        spec_json TEXT not null default '{}'
        state TEXT not null default 'draft'
        created_at TEXT not null
        updated_at TEXT not null
        revision INTEGER not null default 1
        check pub_type IN ('photobook', 'exhibition', 'portfolio')
        check state IN ('draft', 'in_review', 'finalized', 'delivered')
        check revision > 0
        fk project_id->projects.id
      )"},
      {"publication_pages", R"(
        id TEXT key1
        publication_id TEXT not null
        page_number INTEGER not null
        side TEXT not null default 'right'
        width_mm REAL not null default 210
        height_mm REAL not null default 297
        margin_mm REAL not null default 15
        bleed_mm REAL not null default 3
        layout_json TEXT
        created_at TEXT not null
        updated_at TEXT not null
        check side IN ('left', 'right', 'spread', 'cover', 'back')
        fk publication_id->publications.id on delete CASCADE
        unique (publication_id, page_number)
      )"},
      {"publication_frames", R"(
        id TEXT key1
        page_id TEXT not null
        x_mm REAL not null default 10
        y_mm REAL not null default 10
        width_mm REAL not null default 100
        height_mm REAL not null default 100
        fit_mode TEXT not null default 'fit'
        asset_id TEXT
        rendition_id TEXT
        crop_x REAL not null default 0.5
        crop_y REAL not null default 0.5
        crop_zoom REAL not null default 1.0
        created_at TEXT not null
        updated_at TEXT not null
        check fit_mode IN ('fit', 'fill', 'stretch')
        fk page_id->publication_pages.id on delete CASCADE
        fk asset_id->source_assets.id
        fk rendition_id->renditions.id
        index idx_pub_frames_page (page_id)
      )"},
      {"publication_texts", R"(
        id TEXT key1
        page_id TEXT not null
        x_mm REAL not null default 10
        y_mm REAL not null default 10
        width_mm REAL not null default 100
        height_mm REAL not null default 20
        content_json TEXT not null default '{}'
        style_json TEXT
        created_at TEXT not null
        updated_at TEXT not null
        fk page_id->publication_pages.id on delete CASCADE
      )"},
      {"print_contracts", R"(
        id TEXT key1
        publication_id TEXT not null
        target TEXT not null default 'unknown'
        output_format TEXT not null default 'pdf_x_4'
        icc_requirement TEXT
        min_ppi INTEGER not null default 300
        bleed_mm REAL not null default 3
        crop_marks BOOLEAN not null default TRUE
        preflight_json TEXT
        created_at TEXT not null
        updated_at TEXT not null
        check output_format IN ('pdf_x_1a', 'pdf_x_4', 'tiff_rgb_16', 'tiff_cmyk_8', 'jpeg_proof')
        fk publication_id->publications.id on delete CASCADE
        index idx_print_contracts (publication_id)
      )"},
      {"canvas_op_log", R"(
        id TEXT key1
        project_id TEXT not null
        board_id TEXT not null
        op_type TEXT not null
        op_data TEXT not null
        undo_data TEXT not null
        undone INTEGER not null default 0
        created_at TEXT not null
        redone INTEGER not null default 0
        command_group TEXT
        check op_type IN ('move', 'add_node', 'delete_node', 'resize', 'set_lock', 'add_annotation', 'resolve_annotation', 'editorial_merge', 'set_text')
        fk project_id->projects.id
        fk board_id->boards.id on delete CASCADE
        index idx_canvas_op_log_board (board_id, undone, created_at desc)
        index idx_canvas_op_log_group (command_group)
      )"},
      {"canvas_command_events", R"(
        command_id TEXT key1
        idempotency_key TEXT not null
        project_id TEXT not null
        board_id TEXT not null
        actor TEXT not null
        base_revision INTEGER not null
        revision INTEGER not null
        request_json TEXT not null
        receipt_json TEXT not null
        created_at TEXT not null
        check actor = 'human'
        check base_revision >= 0
        check revision >= base_revision
        fk project_id->projects.id
        fk board_id->boards.id
        unique (idempotency_key)
        index idx_canvas_commands_board (board_id, revision)
        trigger canvas_commands_no_update BEFORE UPDATE: canvas audit is immutable
        trigger canvas_commands_no_delete BEFORE DELETE: canvas audit is immutable
      )"},
      {"canvas_operation_ids", R"(
        op_id TEXT key1
        command_id TEXT not null
        fk command_id->canvas_command_events.command_id
        trigger canvas_ops_no_update BEFORE UPDATE: canvas operation identity is immutable
        trigger canvas_ops_no_delete BEFORE DELETE: canvas operation identity is immutable
      )"},
      {"agent_task_grants", R"(
        task_id TEXT key1
        project_id TEXT not null
        grant_json TEXT not null
        source_snapshot_json TEXT
        created_at TEXT not null
        fk task_id->agent_tasks.id
        fk project_id->projects.id
        trigger agent_grants_no_update BEFORE UPDATE: task grant is immutable
        trigger agent_grants_no_delete BEFORE DELETE: task grant is immutable
      )"},
      {"board_draft_tasks", R"(
        board_id TEXT key1
        task_id TEXT not null
        created_at TEXT not null
        fk board_id->boards.id
        fk task_id->agent_tasks.id
        trigger draft_tasks_no_update BEFORE UPDATE: draft task origin is immutable
        trigger draft_tasks_no_delete BEFORE DELETE: draft task origin is immutable
      )"},
      {"board_draft_origins", R"(
        board_id TEXT key1
        task_id TEXT not null
        source_board_id TEXT not null
        source_revision INTEGER not null
        snapshot_sha256 TEXT not null
        created_at TEXT not null
        fk board_id->boards.id
        fk task_id->agent_tasks.id
        fk source_board_id->boards.id
        trigger draft_origins_no_update BEFORE UPDATE: draft origin is immutable
        trigger draft_origins_no_delete BEFORE DELETE: draft origin is immutable
      )"},
      {"board_draft_node_origins", R"(
        node_id TEXT key1
        board_id TEXT not null
        source_node_id TEXT not null
        base_json TEXT not null
        fk node_id->canvas_nodes.id
        fk board_id->board_draft_origins.board_id
        unique (board_id, source_node_id)
        trigger draft_nodes_no_update BEFORE UPDATE: draft node origin is immutable
        trigger draft_nodes_no_delete BEFORE DELETE: draft node origin is immutable
      )"},
      {"tamsel_chat_messages", R"(
        autoincrement
        id INTEGER key1
        project_id TEXT not null
        role TEXT not null
        content TEXT not null
        suggestion TEXT not null default ''
        created_at TEXT not null
        check role IN ('user', 'assistant')
        fk project_id->projects.id
        index idx_tamsel_chat_project (project_id, id)
      )"},
      {"publication_versions", R"(
        id TEXT key1
        publication_id TEXT not null
        project_id TEXT not null
        revision INTEGER not null
        label TEXT not null
        kind TEXT not null
        snapshot_json TEXT not null
        snapshot_sha256 TEXT not null
        command_id TEXT not null
        created_at TEXT not null
        check revision > 0
        check kind IN ('working', 'saved')
        check json_valid(snapshot_json)
        check length(snapshot_sha256) = 64
        fk publication_id->publications.id
        fk project_id->projects.id
        unique (publication_id, revision)
        index publication_versions_page (project_id, publication_id, revision desc)
        trigger publication_versions_no_update BEFORE UPDATE: publication versions are immutable
        trigger publication_versions_no_delete BEFORE DELETE: publication versions are immutable
      )"},
      {"publication_command_events", R"(
        command_id TEXT key1
        idempotency_key TEXT not null
        project_id TEXT not null
        publication_id TEXT not null
        base_revision INTEGER not null
        revision INTEGER not null
        request_json TEXT not null
        receipt_json TEXT not null
        created_at TEXT not null
        check base_revision >= 0
        check revision > 0
        check json_valid(request_json)
        check json_valid(receipt_json)
        fk project_id->projects.id
        fk publication_id->publications.id
        unique (idempotency_key)
        trigger publication_events_no_update BEFORE UPDATE: publication events are immutable
        trigger publication_events_no_delete BEFORE DELETE: publication events are immutable
      )"},
      {"publication_operation_ids", R"(
        op_id TEXT key1
        command_id TEXT not null
        fk command_id->publication_command_events.command_id
      )"},
  };
  // The map is a function-local static, built on the first call and alive until the program ends,
  // so callers may keep the returned reference.
  return tables;
}

// FTS5 keeps these tables for the virtual table memory_search.
const std::set<std::string> kSearchShadowTables = {"memory_search_config", "memory_search_content",
                                                   "memory_search_data", "memory_search_docsize",
                                                   "memory_search_idx"};

}  // namespace

// Pins number, order and description of the whole migration list. Since descriptions are recorded
// in the ledger, an edit to an existing entry should fail here and not go unnoticed; a new
// migration is appended to the arrays.
TEST(MigrationTableTest, ListsTheNumberedMigrationsWithTheirLedgerDescriptions) {
  // The position in this array is the position in the migration list. The first 39 entries have
  // consecutive versions; each entry after them needs its version at the matching place in
  // later_versions, so a new migration extends both arrays.
  const char* descriptions[] = {
      "local core",          "manual rating",           "command history",       "mock runtime",
      "vision consent",      "preference memory",       "project tags",          "book marks",
      "memory controls",     "memory tombstones",       "comment threads",       "proposals",
      "org skeleton",        "promotions",              "billing",               "media grants",
      "v2 command receipts", "memory scope",            "model quality",         "asset domain",
      "canvas",              "external edit",           "publishing",            "canvas undo log",
      "task owned boards",   "canvas redo",             "board revision",        "canvas history states",
      "canvas command receipts", "agent task grants",   "tamsel chat history",   "editorial merge history",
      "publication versions", "reference nodes",        "project purge",         "canvas set text history",
      "repeat content",      "observation preview hash", "agent step reads",
      "evaluation receipt values", "agent projection reads", "editorial history index",
      "project event rows", "stored texts", "lookup indexes", "stored text digests", "ai settings"};
  // Numbered without gaps up to 39; the branches of this round add theirs from 40 on.
  const int later_versions[] = {40, 41, 44, 45, 46, 47, 48, 49};
  auto all = halvesta::store::migrations();
  // ASSERT rather than EXPECT, because the loop uses the list's own size to index both arrays.
  // With a longer list it would otherwise read past their ends.
  ASSERT_EQ(all.size(), std::size(descriptions));
  // Collects views of the SQL texts without copying them. This works because the list they come
  // from stays in scope until the end of the test.
  std::set<std::string_view> texts;
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Up to index 38 the version is the index plus one; from index 39 on it comes from the second
    // array. Index 38 gives 39, index 39 gives 40, and index 42 gives 45, because 42 and 43 are
    // not used.
    EXPECT_EQ(all[i].version, i < 39 ? static_cast<int>(i) + 1 : later_versions[i - 39]);
    EXPECT_EQ(all[i].description, descriptions[i]);
    // The version is printed on failure, since the position in the list no longer equals the
    // version once the numbers have gaps.
    EXPECT_FALSE(all[i].sql.empty()) << all[i].version;
    texts.insert(all[i].sql);
  }
  // The set drops duplicates, so equal sizes mean that no two texts are the same. It catches one
  // SQL text being attached to two version numbers.
  EXPECT_EQ(texts.size(), all.size()) << "two migrations carry the same text";
}

// Finds the source file of each migration by its number and compares it with the embedded text.
// The source directory is a path fixed at build time, so the source tree has to exist at that
// place when the test runs.
TEST(MigrationTableTest, TextsAreTheSourceFilesByteForByte) {
  // The ledger checksums the embedded text, so it must be the file exactly (no newline changes).
  for (const auto& m : halvesta::store::migrations()) {
    // Sixteen bytes hold the widest possible int with sign, the underscore and the terminating
    // zero, and snprintf could not write beyond them anyway.
    char name[16];
    // Versions are padded to four digits, so version 7 looks for names starting with "0007_". The
    // underscore ends the number and keeps a longer number with the same leading digits from
    // matching.
    std::snprintf(name, sizeof name, "%04d_", m.version);
    std::string path;
    // Only the number is matched; the rest of the file name is free. The loop does not stop at a
    // hit, and directory order is unspecified, so the test relies on there being one file per
    // number.
    for (const auto& entry : std::filesystem::directory_iterator(HALVESTA_SOURCE_DIR "/src/store/migrations"))
      if (entry.path().filename().string().rfind(name, 0) == 0) path = entry.path().string();
    // Ends the test at the first version without a file, because there would be nothing to open. A
    // mismatch in content, by contrast, is recorded and the loop goes on to the next migration.
    ASSERT_FALSE(path.empty()) << "no file for migration " << m.version;
    // Binary mode turns off newline translation, which on Windows would hide a difference between
    // CRLF and LF.
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator are needed: without them the line would
    // declare a function instead of a string. A file that cannot be opened gives an empty string,
    // which fails the comparison below.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, m.sql) << path;
  }
}

// Migrates a new database and compares it in two steps: first the set of table names, then each
// table's description. The name check finds tables without an expectation, which the second step
// would not notice because it walks through the expectations only.
TEST(SchemaConformanceTest, EveryTableMatchesItsDescription) {
  SchemaDb db;
  // An EXPECT, so a failure here does not stop the test and the comparisons below still show how
  // far the schema got.
  EXPECT_TRUE(db.migrate().empty());
  const auto& expected = expected_tables();

  std::set<std::string> actual_names, expected_names;
  // The sqlite_ filter drops SQLite's own tables, such as sqlite_sequence, which exists because of
  // the AUTOINCREMENT columns. The FTS5 helper tables and the migration ledger are left out by
  // name, as neither has an expectation. Any other table that appears without an entry in the map
  // makes the name comparison fail.
  for (const auto& r : db.rows("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'"))
    if (!kSearchShadowTables.count(r[0]) && r[0] != halvesta::store::kLedgerTable) actual_names.insert(r[0]);
  for (const auto& [name, text] : expected) expected_names.insert(name);
  EXPECT_EQ(actual_names, expected_names);
  // Guards against a table disappearing from the migrations and from the expectations in the same
  // change, when the two name sets would still agree. The number has to be adjusted by hand when a
  // table is added or removed.
  EXPECT_EQ(expected_names.size(), 71u);  // 70 tables and the search index

  // EXPECT lets the loop continue after a difference, so a single run reports the tables that
  // deviate, each labelled with its name.
  for (const auto& [name, text] : expected) EXPECT_EQ(describe_table(db, name), normalized(text)) << name;
}

// Checks the catalogue as a whole for things a description per table would not show. Changing a
// constraint in SQLite usually means creating a new table, copying the rows, dropping the old one
// and renaming, and a step left out can leave objects behind. A migration that rebuilds a table
// under a new temporary name should add that name to the list.
TEST(SchemaConformanceTest, NoIndexOrTriggerIsLeftOverFromARebuild) {
  SchemaDb db;
  db.migrate();
  // Temporary rebuild names must not survive, and every index and trigger belongs to a live table.
  EXPECT_EQ(db.value("SELECT count(*) FROM sqlite_master WHERE name IN ('model_usage_v2', 'v2_promotions_next', "
                     "'canvas_op_log_next', 'canvas_op_log_v29', 'canvas_op_log_v32', 'canvas_op_log_v36', "
                     "'canvas_nodes_v34', 'photos_v37')"),
            "0");
  // Looks up the owning table of each index and trigger by tbl_name and counts those without one.
  // The indexes SQLite creates for constraints are included, since they are catalogue rows of the
  // same type.
  EXPECT_EQ(db.value("SELECT count(*) FROM sqlite_master s WHERE type IN ('index','trigger') AND NOT EXISTS "
                     "(SELECT 1 FROM sqlite_master t WHERE t.type='table' AND t.name=s.tbl_name)"),
            "0");
  // No view is expected. Views are neither in the table list of the previous test nor covered by
  // describe_table, so one that was added would go unseen without this check.
  EXPECT_EQ(db.value("SELECT count(*) FROM sqlite_master WHERE type='view'"), "0");
  // The store decides on its foreign-key window by this exact text in the stored photos table.
  EXPECT_EQ(db.value("SELECT count(*) FROM sqlite_master WHERE type='table' AND name='photos' AND "
                     "sql LIKE '%UNIQUE(project_id, content_sha256)%'"),
            "0");
}

// Counterpart to the last check of the previous test: at version 36 the unique rule is still in
// the stored text of photos, and after all migrations it is gone. Together they pin the point
// where the text changes to the "repeat content" migration, version 37.
TEST(SchemaConformanceTest, BeforeRepeatContentPhotosCarryTheOldUniqueRuleInTheStoredText) {
  SchemaDb db;
  // Stops one version before "repeat content", which stands 37th in the migration list. The number
  // would have to follow if that migration were ever renumbered.
  db.migrate(36);
  // instr compares exactly, including case and the single space after the comma, whereas LIKE in
  // the previous test ignores ASCII case and treats the underscore as a wildcard. The stored text
  // is not squeezed here, so reformatting this constraint in the migration would break the match.
  EXPECT_EQ(db.value("SELECT count(*) FROM sqlite_master WHERE type='table' AND name='photos' AND "
                     "instr(sql, 'UNIQUE(project_id, content_sha256)') > 0"),
            "1");
}

// Covers the rows that the migration inserts, which the schema comparison does not look at, and
// then runs the same SQL a second time over existing data.
TEST(SchemaConformanceTest, OrganisationSkeletonSeedsOneLocalOwnerAndRunsAgainOverIt) {
  SchemaDb db;
  // Version 13 is "org skeleton", so the database holds its result without the effects of later
  // migrations.
  db.migrate(13);
  // Reads three tables as one row with three text columns. group_concat joins rows with commas, so
  // an unexpected second row lengthens the text and fails the comparison, and an empty table gives
  // NULL instead of text. The bars separate the fields of a row.
  const char* seeded =
      "SELECT (SELECT group_concat(id||'|'||display_name||'|'||kind||'|'||created_at) FROM v2_creators),"
      " (SELECT group_concat(id||'|'||name||'|'||owner_creator_id||'|'||plan||'|'||seats_limit||'|'||created_at)"
      "  FROM v2_workspaces),"
      " (SELECT group_concat(workspace_id||'|'||creator_id||'|'||role||'|'||state||'|'||created_at) FROM v2_memberships)";
  // One result row with three values: creator, workspace and membership. The timestamps are the
  // fixed start of the Unix epoch, not the time of the run, which makes an exact comparison
  // possible.
  const halvesta::testing::Rows expected = {{"local-owner|本地所有者|individual|1970-01-01T00:00:00Z",
                                             "local-workspace|本地工作区|local-owner|standard|1|1970-01-01T00:00:00Z",
                                             "local-workspace|local-owner|OWNER|active|1970-01-01T00:00:00Z"}};
  EXPECT_EQ(db.rows(seeded), expected);
  // A database that already holds the objects and rows: the migration still succeeds unchanged.
  db.exec("UPDATE v2_creators SET display_name='renamed'");
  // The index 12 selects version 13, since index and version differ by one up to version 39. The
  // SQL is executed directly rather than through migrate, so it really runs again over the
  // existing tables and rows; an empty optional means no error was reported.
  EXPECT_EQ(db.try_exec(std::string(halvesta::store::migrations()[12].sql)), std::nullopt);
  // Joins the name and the row count into one text, so "renamed1" proves two things: the second
  // run did not overwrite the changed name, and it did not add another creator. Had it reset the
  // row, the seeded name would appear before the 1.
  EXPECT_EQ(db.value("SELECT display_name || count(*) FROM v2_creators"), "renamed1");
  // The membership links the workspace to the creator, so a count of 1 shows that the second run
  // did not insert the link again.
  EXPECT_EQ(db.value("SELECT count(*) FROM v2_memberships"), "1");
}

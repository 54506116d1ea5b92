/*
 * Finds the rows to remove by walking the foreign keys of the live schema, then deletes them in
 * one transaction. `read_schema` lists the tables and keys first, and two temporary tables collect
 * row ids from them. The downward pass must finish before the upward one, which takes the not yet
 * doomed rows as staying. The deletes then remove the difference of the two sets, and the project
 * row gets its purge time before the commit.
 */
#include "store/project_delete.h"

#include <set>
#include <string>
#include <vector>

namespace halvesta::store {
namespace {

// One foreign key: child(columns) REFERENCES parent(columns).
struct ForeignKey {
  std::string child;
  std::string parent;
  std::vector<std::string> from;
  std::vector<std::string> to;
};

struct Schema {
  std::vector<std::string> project_tables;  // emptied by project id, in schema order
  std::set<std::string> append_only;        // tables whose rows are never deleted
  std::set<std::string> with_project_id;
  std::vector<ForeignKey> keys;
};

// Both queries that use this fragment must name `sqlite_master` as `m`, since it compares the
// trigger's table with `m.name`. It recognises a trigger by its text, so the words BEFORE DELETE
// must stand there with one space between them.
constexpr std::string_view kRefusesDelete =
    "EXISTS (SELECT 1 FROM sqlite_master t WHERE t.type='trigger' AND t.tbl_name=m.name "
    "AND t.sql LIKE '%BEFORE DELETE%')";

std::vector<std::string> names(Lease& db, const std::string& sql) {
  Statement st = db.prepare(sql);
  std::vector<std::string> out;
  while (st.step()) out.push_back(st.text_at(0));
  return out;
}

// `pk` is 0 for a column outside the key and otherwise its place in the key from 1. Ordering by it
// matters for pairing: PRIMARY KEY(b,a) gives b, a even when the table declares a first.
std::vector<std::string> primary_key(Lease& db, const std::string& table) {
  Statement st = db.prepare("SELECT name FROM pragma_table_info(?) WHERE pk>0 ORDER BY pk");
  st.bind(1, table);
  std::vector<std::string> out;
  while (st.step()) out.push_back(st.text_at(0));
  return out;
}

Schema read_schema(Lease& db) {
  Schema s;
  s.project_tables = names(db,
                           "SELECT m.name FROM sqlite_master m JOIN pragma_table_info(m.name) p ON p.name='project_id' "
                           "WHERE m.type='table' AND m.name<>'projects' AND NOT " +
                               std::string(kRefusesDelete));
  for (auto& t :
       names(db, "SELECT m.name FROM sqlite_master m WHERE m.type='table' AND " + std::string(kRefusesDelete)))
    s.append_only.insert(t);
  for (auto& t : names(db,
                       "SELECT m.name FROM sqlite_master m JOIN pragma_table_info(m.name) p "
                       "ON p.name='project_id' WHERE m.type='table'"))
    s.with_project_id.insert(t);
  // The underscore is escaped because LIKE takes a bare one as any character; only SQLite's own
  // tables are to be left out.
  for (const std::string& child : names(db,
                                        "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE "
                                        "'sqlite\\_%' ESCAPE '\\'")) {
    Statement st = db.prepare("SELECT id,\"table\",\"from\",\"to\" FROM pragma_foreign_key_list(?) ORDER BY id,seq");
    st.bind(1, child);
    // Key ids start at 0 again for each table, so -1 makes the first row open a new key.
    std::int64_t current = -1;
    while (st.step()) {
      if (st.int64_at(0) != current) {
        current = st.int64_at(0);
        s.keys.push_back({child, st.text_at(1), {}, {}});
      }
      s.keys.back().from.push_back(st.text_at(2));
      // A null parent column becomes an empty text, the mark that the loop below looks for.
      s.keys.back().to.push_back(st.is_null_at(3) ? std::string() : st.text_at(3));
    }
  }
  for (ForeignKey& k : s.keys) {
    // A key naming no parent columns refers to the parent's primary key.
    if (!k.to.empty() && k.to.front().empty()) k.to = primary_key(db, k.parent);
  }
  return s;
}

// Pairs the columns by position, with the child as `c` and the parent as `p`: a key (a,b) to (x,y)
// gives c."a"=p."x" AND c."b"=p."y".
std::string join_condition(const ForeignKey& k) {
  std::string on;
  for (std::size_t i = 0; i < k.from.size() && i < k.to.size(); ++i) {
    if (i) on += " AND ";
    on += "c." + quote_identifier(k.from[i]) + "=p." + quote_identifier(k.to[i]);
  }
  return on;
}

// Runs `sql` with the project id (when it has a third parameter) and the two table names bound;
// returns the number of rows it added.
int run_step(Lease& db, const std::string& sql, const ForeignKey& k, std::string_view project_id) {
  Statement st = db.prepare(sql);
  st.bind(1, k.child).bind(2, k.parent);
  // SQLite reports the highest parameter number, so a statement with ?3 gives 3. Binding a third
  // value to one without it would be an error.
  if (sqlite3_bind_parameter_count(st.raw()) >= 3) st.bind(3, project_id);
  return st.run();
}

}  // namespace

void delete_project(const Store& store, std::string_view project_id) {
  Lease db = store.lease();
  Transaction tx(db, Transaction::Mode::Deferred);
  {
    Statement st = db.prepare("SELECT deleted_at IS NOT NULL FROM projects WHERE id=?");
    st.bind(1, project_id);
    if (!st.step()) throw AppError("NOT_FOUND", "项目不存在");
    if (st.int64_at(0) == 0) throw AppError("PROJECT_NOT_ARCHIVED", "请先归档项目，再删除");
  }
  // Has to come after the transaction begins, because SQLite switches it off again at each commit
  // or rollback. The deletes below go by table name, so a parent may go before its child.
  db.exec("PRAGMA defer_foreign_keys=ON");
  const Schema schema = read_schema(db);

  // The rows to remove (`doomed`) and those of them that must stay (`kept`), by table and rowid.
  db.exec(
      "CREATE TEMP TABLE purge_doomed(tbl TEXT NOT NULL, rid INTEGER NOT NULL, PRIMARY KEY(tbl,rid));"
      "CREATE TEMP TABLE purge_kept(tbl TEXT NOT NULL, rid INTEGER NOT NULL, PRIMARY KEY(tbl,rid))");
  // The starting set: the project's own rows. Rows are known by rowid from here on, so these
  // tables must have one.
  for (const std::string& t : schema.project_tables) {
    Statement st =
        db.prepare("INSERT INTO temp.purge_doomed SELECT ?,rowid FROM " + quote_identifier(t) + " WHERE project_id=?");
    st.bind(1, t).bind(2, project_id);
    st.run();
  }

  // Downwards: a row that references a removed row goes too, unless its table is append-only or
  // the row belongs to another project.
  for (bool grew = true; grew;) {
    // Repeats until a whole pass adds nothing, since the keys come in no helpful order. If C
    // references B and B references A, with C's key listed first, pass one adds B's row, pass two
    // C's, and pass three ends the loop. Rows already listed are ignored and not counted, so
    // cycles end too.
    grew = false;
    for (const ForeignKey& k : schema.keys) {
      if (schema.append_only.contains(k.child)) continue;
      const bool own = schema.with_project_id.contains(k.child);
      std::string sql = "INSERT OR IGNORE INTO temp.purge_doomed SELECT ?1,c.rowid FROM " + quote_identifier(k.child) +
                        " c JOIN " + quote_identifier(k.parent) + " p ON " + join_condition(k) +
                        " WHERE p.rowid IN (SELECT rid FROM temp.purge_doomed WHERE tbl=?2)" +
                        (own ? " AND c.project_id=?3" : "");
      grew |= run_step(db, sql, k, project_id) > 0;
    }
  }
  // Upwards: a removed row that a staying row references stays, and so do the rows it references.
  for (bool grew = true; grew;) {
    grew = false;
    for (const ForeignKey& k : schema.keys) {
      // `rid` is NOT NULL, which NOT IN depends on: one null in the list would keep the test from
      // being true. The OR branch carries the keeping upwards: an audit row that names B keeps B,
      // and B then keeps the A it references.
      std::string sql = "INSERT OR IGNORE INTO temp.purge_kept SELECT ?2,p.rowid FROM " + quote_identifier(k.parent) +
                        " p JOIN " + quote_identifier(k.child) + " c ON " + join_condition(k) +
                        " WHERE p.rowid IN (SELECT rid FROM temp.purge_doomed WHERE tbl=?2)"
                        " AND (c.rowid NOT IN (SELECT rid FROM temp.purge_doomed WHERE tbl=?1)"
                        " OR c.rowid IN (SELECT rid FROM temp.purge_kept WHERE tbl=?1))";
      grew |= run_step(db, sql, k, project_id) > 0;
    }
  }

  // The table names are read to the end before the first delete. A doomed row that is also kept
  // drops out through EXCEPT.
  for (const std::string& t : names(db, "SELECT DISTINCT tbl FROM temp.purge_doomed ORDER BY tbl")) {
    Statement st = db.prepare("DELETE FROM " + quote_identifier(t) +
                              " WHERE rowid IN (SELECT rid FROM temp.purge_doomed WHERE tbl=?1"
                              " EXCEPT SELECT rid FROM temp.purge_kept WHERE tbl=?1)");
    st.bind(1, t);
    st.run();
  }
  // Temporary tables live as long as the connection, so left here they would make the next CREATE
  // on it fail.
  db.exec("DROP TABLE temp.purge_doomed; DROP TABLE temp.purge_kept");

  Statement mark = db.prepare("UPDATE projects SET purged_at=datetime('now') WHERE id=?");
  mark.bind(1, project_id);
  mark.run();
  // The postponed foreign-key checks take place in this commit.
  tx.commit();
}

}  // namespace halvesta::store

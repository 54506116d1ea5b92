// The audit texts of formal commands (edit states before and after, receipts, the history's
// previous and next states) read the same bytes whatever form the store keeps them in: a store
// written before that form existed opens with every text as it was written, commands keep each
// text once, and the difference between two texts gives back the second from the first.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/digest.h"
#include "pipeline/pipeline_fixture.h"
#include "store/stored_text.h"
#include "support/project_fixture.h"
#include "support/store_values.h"
#include "support/temp_dir.h"

namespace halvesta::pipeline {
namespace {

namespace fs = std::filesystem;

// A history with texts that need escaping, two projects, a photo added between commands, a
// sequence, saved and restored versions, a comparison, undo and redo, and an unchanged command.
void write_history(testing::Pipeline& pl) {
  pl.run(SetPhotoDecision{{"a", "b"}, "keep"});
  pl.run(SetPhotoRating{{"a"}, 4});
  pl.run(SetPhotoNote{"b", "quote \" backslash \\ line\nend 中文"});
  pl.run(ReorderSequence{{"b", "a"}});
  pl.run(SaveSequenceVersion{"First \"cut\""});
  const json::Value mark = pl.run(SetPhotoBookMark{"a", "spread"});
  pl.run(UndoCommandGroup{mark["data"]["transactionGroupId"].get<std::string>()});
  pl.run(RedoCommandGroup{mark["data"]["transactionGroupId"].get<std::string>()});
  pl.run(SetPhotoRating{{"a"}, 4});
  pl.add_photos("p", {"d"});
  pl.run(SetPhotoDecision{{"d", "c"}, "reject"});
  pl.run(RecordComparison{"a", "b", "left", "sharper"});
  pl.run(UpdateProjectBrief{"brief\twith tab"});
  pl.add_project("q", 1, "second");
  pl.add_photos("q", {"x", "y"});
  pl.run(SetPhotoRating{{"x", "y"}, 2}, "q");
  pl.run(SetPhotoDecision{{"y"}, "keep"}, "q");
}

// Writes the fixture of the earlier stored form: HALVESTA_WRITE_STORED_TEXTS=<file> runs it (with
// a build from before that form).
TEST(StoredTexts, WritesTheFixtureWhenAsked) {
  const char* out = std::getenv("HALVESTA_WRITE_STORED_TEXTS");
  if (!out) GTEST_SKIP() << "HALVESTA_WRITE_STORED_TEXTS not set";
  testing::Pipeline pl({"a", "b", "c"});
  write_history(pl);
  pl.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  fs::copy_file(testing::database_in(pl.root()), out, fs::copy_options::overwrite_existing);
}

// Every row's texts, one line per row, with the column values as `column` reads them.
std::string texts(sqlite3* db, bool through) {
  const auto col = [&](const char* c) { return through ? std::string("stored_text(") + c + ")" : std::string(c); };
  const std::string queries[] = {
      "SELECT 'c'||rowid," + col("before_json") + "," + col("after_json") + "," + col("result_json") +
          " FROM command_events ORDER BY rowid",
      "SELECT 'd'||rowid," + col("previous_json") + "," + col("next_json") + " FROM decision_events ORDER BY rowid"};
  std::string out;
  for (const std::string& sql : queries) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        EXPECT_NE(sqlite3_column_type(st, i), SQLITE_BLOB) << sql;
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        out += t ? std::string(t, static_cast<std::size_t>(sqlite3_column_bytes(st, i))) : std::string("<null>");
        out += '\x1f';
      }
      out += '\n';
    }
    sqlite3_finalize(st);
  }
  return out;
}

// A store written before stored texts opens with every text as it was written, now mostly kept
// once in their streams, with a backup of the store as it was; its history goes on from there.
TEST(StoredTexts, AStoreOfTheEarlierFormReadsEveryTextAsWritten) {
  testing::TempDir dir("halvesta-stored-texts");
  const fs::path file = testing::database_in(dir.path());
  fs::create_directories(file.parent_path());
  fs::copy_file(fs::path(HALVESTA_SOURCE_DIR) / "tests/fixtures/stored_texts/projects-0045.sqlite", file);
  std::string before;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    before = texts(db, false);
    sqlite3_close(db);
  }
  ASSERT_GT(before.size(), 20000u);
  {
    store::Store store = store::Store::open(file);
    store::Lease db = store.lease();
    EXPECT_EQ(texts(db.raw(), true), before);
    EXPECT_GT(testing::scalar_int(db, "SELECT COUNT(*) FROM command_events WHERE typeof(result_json)='blob'"), 10);
    EXPECT_GT(testing::scalar_int(db, "SELECT COUNT(*) FROM decision_events WHERE typeof(next_json)='blob'"), 10);
    // A history event shares its command's tokens.
    EXPECT_EQ(testing::scalar(db, "SELECT COUNT(*) FROM decision_events d JOIN command_events c ON "
                                  "c.command_id=json_extract(d.context_json,'$.commandId') WHERE d.next_json<>c.after_json"),
              "0");
    // Every row has its digest, from its body and its base's.
    EXPECT_EQ(testing::scalar(db, "SELECT COUNT(*) FROM stored_texts WHERE digest IS NULL"), "0");
    // The stored rows are kept once: far fewer bytes than the texts they stand for.
    EXPECT_LT(testing::scalar_int(db, "SELECT SUM(length(body)) FROM stored_texts") * 4,
              testing::scalar_int(db, "SELECT SUM(size) FROM stored_texts"));
  }
  std::size_t backups = 0;
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    if (e.path().filename().string().find("backup-before-") != std::string::npos) ++backups;
  EXPECT_EQ(backups, 1u);
  // A second open reads the same texts again from a fresh connection.
  store::Store store = store::Store::open(file);
  {
    store::Lease db = store.lease();
    EXPECT_EQ(texts(db.raw(), true), before);
  }
  // An undo of the last group of project "p" still finds the states it was written with.
  testing::RecordingEvents events;
  GuiCommandRequest r;
  r.command_id = r.idempotency_key = "after-migration";
  r.project_id = "p";
  r.expected_project_revision = testing::scalar_int(store, "SELECT revision FROM projects WHERE id='p'");
  r.command = UndoCommandGroup{testing::scalar(store,
                                               "SELECT h.group_id FROM command_history h JOIN history_heads c ON "
                                               "c.project_id=h.project_id AND h.position=c.cursor WHERE h.project_id='p'")};
  const json::Value reply = json::Value(execute_gui_command(store, events, r, true));
  EXPECT_TRUE(reply["ok"].get<bool>()) << reply.dump();
  EXPECT_EQ(testing::scalar(store, "SELECT brief FROM projects WHERE id='p'"), "");
}

// Texts kept over a long stream read back byte for byte from a fresh connection, each through a
// bounded chain, and a text equal to the last is the last one's token.
TEST(StoredTexts, AStreamOfTextsReadsBackThroughItsLevels) {
  testing::TempDir dir("halvesta-stored-stream");
  const fs::path file = dir.path() / "s.sqlite";
  std::vector<std::string> tokens, written;
  {
    store::Store store = store::Store::open(file);
    store::Lease db = store.lease();
    store::Transaction tx(db);
    std::string text(4000, 'x');
    std::mt19937 rng(7);
    for (int i = 0; i < 1100; ++i) {
      text[rng() % text.size()] = static_cast<char>('a' + rng() % 26);
      text.replace(0, 4, std::to_string(1000 + i).substr(0, 4));  // never the same text twice in a row
      if (i % 100 == 50) text.insert(rng() % text.size(), "inserted " + std::to_string(i));
      if (i % 100 == 70) text.erase(rng() % (text.size() - 20), 15);
      written.push_back(text);
      tokens.push_back(store::keep_text(db, "p", store::TextStream::State, text));
    }
    EXPECT_EQ(store::keep_text(db, "p", store::TextStream::State, text), tokens.back());
    const std::string sealed = store::keep_text(db, "p", store::TextStream::State, "short");
    EXPECT_FALSE(store::is_text_token(sealed));
    EXPECT_TRUE(store::is_stored_form(sealed));
    EXPECT_EQ(store::text_of(db, sealed, true), "short");
    tx.commit();
  }
  store::Store store = store::Store::open(file);
  store::Lease db = store.lease();
  for (std::size_t i = 0; i < tokens.size(); i += 37) {
    ASSERT_TRUE(store::is_text_token(tokens[i]));
    EXPECT_EQ(store::text_of(db, tokens[i], true), written[i]) << i;
  }
  EXPECT_EQ(store::text_of(db, tokens.back(), true), written.back());
  // Position 1024 is kept against 0 (a step of 1024), 1056 against 1024 (a step of 32).
  EXPECT_EQ(testing::scalar(db, "SELECT (SELECT position FROM stored_texts b WHERE b.id=s.base_id) FROM stored_texts s "
                                "WHERE position=1024"),
            "0");
  EXPECT_EQ(testing::scalar(db, "SELECT (SELECT position FROM stored_texts b WHERE b.id=s.base_id) FROM stored_texts s "
                                "WHERE position=1056"),
            "1024");
  EXPECT_EQ(testing::scalar(db, "SELECT COUNT(*) FROM stored_texts WHERE base_id IS NULL"), "1");
  EXPECT_LT(testing::scalar_int(db, "SELECT SUM(length(body)) FROM stored_texts"), 1100 * 400);
}

// A text given from pieces is kept from the pieces changed since the earlier text (across every
// level's base, pieces appended, head and tail changed, more changes than the earlier bytes are
// remembered of, runs of pieces written whole again) and
// reads back the same as the text kept whole, from a fresh connection; an unchanged one is the
// last one's token.
TEST(StoredTexts, TextsGivenFromPiecesReadBackAsTheWholeText) {
  testing::TempDir dir("halvesta-stored-pieces");
  const fs::path file = dir.path() / "s.sqlite";
  const auto write = [](std::string& out, const std::string& record) { out += record; };
  std::vector<std::string> tokens, compared, written;
  {
    store::Store store = store::Store::open(file);
    store::Lease db = store.lease();
    store::Transaction tx(db);
    std::vector<std::string> records;
    for (int i = 0; i < 300; ++i) records.push_back("{\"photo\":" + std::to_string(i) + ",\"rating\":0}");
    std::unique_ptr<store::SplicedList<std::string>> list = std::make_unique<store::SplicedList<std::string>>(write);
    std::mt19937 rng(5);
    std::string head = "{\"head\":0,\"photos\":", tail = ",\"tail\":[]}";
    for (int i = 0; i < 2100; ++i) {
      const std::size_t at = rng() % records.size();
      records[at] = "{\"photo\":" + std::to_string(at) + ",\"rating\":" + std::to_string(rng() % 1000) + "}";
      list->changed(at);
      // Now and then many at once: more changes than the list remembers the earlier bytes of.
      for (int more = i % 10 == 3 ? 30 : 0; more > 0; --more) {
        const std::size_t other = rng() % records.size();
        records[other] += " ";
        list->changed(other);
      }
      if (i % 97 == 5) records.push_back("{\"added\":" + std::to_string(i) + "}");
      if (i % 89 == 7) head = "{\"head\":" + std::to_string(i) + ",\"photos\":";
      if (i % 83 == 9) tail = ",\"tail\":[" + std::to_string(i) + "]}";
      if (i == 1500) list = std::make_unique<store::SplicedList<std::string>>(write);  // a new run
      const store::ArrayPieces pieces = list->pieces(records);
      const std::string text = head + pieces.copy(0) + tail;
      written.push_back(text);
      tokens.push_back(store::keep_text(db, "p", store::TextStream::Receipt, store::PiecedText{head, pieces, tail}));
      compared.push_back(store::keep_text(db, "q", store::TextStream::Receipt, text));
    }
    EXPECT_EQ(store::keep_text(db, "p", store::TextStream::Receipt,
                               store::PiecedText{head, list->pieces(records), tail}),
              tokens.back());
    tx.commit();
  }
  store::Store store = store::Store::open(file);
  store::Lease db = store.lease();
  for (std::size_t i = 0; i < tokens.size(); i += 7) {
    ASSERT_TRUE(store::is_text_token(tokens[i]));
    EXPECT_EQ(store::text_of(db, tokens[i], true), written[i]) << i;
    EXPECT_EQ(store::text_of(db, compared[i], true), written[i]) << i;
  }
  EXPECT_EQ(store::text_of(db, tokens.back(), true), written.back());
  // The same levels as texts kept whole, of the same order of size (whole pieces differ).
  EXPECT_EQ(testing::scalar(db, "SELECT group_concat((SELECT position FROM stored_texts b WHERE b.id=s.base_id)) "
                                "FROM stored_texts s WHERE project_id='p' AND position IN(1024,1056,2048)"),
            "0,1024,1024");
  EXPECT_LT(testing::scalar_int(db, "SELECT SUM(length(body)) FROM stored_texts WHERE project_id='p'"),
            3 * testing::scalar_int(db, "SELECT SUM(length(body)) FROM stored_texts WHERE project_id='q'"));
}

// The difference written from pieces gives back the text from its base, like the one found by
// comparing the bytes: changed pieces of every length, pieces appended to an empty list and to a
// full one.
TEST(StoredTexts, DifferencesFromPiecesGiveBackTheText) {
  const auto write = [](std::string& out, const std::string& record) { out += '"' + record + '"'; };
  struct Case {
    const char* name;
    std::vector<std::string> records;
    std::vector<std::pair<std::size_t, std::string>> edits;
    std::vector<std::string> appended;
  };
  const Case cases[] = {
      {"one piece", {"a", "b", "c"}, {{1, "B"}}, {}},
      {"first and last, longer and shorter", {"a", "b", "c"}, {{0, "longer"}, {2, ""}}, {}},
      {"changed back", {"a", "b"}, {{0, "x"}, {0, "a"}}, {}},
      {"appended to none", {}, {}, {"x", "y"}},
      {"appended and changed", {"a", "b"}, {{1, "bb"}}, {"c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir("halvesta-stored-piece-cases");
    store::Store store = store::Store::open(dir.path() / "s.sqlite");
    store::Lease db = store.lease();
    store::Transaction tx(db);
    std::vector<std::string> records = c.records;
    store::SplicedList<std::string> list(write);
    const std::string head(300, 'h');  // long enough to be kept in the stream
    const std::string first = head + list.pieces(records).copy(0);
    store::keep_text(db, "p", store::TextStream::State, store::PiecedText{head, list.pieces(records), {}});
    for (const auto& [i, value] : c.edits) {
      records[i] = value;
      list.changed(i);
    }
    for (const std::string& r : c.appended) records.push_back(r);
    const std::string second = head + list.pieces(records).copy(0);
    const std::string token =
        store::keep_text(db, "p", store::TextStream::State, store::PiecedText{head, list.pieces(records), {}});
    EXPECT_EQ(store::text_of(db, token, true), second);
    // Kept against the first (not whole), unless both are the same.
    EXPECT_EQ(testing::scalar(db, "SELECT COUNT(*) FROM stored_texts WHERE base_id IS NOT NULL"),
              first == second ? "0" : "1");
  }
}

// A text kept in a transaction that was rolled back is gone; the stream goes on from its last
// committed text.
TEST(StoredTexts, ARolledBackTextLeavesTheStreamAsItWas) {
  testing::TempDir dir("halvesta-stored-rollback");
  store::Store store = store::Store::open(dir.path() / "s.sqlite");
  store::Lease db = store.lease();
  const std::string a(2000, 'a'), b = a + "b", c = a + "c";
  std::string ta, tc;
  {
    store::Transaction tx(db);
    ta = store::keep_text(db, "p", store::TextStream::Receipt, a);
    tx.commit();
  }
  {
    store::Transaction tx(db);
    store::keep_text(db, "p", store::TextStream::Receipt, b);
  }
  {
    store::Transaction tx(db);
    tc = store::keep_text(db, "p", store::TextStream::Receipt, c);
    tx.commit();
  }
  EXPECT_EQ(testing::scalar(db, "SELECT group_concat(position) FROM stored_texts"), "0,1");
  EXPECT_EQ(store::text_of(db, ta, true), a);
  EXPECT_EQ(store::text_of(db, tc, true), c);
}

// The difference gives back the text from its base, for the shapes of change the streams see.
TEST(StoredTexts, DifferencesGiveBackTheText) {
  std::mt19937 rng(11);
  std::string big;
  for (int i = 0; i < 3000; ++i) big += R"({"photoId":"p)" + std::to_string(i) + R"(","status":"undecided","rating":0},)";
  std::string scattered = big;
  for (int i = 0; i < 40; ++i) scattered[rng() % scattered.size()] = '#';
  const struct {
    const char* name;
    std::string base, text;
  } cases[] = {
      {"equal", big, big},
      {"empty base", "", "new text"},
      {"empty text", "old text", ""},
      {"one change", big, std::string(big).replace(5000, 1, "5")},
      {"a grown value", big, std::string(big).replace(5000, 1, "longer value")},
      {"a removed run", big, std::string(big).erase(7000, 500)},
      {"scattered changes", big, scattered},
      {"front and back", big, "front" + big.substr(10, big.size() - 20) + "back"},
      {"unrelated", std::string(5000, 'a'), std::string(3000, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string d = store::text_difference(c.base, c.text);
    EXPECT_EQ(store::apply_difference(c.base, d), c.text);
    if (std::string_view(c.name) == "one change" || std::string_view(c.name) == "a grown value") {
      EXPECT_LT(d.size(), 64u);
    }
  }
  // A difference that does not fit its base is refused, not applied.
  const std::string d = store::text_difference(big, scattered);
  EXPECT_THROW(store::apply_difference(big.substr(1), d), AppError);
  EXPECT_THROW(store::apply_difference(big, d.substr(0, d.size() / 2)), AppError);
}

}  // namespace
}  // namespace halvesta::pipeline

namespace halvesta::pipeline {
namespace {

// Edits at random places (replaced, removed and inserted runs) give a difference that gives the
// text back and costs about what was changed, wherever the edits lie.
TEST(StoredTexts, DifferencesOfScatteredEditsCostWhatChanged) {
  std::string base = R"({"revision":1041,"sequence":[)";
  for (int i = 0; i < 2000; ++i) base += "\"" + std::to_string(100000 + i * 7) + "-photo-id-of-some-length\",";
  base += R"("last"],"updatedAt":"2026-12-18T06:00:00Z"})";
  std::mt19937 rng(3);
  for (const int edits : {1, 2, 5, 20}) {
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(std::to_string(edits) + " edits, round " + std::to_string(round));
      std::string text = base;
      std::size_t inserted = 0;
      for (int e = 0; e < edits; ++e) {
        const std::size_t at = rng() % text.size();
        const std::size_t removed = std::min<std::size_t>(rng() % 12, text.size() - at);
        const std::string insert(rng() % 12, static_cast<char>('A' + rng() % 26));
        text.replace(at, removed, insert);
        inserted += insert.size();
      }
      const std::string d = store::text_difference(base, text);
      ASSERT_EQ(store::apply_difference(base, d), text);
      EXPECT_LE(d.size(), 16 + inserted + 40 * static_cast<std::size_t>(edits));
    }
  }
  // A changed revision near the start and a changed time near the end: not the list between.
  std::string both = base;
  both.replace(both.find("1041"), 4, "1042");
  both.replace(both.find("06:00:00"), 8, "06:00:01");
  EXPECT_LT(store::text_difference(base, both).size(), 32u);
}

// A text given from pieces whose head and tail change in several places (a revision before a long
// list and a time after it) is kept as those changes only.
TEST(StoredTexts, AHeadOrTailChangedInSeveralPlacesKeepsOnlyTheChanges) {
  testing::TempDir dir("halvesta-stored-tail");
  store::Store store = store::Store::open(dir.path() / "s.sqlite");
  store::Lease db = store.lease();
  store::Transaction tx(db);
  const auto write = [](std::string& out, const std::string& record) { out += record; };
  std::vector<std::string> records;
  for (int i = 0; i < 50; ++i) records.push_back("{\"photo\":" + std::to_string(i) + "}");
  store::SplicedList<std::string> list(write);
  std::string sequence;
  for (int i = 0; i < 2000; ++i) sequence += "\"kept-photo-" + std::to_string(i) + "\",";
  const auto tail = [&](int revision) {
    return ",\"revision\":" + std::to_string(revision) + ",\"sequence\":[" + sequence + "\"z\"],\"updatedAt\":\"t" +
           std::to_string(revision) + "\"}";
  };
  std::string last;
  for (int revision = 1; revision <= 3; ++revision) {
    const std::string t = tail(revision);
    last = store::keep_text(db, "p", store::TextStream::Receipt, store::PiecedText{"{\"photos\":", list.pieces(records), t});
    EXPECT_EQ(store::text_of(db, last, true), "{\"photos\":" + list.pieces(records).copy(0) + t);
  }
  EXPECT_LT(testing::scalar_int(db, "SELECT MAX(length(body)) FROM stored_texts WHERE position>0"), 64);
}

// A damaged row is the damage named wherever it is read through, and the stream goes on without
// it: the next text is kept whole and reads back.
TEST(StoredTexts, ADamagedRowIsToldAndLeftOutOfLaterTexts) {
  struct Case {
    const char* name;
    const char* sql;  // run on the row at position 1
  };
  const Case cases[] = {
      {"flipped byte", "UPDATE stored_texts SET body=CAST(substr(body,1,10)||'#'||substr(body,12) AS BLOB) WHERE position=1"},
      {"cut body", "UPDATE stored_texts SET body=substr(body,1,length(body)/2) WHERE position=1"},
      {"no digest", "UPDATE stored_texts SET digest=NULL WHERE position=1"},
      {"another row's digest", "UPDATE stored_texts SET digest=(SELECT digest FROM stored_texts WHERE position=0) WHERE position=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir("halvesta-stored-damaged");
    const fs::path file = dir.path() / "s.sqlite";
    std::string text(3000, 'x');
    std::vector<std::string> tokens;
    {
      store::Store store = store::Store::open(file);
      store::Lease db = store.lease();
      for (int i = 0; i < 3; ++i) {
        text[100 + i] = 'y';
        tokens.push_back(store::keep_text(db, "p", store::TextStream::State, text));
      }
      db.exec("DROP TRIGGER stored_texts_no_update");
      db.exec(c.sql);
    }
    store::Store store = store::Store::open(file);
    store::Lease db = store.lease();
    EXPECT_EQ(store::text_of(db, tokens[0], true).size(), 3000u);
    for (std::size_t i : {1u, 2u}) {
      try {
        store::text_of(db, tokens[i], true);
        ADD_FAILURE() << "read a damaged text";
      } catch (const AppError& e) {
        EXPECT_TRUE(store::is_damaged_text(e)) << e.message();
        EXPECT_NE(e.message().find("项目 p 的 state 文本第 1 条"), std::string::npos) << e.message();
      }
    }
    // Through SQL too, as the project's reads take them.
    try {
      testing::scalar(db, "SELECT stored_text(x'" + [&] {
        std::string hex;
        for (unsigned char ch : tokens[2]) hex += "0123456789abcdef"[ch >> 4], hex += "0123456789abcdef"[ch & 15];
        return hex;
      }() + "')");
      ADD_FAILURE() << "read a damaged text through SQL";
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "DATABASE");
      EXPECT_NE(e.message().find(store::kDamagedText), std::string::npos) << e.message();
    }
    text[200] = 'z';
    const std::string next = store::keep_text(db, "p", store::TextStream::State, text);
    EXPECT_EQ(testing::scalar(db, "SELECT base_id IS NULL FROM stored_texts WHERE position=3"), "1");
    store::Store again = store::Store::open(file);
    store::Lease other = again.lease();
    EXPECT_EQ(store::text_of(other, next, true), text);
  }
}

// A short text is kept in its row sealed with its SHA-256: it reads back only while it matches,
// in C++ and through SQL (named there by the column and row given), and a text written before
// the seal reads as it is.
TEST(StoredTexts, AShortTextReadsBackOnlyWhileItMatchesItsSeal) {
  testing::TempDir dir("halvesta-stored-sealed");
  store::Store store = store::Store::open(dir.path() / "s.sqlite");
  store::Lease db = store.lease();
  const std::string text = R"({"photos":[{"id":"a","rating":3}]})";
  const std::string sealed = store::keep_text(db, "p", store::TextStream::State, text);
  ASSERT_TRUE(store::is_stored_form(sealed));
  EXPECT_FALSE(store::is_text_token(sealed));
  EXPECT_EQ(testing::scalar(db, "SELECT COUNT(*) FROM stored_texts"), "0");  // kept in the row only
  const auto hex = [](std::string_view bytes) {
    std::string out;
    for (unsigned char ch : bytes) out += "0123456789abcdef"[ch >> 4], out += "0123456789abcdef"[ch & 15];
    return out;
  };
  const auto changed = [&](std::size_t at, char to) {
    std::string v = sealed;
    v[at] = to;
    return v;
  };
  const std::size_t rating = sealed.find("3}");
  struct Case {
    const char* name;
    std::string value;
    bool blob;
    const char* damage;  // none: reads as `text`
  } cases[] = {
      {"sealed", sealed, true, nullptr},
      {"a digit of the text", changed(rating, '1'), true, "与其摘要不符"},
      {"a byte of the digest", changed(9, static_cast<char>(sealed[9] ^ 1)), true, "与其摘要不符"},
      {"cut short", sealed.substr(0, 30), true, "的保存形式无法识别"},
      {"the mark of the form", changed(3, 'x'), true, "的保存形式无法识别"},
      {"read as a text", sealed, false, "的保存形式无法识别"},
      {"a text written before the seal", text, false, nullptr},
  };
  const store::TextPlace place{"command_events.before_json", "e1"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sql = "SELECT stored_text(" + std::string(c.blob ? "x'" + hex(c.value) + "'" : "CAST(x'" + hex(c.value) + "' AS TEXT)") +
                            ",'command_events.before_json','e1')";
    if (!c.damage) {
      EXPECT_EQ(store::text_of(db, c.value, c.blob, &place), text);
      EXPECT_EQ(testing::scalar(db, sql), text);
      continue;
    }
    const auto expect_named = [&](const std::function<void()>& read) {
      try {
        read();
        ADD_FAILURE() << "read a damaged text";
      } catch (const AppError& e) {
        EXPECT_TRUE(store::is_damaged_text(e)) << e.message();
        EXPECT_NE(e.message().find("command_events.before_json（行 e1） " + std::string(c.damage)), std::string::npos)
            << e.message();
      }
    };
    expect_named([&] { store::text_of(db, c.value, c.blob, &place); });
    expect_named([&] { testing::scalar(db, sql); });
  }
}

}  // namespace
}  // namespace halvesta::pipeline

namespace halvesta::pipeline {
namespace {

// Rows of `stored_texts` read for their text on the connection while it is counted (each row of a
// chain).
struct RowReads {
  explicit RowReads(sqlite3* conn) : conn_(conn) {
    sqlite3_trace_v2(conn_, SQLITE_TRACE_STMT, &RowReads::seen, this);
  }
  ~RowReads() { sqlite3_trace_v2(conn_, 0, nullptr, nullptr); }
  int count = 0;

 private:
  static int seen(unsigned, void* self, void*, void* sql) {
    if (std::string_view(static_cast<const char*>(sql)).find("SELECT base_id,size,body") != std::string_view::npos)
      ++static_cast<RowReads*>(self)->count;
    return 0;
  }
  sqlite3* conn_;
};

// Texts of a list of photos' records, one record changed before each and now and then one added:
// kept as the receipt stream's from the list's pieces and as the state stream's given whole.
// A store of its own holds the first `count` texts, committed.
struct ListTexts {
  testing::TempDir dir;
  fs::path file;
  std::vector<std::string> records, written, whole_tokens, piece_tokens;
  ListTexts(const char* name, int count) : dir(name), file(dir.path() / "s.sqlite") {
    for (int i = 0; i < 300; ++i) records.push_back("{\"photo\":" + std::to_string(i) + ",\"rating\":0}");
    store::Store store = store::Store::open(file);
    store::Lease db = store.lease();
    store::Transaction tx(db);
    store::SplicedList<std::string> list(write);
    keep(db, list, 0, count);
    tx.commit();
  }
  static void write(std::string& out, const std::string& record) { out += record; }
  // Texts `from` to `to`, the pieced ones from `list`.
  void keep(store::Lease& db, store::SplicedList<std::string>& list, int from, int to) {
    for (int i = from; i < to; ++i) {
      const std::size_t at = static_cast<std::size_t>(i) * 7919 % records.size();
      records[at] = "{\"photo\":" + std::to_string(at) + ",\"rating\":" + std::to_string(i) + "}";
      list.changed(at);
      if (i % 97 == 5) records.push_back("{\"added\":" + std::to_string(i) + "}");
      const std::string head = "{\"command\":" + std::to_string(i) + ",\"photos\":", tail = "}";
      const store::ArrayPieces pieces = list.pieces(records);
      written.push_back(head + pieces.copy(0) + tail);
      whole_tokens.push_back(store::keep_text(db, "p", store::TextStream::State, written.back()));
      piece_tokens.push_back(store::keep_text(db, "p", store::TextStream::Receipt, store::PiecedText{head, pieces, tail}));
    }
  }
  // Every text read back from the store opened afresh.
  void expect_read_back() const {
    store::Store store = store::Store::open(file);
    store::Lease db = store.lease();
    for (std::size_t i = 0; i < written.size(); ++i) {
      EXPECT_EQ(store::text_of(db, whole_tokens[i], true), written[i]) << i;
      EXPECT_EQ(store::text_of(db, piece_tokens[i], true), written[i]) << i;
    }
  }
};

// After a start, the read-ahead of a stream (its last text read once, its bases' texts not at
// all) is all a connection reads of it: the texts kept next, past positions 1,120 (kept against
// 1,088) and 2,048 (against 1,024), read no row, for texts given whole and given from pieces (whose
// last text is taken as given from the pieces now when it holds them), and read back as written
// from a fresh connection.
TEST(StoredTexts, AStartReadsAStreamAheadOnceAndNoBaseAgain) {
  ListTexts texts("halvesta-stored-start", 1100);
  {
    store::Store store = store::Store::open(texts.file);
    store::Lease db = store.lease();
    store::SplicedList<std::string> list(ListTexts::write);  // the pieces of a new run
    const store::ArrayPieces now = list.pieces(texts.records);
    store::warm_stream(db, "p", store::TextStream::State, nullptr);
    store::warm_stream(db, "p", store::TextStream::Receipt, &now);
    RowReads reads(db.raw());
    store::Transaction tx(db);
    texts.keep(db, list, 1100, 2100);
    tx.commit();
    EXPECT_EQ(reads.count, 0);
  }
  texts.expect_read_back();
  store::Store store = store::Store::open(texts.file);
  EXPECT_EQ(testing::scalar(store, "SELECT group_concat(base) FROM (SELECT (SELECT position FROM stored_texts b WHERE "
                                   "b.id=s.base_id) AS base FROM stored_texts s WHERE position IN(1120,2048) ORDER BY "
                                   "stream,position)"),
            "1088,1024,1088,1024");
  EXPECT_EQ(testing::scalar(store, "SELECT COUNT(*) FROM stored_texts WHERE base_id IS NULL"), "2");
}

// The read ahead of a stream whose last text does not hold the pieces given (the list changed
// since), and a text kept after it and rolled back: the texts kept next still read back as written.
TEST(StoredTexts, AReadAheadThatDoesNotFitOrIsRolledBackLeavesLaterTextsRight) {
  ListTexts texts("halvesta-stored-start-other", 60);
  {
    store::Store store = store::Store::open(texts.file);
    store::Lease db = store.lease();
    texts.records[150] = "{\"changed\":\"since\"}";  // the list no longer as the last text holds it
    store::SplicedList<std::string> list(ListTexts::write);
    const store::ArrayPieces now = list.pieces(texts.records);
    store::warm_stream(db, "p", store::TextStream::Receipt, &now);
    {
      store::Transaction tx(db);
      texts.keep(db, list, 60, 62);
      tx.commit();
    }
    {
      store::Transaction rolled_back(db);
      texts.keep(db, list, 62, 63);
    }
    for (auto* kept : {&texts.written, &texts.whole_tokens, &texts.piece_tokens}) kept->pop_back();
    store::Transaction tx(db);
    texts.keep(db, list, 63, 100);  // past 64 (a step of 32)
    tx.commit();
  }
  texts.expect_read_back();
  EXPECT_EQ(testing::scalar(store::Store::open(texts.file), "SELECT COUNT(*) FROM stored_texts WHERE stream='receipt'"), "99");
}

// Texts of a list of some 300 KB given from its pieces after a small first text (the receipt of a
// project made empty, then those of its photos), each with one record changed: the text replacing
// the small one whole (position 1), kept from several compressed frames, is the base of every
// level after it (positions 32 and 1,024 are kept against it, as small as the others), and all
// read back as written from a fresh connection, with the compressed frames made ahead at a start
// or not, and after a restart part-way (when no frames are wanted any more); in a stream without
// texts the first is kept whole from its frames. Every row matches its digest; a framed body cut
// short is told as damaged.
TEST(StoredTexts, TextsReplacingASmallFirstTextWholeReadBackAsWritten) {
  const struct {
    const char* name;
    bool small_first, ahead;
  } cases[] = {{"after a small first text", true, false},
               {"after a small first text, frames made ahead", true, true},
               {"in a stream without texts, frames made ahead", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir("halvesta-stored-replacing");
    const fs::path file = dir.path() / "s.sqlite";
    std::vector<std::string> records;
    for (int i = 0; i < 8000; ++i) records.push_back("{\"photo\":" + std::to_string(i) + ",\"rating\":0}");
    std::vector<std::string> tokens, digests;  // of every text written, in turn
    std::vector<std::pair<std::size_t, std::string>> kept_texts;  // a few texts whole
    const auto write = [](std::string& out, const std::string& record) { out += record; };
    std::unique_ptr<store::SplicedList<std::string>> list = std::make_unique<store::SplicedList<std::string>>(write);
    const auto keep = [&](store::Lease& db, int from, int to) {
      store::Transaction tx(db);
      for (int i = from; i < to; ++i) {
        const std::size_t at = static_cast<std::size_t>(i) * 7919 % records.size();
        records[at] = "{\"photo\":" + std::to_string(at) + ",\"rating\":" + std::to_string(i % 5 + 1) + "}";
        list->changed(at);
        const std::string head = "{\"changed\":true,\"eventCursor\":" + std::to_string(i) + ",\"photos\":";
        const std::string tail = ",\"revision\":" + std::to_string(i) + "}";
        const store::ArrayPieces pieces = list->pieces(records);
        const std::string text = head + pieces.copy(0) + tail;
        digests.push_back(base::sha256_bytes(text));
        if (i % 97 == 1 || i == to - 1 || i % 32 == 0) kept_texts.emplace_back(tokens.size(), text);
        tokens.push_back(store::keep_text(db, "p", store::TextStream::Receipt, store::PiecedText{head, pieces, tail}));
      }
      tx.commit();
    };
    const auto ahead = [&](const store::Store& s) {
      std::optional<store::FramesAhead> frames;
      {
        store::Lease db = s.lease();
        frames = store::frames_ahead(db, "p", store::TextStream::Receipt, list->pieces(records));
      }
      ASSERT_TRUE(frames);
      store::make_frames(*frames);
      store::Lease db = s.lease();
      store::keep_frames(db, std::move(*frames));
    };
    {
      store::Store s = store::Store::open(file);
      if (c.small_first) {
        store::Lease db = s.lease();
        const std::string small = "{\"changed\":true,\"eventCursor\":0,\"project\":{\"title\":\"" +
                                  std::string(300, 'x') + "\"},\"photos\":[]}";
        tokens.push_back(store::keep_text(db, "p", store::TextStream::Receipt, small));
        digests.push_back(base::sha256_bytes(small));
        kept_texts.emplace_back(0, small);
      }
      if (c.ahead) ahead(s);
      store::Lease db = s.lease();
      keep(db, 1, 600);
      // What the stream keeps for its next texts holds none of a list's chunks once the list is
      // written again (as after an import).
      const std::weak_ptr<std::string> chunk = (*list->pieces(records).chunks)[1];
      list = std::make_unique<store::SplicedList<std::string>>(write);
      EXPECT_TRUE(chunk.expired());
    }
    {
      // A restart part-way: the stream read ahead, its frames made again.
      store::Store s = store::Store::open(file);
      list = std::make_unique<store::SplicedList<std::string>>(write);
      {
        store::Lease db = s.lease();
        const store::ArrayPieces now = list->pieces(records);
        store::warm_stream(db, "p", store::TextStream::Receipt, &now);
      }
      store::Lease db = s.lease();
      if (c.ahead) {
        // Past the text that replaced the small one, no base of the stream is small: none are made.
        const store::ArrayPieces now = list->pieces(records);
        EXPECT_FALSE(store::frames_ahead(db, "p", store::TextStream::Receipt, now));
      }
      keep(db, 600, 1100);
    }
    store::Store s = store::Store::open(file);
    {
      store::Lease db = s.lease();
      for (std::size_t i = 0; i < tokens.size(); ++i) {
        ASSERT_TRUE(store::is_text_token(tokens[i])) << i;
        ASSERT_EQ(base::sha256_bytes(store::text_of(db, tokens[i], true)), digests[i]) << i;
      }
      for (const auto& [i, text] : kept_texts) EXPECT_EQ(store::text_of(db, tokens[i], true), text) << i;
      EXPECT_EQ(testing::scalar(db, "SELECT group_concat(position||':'||IFNULL((SELECT b.position FROM stored_texts b "
                                    "WHERE b.id=t.base_id),'-'),' ') FROM (SELECT * FROM stored_texts WHERE position IN"
                                    "(0,1,2,32,33,1024,1025) ORDER BY position) t"),
                c.small_first ? "0:- 1:0 2:1 32:1 33:32 1024:1 1025:1024" : "0:- 1:0 2:1 32:0 33:32 1024:0 1025:1024");
      // Kept against the text replacing the small one, a later level's text is as small as the
      // others: it holds only what changed since.
      EXPECT_LT(testing::scalar_int(db, "SELECT MAX(LENGTH(body)) FROM stored_texts WHERE position>1"),
                testing::scalar_int(db, "SELECT LENGTH(body) FROM stored_texts WHERE position=" +
                                            std::string(c.small_first ? "1" : "0")) / 8);
    }
    const store::StoredTextsCheck check = store::check_stored_texts(s, 1ULL << 40, 1ULL << 30);
    EXPECT_TRUE(check.complete);
    EXPECT_TRUE(check.damaged.empty());
    // A framed body cut short: told as damaged, not read as a shorter text.
    const std::size_t framed = c.small_first ? 1 : 0;  // replacing the small text whole, or whole
    const std::string where = " WHERE position=" + std::to_string(framed);
    const std::int64_t size = testing::scalar_int(s, "SELECT size FROM stored_texts" + where);
    {
      store::Lease db = s.lease();
      db.exec("DROP TRIGGER stored_texts_no_update");
      db.exec("UPDATE stored_texts SET body=substr(body,1,length(body)-20)" + where);
    }
    store::Store fresh = store::Store::open(file);
    store::Lease again = fresh.lease();
    try {
      const std::string text = store::text_of(again, tokens[framed], true);
      ADD_FAILURE() << "read " << text.size() << " of " << size << " bytes";
    } catch (const AppError& e) {
      EXPECT_TRUE(store::is_damaged_text(e)) << e.message();
    }
  }
}

}  // namespace
}  // namespace halvesta::pipeline

namespace halvesta::pipeline {
namespace {

// What 40 one-photo ratings, sent as the page sends them after the first, add to the store's
// audit texts (the stored texts' bodies and what the audit columns hold themselves), per rating,
// in a project made empty and then given `photos` photos as an import gives them.
std::int64_t audit_bytes_per_rating(int photos) {
  testing::Pipeline pl(std::vector<std::string>{});
  EXPECT_TRUE(pl.send(pl.request(CreateProject{"Imported", ""}, "n"))["ok"].get<bool>());
  std::vector<std::string> ids;
  for (int i = 0; i < photos; ++i) ids.push_back("photo-" + std::to_string(i));
  pl.add_photos("n", ids);
  const auto rate = [&](int k) {
    GuiCommandRequest r = pl.request(SetPhotoRating{{ids[static_cast<std::size_t>(k * 7919 % photos)]}, 1 + k % 5}, "n");
    const json::Value env = json::parse(execute_gui_command_text(pl.store(), pl.events, r, true, true));
    EXPECT_TRUE(env["ok"].get<bool>()) << env.dump();
  };
  const auto audit_bytes = [&] {
    return pl.scalar_int(
        "SELECT (SELECT IFNULL(SUM(LENGTH(body)),0) FROM stored_texts)+(SELECT IFNULL(SUM(LENGTH(before_json)+"
        "LENGTH(after_json)+LENGTH(result_json)),0) FROM command_events)+(SELECT IFNULL(SUM(IFNULL(LENGTH("
        "previous_json),0)+IFNULL(LENGTH(next_json),0)),0) FROM decision_events)");
  };
  rate(0);  // keeps the project's first texts with its photos
  const std::int64_t before = audit_bytes();
  constexpr int kRatings = 40;  // past the receipts' first step of 32
  for (int k = 1; k <= kRatings; ++k) rate(k);
  return (audit_bytes() - before) / kRatings;
}

// A rating's stored cost follows what it changes, not the project's size: with 20 times the
// photos, about the same bytes a rating (the receipt at a step of the stream kept against the
// project's first receipt with its photos, not written whole again against the empty project's).
TEST(StoredTexts, ARatingCostsTheSameBytesWhateverTheProjectsSize) {
  const std::int64_t small = audit_bytes_per_rating(200), large = audit_bytes_per_rating(4000);
  EXPECT_GT(small, 0);
  EXPECT_LT(large, small * 3 / 2 + 64) << small << " B a rating at 200 photos, " << large << " B at 4,000";
}

}  // namespace
}  // namespace halvesta::pipeline

namespace halvesta::pipeline {
namespace {

// The check of the kept texts decodes a body a part at a time: a whole text and a difference of
// several hundred kilobytes each pass as they are and are told as damaged with a byte changed in
// their compressed body or the body cut short.
TEST(StoredTexts, TheCheckReadsLargeBodiesInParts) {
  const struct {
    const char* name;
    int damage;  // 0 none, 1 a byte changed, 2 cut short
  } cases[] = {{"as written", 0}, {"a byte changed", 1}, {"cut short", 2}};
  for (const char* position : {"0", "1"})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string("position ") + position + ", " + c.name);
      testing::TempDir dir("halvesta-stored-check");
      const store::Store store = store::Store::open(dir.path() / "s.sqlite");
      {
        store::Lease db = store.lease();
        std::string text = "{\"notes\":[";
        for (int i = 0; i < 40000; ++i) text += (i ? ",\"" : "\"") + std::to_string(i * 7919 % 100003) + "\"";
        text += "]}";
        store::keep_text(db, "p", store::TextStream::Receipt, text);
        // A text replacing it almost whole: a difference as long as the text.
        std::reverse(text.begin() + 10, text.end() - 2);
        store::keep_text(db, "p", store::TextStream::Receipt, text);
        ASSERT_GT(testing::scalar_int(db, "SELECT MIN(size) FROM stored_texts"), 256 << 10);
        if (c.damage) {
          db.exec("DROP TRIGGER stored_texts_no_update");
          const std::string where = std::string(" WHERE position=") + position;
          db.exec(c.damage == 1 ? "UPDATE stored_texts SET body=substr(body,1,length(body)/2)||"
                                  "char(unicode(substr(body,length(body)/2+1,1))+1)||substr(body,length(body)/2+2)" +
                                      where
                                : "UPDATE stored_texts SET body=substr(body,1,length(body)/2)" + where);
        }
      }
      const store::StoredTextsCheck check = store::check_stored_texts(store, 1ULL << 40, 1ULL << 30);
      EXPECT_TRUE(check.complete);
      EXPECT_EQ(check.checked, 2);
      ASSERT_EQ(check.damaged.size(), c.damage ? 1u : 0u);
      if (c.damage) {
        EXPECT_EQ(check.damaged[0].first_position, std::stoll(position));
      }
    }
}

}  // namespace
}  // namespace halvesta::pipeline

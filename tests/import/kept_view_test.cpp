// The kept project views: after every kind of write (formal commands, v2, import, relink, changed
// originals, sidecar applies, direct writes, rollbacks, another connection's commit, purge) the
// view and edit state kept by the store equal a fresh read on another connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <vector>

#include "import/resource_commands.h"
#include "import/sidecar.h"
#include "pipeline/command_handler.h"
#include "pipeline/v2_bridge.h"
#include "store/kept_view.h"
#include "store/project_delete.h"
#include "store/project_text.h"
#include "store/project_view.h"
#include "support/errors.h"
#include "support/photo_fixture.h"
#include "support/project_fixture.h"
#include "support/recording_platform.h"
#include "support/temp_dir.h"

namespace halvesta::import {
namespace {

namespace fs = std::filesystem;
using testing::digest_of;
using testing::prepared_photo;

class KeptViews : public ::testing::Test {
 protected:
  KeptViews() : store_(store::Store::open(dir_ / "projects.sqlite")) {
    testing::ProjectRow row;
    row.id = "p1";
    row.revision = 1;
    store::Lease db = store_.lease();
    testing::insert_project(db, row);
  }

  std::string add(const std::string& name, char content) {
    const fs::path file = dir_ / "originals" / name;
    testing::write_jpeg(file, 16, 12, content);
    return std::get<store::Imported>(import_photo(store_, "p1", prepared_photo(fs::canonical(file), digest_of(content))))
        .photoId;
  }
  std::int64_t revision() {
    store::Lease db = store_.lease();
    auto st = db.prepare("SELECT revision FROM projects WHERE id='p1'");
    st.require_row();
    return st.int64_at(0);
  }
  json::Value formal(pipeline::GuiCommand command) {
    ++serial_;
    pipeline::GuiCommandRequest r;
    r.command_id = "cmd-" + std::to_string(serial_);
    r.idempotency_key = "key-" + std::to_string(serial_);
    r.project_id = "p1";
    r.expected_project_revision = revision();
    r.command = std::move(command);
    const json::Value reply = json::parse(pipeline::execute_gui_command_text(store_, events_, r, serial_ % 2 == 0));
    EXPECT_TRUE(reply["ok"].get<bool>()) << reply.dump();
    return reply;
  }

  // The kept view and state as text (failures as their code), read on the store's connection.
  // The texts kept in pieces with them equal the records written whole.
  std::string kept() {
    store::Lease db = store_.lease();
    store::Transaction tx(db, store::Transaction::Mode::Deferred);
    try {
      const std::shared_ptr<const store::Project> view = store::kept_view(db, "p1", std::nullopt);
      std::string whole, spliced;
      store::append_compact(whole, *view);
      store::append_compact(spliced, *view, store::kept_photos_text(db, *view, store::PhotoForm::Record).value());
      EXPECT_EQ(spliced, whole);
      EXPECT_EQ(store::compact_parts(*view).joined(), whole);
      whole.clear();
      spliced.clear();
      store::append_canonical(whole, *view, true);
      store::append_canonical(spliced, *view, true,
                              store::kept_photos_text(db, *view, store::PhotoForm::Canonical).value());
      EXPECT_EQ(spliced, whole);
      std::optional<std::string> state_text;
      const store::EditState state = store::kept_state(db, "p1", &state_text);
      EXPECT_EQ(state_text, store::encode(state));
      return store::to_text(*view) + "\n" + store::encode(state);
    } catch (const AppError& e) {
      return e.code();
    }
  }
  // The same read in full on a connection of its own.
  std::string fresh() {
    store::Store other = store::Store::open_pool(dir_ / "projects.sqlite");
    std::string out;
    {
      store::Lease db = other.lease();
      store::Transaction tx(db, store::Transaction::Mode::Deferred);
      try {
        out = store::to_text(*store::kept_view(db, "p1", std::nullopt)) + "\n" + store::encode(store::capture(db, "p1"));
      } catch (const AppError& e) {
        out = e.code();
      }
    }
    other.close();
    return out;
  }

  testing::TempDir dir_;
  store::Store store_;
  testing::RecordingEvents events_;
  int serial_ = 0;
};

TEST_F(KeptViews, EveryWritePathLeavesTheKeptViewEqualToAFreshRead) {
  const std::string a = add("a.jpg", 'a');
  const std::string b = add("b.jpg", 'b');
  std::string group;
  const struct {
    const char* name;
    std::function<void()> write;
  } writes[] = {
      {"rating", [&] { formal(pipeline::SetPhotoRating{{a}, 4}); }},
      {"keep two", [&] { formal(pipeline::SetPhotoDecision{{a, b}, "keep"}); }},
      {"note", [&] { formal(pipeline::SetPhotoNote{b, "n \"q\""}); }},
      {"reorder", [&] { group = formal(pipeline::ReorderSequence{{b, a}})["data"]["transactionGroupId"]; }},
      {"undo", [&] { formal(pipeline::UndoCommandGroup{group}); }},
      {"version", [&] { formal(pipeline::SaveSequenceVersion{"v"}); }},
      {"unchanged command", [&] { formal(pipeline::SetPhotoRating{{a}, 4}); }},
      {"v2 move",
       [&] {
         json::Value e = json::Value::object();
         e["version"] = "2.0";
         e["command_id"] = "cmd-1001";
         e["workspace_id"] = "local-workspace";
         e["project_id"] = "p1";
         e["expected_revision"] = revision();
         e["idempotency_key"] = "key-1001";
         e["kind"] = "sequence.move_item";
         e["payload"] = {{"sequence_id", "s"}, {"item_id", a}, {"to_index", 1}};
         const json::Value reply = pipeline::execute_v2_command(store_, e, "local-owner", 1'700'000'000'000);
         EXPECT_TRUE(reply["ok"].get<bool>()) << reply.dump();
       }},
      {"import", [&] { add("c.jpg", 'c'); }},
      {"relink",
       [&] {
         fs::create_directories(dir_ / "moved");
         fs::copy_file(dir_ / "originals" / "a.jpg", dir_ / "moved" / "a2.jpg");
         const images::PreparedPhoto copy = prepared_photo(fs::canonical(dir_ / "moved" / "a2.jpg"), digest_of('a'));
         ASSERT_TRUE(relink_photo(store_, "p1", a, revision(), [copy] { return std::optional(copy); }));
       }},
      {"changed original",
       [&] {
         images::PreparedPhoto changed =
             prepared_photo(fs::canonical(dir_ / "originals" / "b.jpg"), digest_of('z'), 80, 60, 5000);
         testing::write_jpeg(changed.thumbnail_path, 30, 20);
         apply_photo_change(store_, "p1", b, revision(), changed);
       }},
      {"sidecar",
       [&] {
         std::ofstream(dir_ / "moved" / "a2.xmp")
             << R"(<x:xmpmeta><rdf:RDF><rdf:Description rdf:about="" xmp:Rating="2"/></rdf:RDF></x:xmpmeta>)";
         apply_sidecar_judgement(store_, "p1", a, revision());
       }},
      {"direct write", [&] {
         store::Lease db = store_.lease();
         db.exec("UPDATE projects SET tags_json='[\"x\"]' WHERE id='p1'");
         db.exec("UPDATE photos SET thumbnail_path='/elsewhere.jpg' WHERE id='" + b + "'");
       }},
      {"rolled back", [&] {
         store::Lease db = store_.lease();
         store::Transaction tx(db);
         db.exec("UPDATE photo_decisions SET rating=1 WHERE photo_id='" + a + "'");
         db.exec("UPDATE projects SET title='gone' WHERE id='p1'");
         // Read inside the transaction, then thrown away.
         EXPECT_EQ(store::kept_view(db, "p1", std::nullopt)->title, "gone");
       }},
      {"savepoint rolled back", [&] {
         store::Lease db = store_.lease();
         store::Transaction tx(db);
         {
           store::Savepoint sp(db, "s");
           db.exec("UPDATE photo_decisions SET rating=2 WHERE photo_id='" + b + "'");
           EXPECT_EQ(store::kept_state(db, "p1").photos.size(), 3u);
         }
         db.exec("UPDATE projects SET brief='kept' WHERE id='p1'");
         tx.commit();
       }},
      {"another connection", [&] {
         store::Store other = store::Store::open_pool(dir_ / "projects.sqlite");
         other.lease().exec("UPDATE photo_decisions SET user_note='elsewhere' WHERE photo_id='" + a + "'");
         other.close();
       }},
      {"original removed", [&] { fs::remove(dir_ / "originals" / "c.jpg"); }},
      {"purge", [&] {
         formal(pipeline::ArchiveProject{});
         store::delete_project(store_, "p1");
       }},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.name);
    kept();  // what is kept before the write
    w.write();
    if (std::string(w.name) == "original removed") {
      // Presence is checked again once the last check is two seconds old.
      std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    }
    const std::string expected = fresh();
    EXPECT_EQ(kept(), expected);
    EXPECT_EQ(kept(), expected);  // and again, from what the last read kept
  }
  // A purged project keeps its row (other rows refer to it), with nothing else.
  EXPECT_NE(kept().find(R"("photos":[],"sequence":[])"), std::string::npos);
}

// Events added over several patches (a command at a time, two commands and an import before the
// events' text is asked for, two rows of the same time in one write) stand newest first in the
// view, patched in place, as a fresh read has them.
TEST_F(KeptViews, EventsAddedOverSeveralPatchesStandNewestFirstAsAFreshRead) {
  const std::string a = add("a.jpg", 'a');
  const std::string b = add("b.jpg", 'b');
  const store::Project* kept_at = nullptr;
  // The kept view's event ids, checked against the rows, its events' text and a fresh read.
  const auto read = [&](bool text) {
    std::vector<std::string> ids, rows;
    {
      store::Lease db = store_.lease();
      store::Transaction tx(db, store::Transaction::Mode::Deferred);
      const std::shared_ptr<const store::Project> view = store::kept_view(db, "p1", std::nullopt);
      if (!kept_at) kept_at = view.get();
      EXPECT_EQ(view.get(), kept_at);  // patched where it is kept, never copied or read again
      for (const store::DecisionEvent& e : view->events) ids.push_back(e.id);
      auto st = db.prepare("SELECT id FROM decision_events WHERE project_id='p1' ORDER BY created_at DESC,rowid DESC");
      while (st.step()) rows.push_back(st.text_at(0));
      if (text) {
        std::string whole = "[";
        for (const store::DecisionEvent& e : view->events) {
          if (whole.size() > 1) whole += ',';
          store::append_compact(whole, e);
        }
        EXPECT_EQ(store::kept_events_text(db, *view).value(), whole + "]");
      }
    }
    EXPECT_EQ(ids, rows);
    EXPECT_EQ(kept(), fresh());
    return ids;
  };
  read(true);
  const struct {
    const char* name;
    std::size_t added;
    std::function<void()> write;
  } rounds[] = {
      {"a command", 1, [&] { formal(pipeline::SetPhotoRating{{a}, 2}); }},
      {"two commands and an import", 3,
       [&] {
         formal(pipeline::SetPhotoNote{a, "n"});
         read(false);
         formal(pipeline::SetPhotoDecision{{a, b}, "keep"});
         add("c.jpg", 'c');
       }},
      {"two rows of one time", 2,
       [&] {
         store::Lease db = store_.lease();
         store::Transaction tx(db);
         const std::string t = store::timestamp();
         for (const char* id : {"e-tie-1", "e-tie-2"})
           db.prepare("INSERT INTO decision_events(id,project_id,actor,event_type,context_json,created_at) "
                      "VALUES(?,'p1','system','note','{}',?)")
               .bind_all(id, t)
               .run();
         tx.commit();
       }},
      {"a command after them", 1, [&] { formal(pipeline::SetPhotoRating{{b}, 5}); }},
  };
  std::vector<std::string> before = read(false);
  for (const auto& r : rounds) {
    SCOPED_TRACE(r.name);
    r.write();
    const std::vector<std::string> now = read(true);
    ASSERT_EQ(now.size(), before.size() + r.added);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), now.end() - static_cast<std::ptrdiff_t>(before.size())));
    before = now;
  }
  EXPECT_EQ(before[1], "e-tie-2");
  EXPECT_EQ(before[2], "e-tie-1");
}

TEST_F(KeptViews, AViewHeldByACallerStaysAsItWas) {
  const std::string a = add("a.jpg", 'a');
  std::shared_ptr<const store::Project> held;
  std::string then;
  {
    store::Lease db = store_.lease();
    held = store::kept_view(db, "p1", std::nullopt);
    store::append_compact(then, *held);
  }
  formal(pipeline::SetPhotoRating{{a}, 5});
  EXPECT_EQ(held->photos[0].rating, 0);
  EXPECT_EQ(held->revision, 2);
  store::Lease db = store_.lease();
  const std::shared_ptr<const store::Project> now = store::kept_view(db, "p1", std::nullopt);
  EXPECT_EQ(now->photos[0].rating, 5);
  // The next read's reply is the new view's (its photo and its new event); one written from the
  // held view after the lease is let go is as it was.
  EXPECT_EQ(now->events.size(), held->events.size() + 1);
  std::string next;
  store::append_compact(next, *now);
  EXPECT_NE(next, then);
  EXPECT_EQ(store::compact_parts(*held).joined(), then);
  // A read that finds nothing changed gives the same view, not a copy of it, while it is held.
  EXPECT_EQ(store::kept_view(db, "p1", std::nullopt), now);
  EXPECT_EQ(testing::error_of([&] { store::kept_view(db, "p1", true); }).message(), "项目不存在或已归档");
  EXPECT_EQ(testing::error_of([&] { store::kept_view(db, "nope", std::nullopt); }).message(), "项目不存在");
}

}  // namespace
}  // namespace halvesta::import

namespace halvesta::import {
namespace {

// What is kept survives reads that end without a commit and formal commands (patched in place);
// a rolled-back write that read it drops it.
TEST_F(KeptViews, KeptAcrossReadsAndCommandsDroppedWithARolledBackWrite) {
  const std::string a = add("a.jpg", 'a');
  std::weak_ptr<const store::Project> first;
  {
    store::Lease db = store_.lease();
    store::Transaction read(db, store::Transaction::Mode::Deferred);
    first = store::kept_view(db, "p1", std::nullopt);
  }  // rolled back: it only read
  {
    store::Lease db = store_.lease();
    store::Transaction read(db, store::Transaction::Mode::Deferred);
    db.prepare("SELECT COUNT(*) FROM photos").require_row();
  }
  EXPECT_FALSE(first.expired());
  formal(pipeline::SetPhotoRating{{a}, 3});
  EXPECT_FALSE(first.expired());
  EXPECT_EQ(first.lock()->photos[0].rating, 3);
  {
    store::Lease db = store_.lease();
    store::Transaction write(db);
    db.exec("UPDATE photo_decisions SET rating=1");
    EXPECT_EQ(store::kept_view(db, "p1", std::nullopt)->photos[0].rating, 1);
  }
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(kept(), fresh());
}

}  // namespace
}  // namespace halvesta::import

namespace halvesta::import {
namespace {

// A checked read finds the originals removed or put back since, folder by folder, however the
// photos of a folder are spread through the import order (folders "one" and "two" alternate).
TEST_F(KeptViews, ACheckedReadSeesEachFolderChangeWhereverItsPhotosStand) {
  std::vector<std::string> ids;
  for (const char* name : {"one/a.jpg", "two/b.jpg", "one/c.jpg", "two/d.jpg", "one/e.jpg"}) ids.push_back(add(name, name[4]));
  const fs::path originals = dir_ / "originals";
  std::optional<store::Lease> lease(store_.lease());
  store::Lease& db = *lease;
  const auto missing = [&] {
    std::string out;
    for (const store::Photo& p : store::kept_view(db, "p1", std::nullopt, true)->photos) out += p.isMissing ? 'x' : '-';
    return out;
  };
  // A folder's time changes with its entries, on the file system's own clock ticks: each step
  // waits one out.
  const auto step = [] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); };
  EXPECT_EQ(missing(), "-----");
  step();
  fs::remove(originals / "one" / "c.jpg");
  EXPECT_EQ(missing(), "--x--");
  step();
  fs::remove(originals / "two" / "d.jpg");
  fs::remove(originals / "one" / "e.jpg");
  EXPECT_EQ(missing(), "--xxx");
  step();
  testing::write_jpeg(originals / "one" / "c.jpg", 16, 12, 'c');
  EXPECT_EQ(missing(), "---xx");
  step();
  fs::remove_all(originals / "two");
  EXPECT_EQ(missing(), "-x-xx");
  // A photo whose original moved to another folder, and one added later, are looked at with their
  // new folder from then on.
  step();
  testing::write_jpeg(originals / "three" / "a.jpg", 16, 12, 'a');
  db.prepare("UPDATE photos SET original_path=? WHERE id=?")
      .bind(1, (fs::canonical(originals / "three") / "a.jpg").string())
      .bind(2, ids[0])
      .run();
  EXPECT_EQ(missing(), "-x-xx");
  lease.reset();
  add("three/f.jpg", 'f');
  lease.emplace(store_.lease());
  EXPECT_EQ(missing(), "-x-xx-");
  step();
  fs::remove(originals / "three" / "a.jpg");
  EXPECT_EQ(missing(), "xx-xx-");
  step();
  fs::remove(originals / "three" / "f.jpg");
  EXPECT_EQ(missing(), "xx-xxx");
}

// A helper connection beside the store's (the import's checkpoints) leaves the log's bound to the
// store's own connection: a truncation of the log by another connection counts as that
// connection's change, and the store would read every project it keeps again in full.
TEST_F(KeptViews, AHelperConnectionLeavesWhatTheStoreKeeps) {
  add("a.jpg", 'a');
  const struct {
    bool bounds_log;
    bool kept;
  } cases[] = {{false, true}, {true, false}};
  for (const auto& c : cases) {
    {
      store::Lease db = store_.lease();
      store::kept_view(db, "p1", std::nullopt);
      // A log past its bound that the store's own connection leaves as it is (unsynced commits).
      const store::UnsyncedCommits unsynced(db);
      db.exec("CREATE TABLE IF NOT EXISTS filler(b BLOB)");
      db.exec("INSERT INTO filler VALUES(zeroblob(6000000))");
      ASSERT_NE(store::kept_stamp(db, "p1"), 0u);
    }
    ASSERT_GT(fs::file_size(dir_ / "projects.sqlite-wal"), 4u << 20);
    store::Store helper = store::Store::open_pool(dir_ / "projects.sqlite", {.create = false, .bounds_log = c.bounds_log});
    helper.lease().exec("PRAGMA wal_checkpoint(PASSIVE)");
    helper.close();
    store::Lease db = store_.lease();
    EXPECT_EQ(store::kept_stamp(db, "p1") != 0, c.kept) << "bounds_log " << c.bounds_log;
  }
}

}  // namespace
}  // namespace halvesta::import

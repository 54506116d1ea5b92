// "evaluate_draft" of a 500-photo draft through halvesta-headless, as an agent task runs it: the
// scripted model asks for the evaluation three times in a row, and each receipt's `durationMs` is
// the time the tool held the store's write lock. The first run makes the upload of each of the
// 500 previews (1400 × 933 JPEGs) to check its observation's pixel version; the later runs find
// the previews unchanged. A formal edit ("execute_gui_command" SetPhotoRating) is sent as soon as
// the first and the second evaluation begin, and its reply time is how long it waited. Last,
// "recheck_draft_evidence" of the draft is timed as the page calls it.
//
// The task is started with a scripted batch that writes the draft and asks a question; the
// answer resumes it with the evaluations.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/uuid.h"
#include "platform/image_codecs.h"
#include "store/db.h"
#include "store/json_text.h"
#include "support/harness_client.h"
#include "vision/observations/upload_compress.h"

using namespace halvesta;
namespace fs = std::filesystem;
using json::Value;

namespace {

// With 500 photos the ids run from ph1000 to ph1499. The same count sizes the fixture, the draft's
// items and so each evaluation.
constexpr int kPhotos = 500;
// This text is pasted unquoted into the StartTask request below, so it must stay one complete JSON
// object. The two raw literals join into a single string.
constexpr const char* kBudget =
    R"({"maxModelTurns":20,"maxToolCalls":100,"maxDurationSeconds":3600,"maxCloudImages":0,"maxCostMinorUsd":0,)"
    R"("maxContextTokens":256000,"maxTotalTokens":2000000,"maxOutputTokens":16000})";

// Builds one image in memory and encodes it once. The pixels depend only on x and y, so each call
// paints the same picture.
std::string preview_jpeg() {
  platform::Image image;
  image.width = 1400;
  image.height = 933;
  // Widening to size_t first keeps the product out of 32-bit arithmetic. The buffer is 1400 × 933
  // × 3 = 3,918,600 bytes, three per pixel, with no padding between rows.
  image.data.resize(std::size_t{image.width} * image.height * 3);
  for (std::uint32_t y = 0; y < image.height; ++y)
    for (std::uint32_t x = 0; x < image.width; ++x) {
      std::uint8_t* p = &image.data[(std::size_t{y} * image.width + x) * 3];
      // Red rises from left to right and green from top to bottom. The division keeps the value in
      // a byte: the last column gives 1399 * 255 / 1400 = 254.
      p[0] = static_cast<std::uint8_t>(x * 255 / image.width);
      p[1] = static_cast<std::uint8_t>(y * 255 / image.height);
      // The xor adds a fine texture over the two smooth gradients, so the JPEG has detail to
      // encode. For x = 5 and y = 3 the value is 6.
      p[2] = static_cast<std::uint8_t>((x ^ y) & 0xff);
    }
  return platform::encode_jpeg(image, 88);
}

// Adding 1000 keeps the ids four digits wide, so their text order is also their number order.
std::string photo_id(int i) { return "ph" + std::to_string(1000 + i); }

// The project, its photos with a preview each and one verified page-tier observation per photo.
void write_fixture(const fs::path& root) {
  // An ofstream does not create directories, so these must exist before the previews are written.
  fs::create_directories(root / "cache" / "previews");
  const std::string jpeg = preview_jpeg();
  // Each preview file gets the same bytes under its own name, which is what lets a single digest
  // serve for all of them below.
  for (int i = 0; i < kPhotos; ++i)
    std::ofstream(root / "cache" / "previews" / (photo_id(i) + "-1400.jpg"), std::ios::binary) << jpeg;
  // The digest comes from compressing a preview file, not from the raw JPEG bytes. It is stored
  // with each observation as its pixel version. If the previews ever differ from one another, it
  // has to be computed per photo.
  const std::string digest = agent::compress_profile(root / "cache" / "previews" / (photo_id(0) + "-1400.jpg"), false).sha256;
  store::Store s = store::Store::open(root / store::kDatabaseFileName);
  store::Lease db = s.lease();
  // One transaction covers the project and the 1,500 photo, decision and observation rows, which
  // avoids a separate commit for each insert.
  store::Transaction tx(db);
  // The revision is not set here, so the column's default applies. The draft and the first rating
  // below both name revision 1 and depend on that default.
  db.exec("INSERT INTO projects(id,title,created_at,updated_at) VALUES('p','P','2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00')");
  for (int i = 0; i < kPhotos; ++i) {
    const std::string id = photo_id(i);
    // The hash is taken from the id, not from a file, since the original path does not exist. The
    // photo row and its observation must carry the same value, or the observation would describe
    // another content.
    const std::string hash = store::fingerprint(Value(id));
    db.prepare("INSERT INTO photos(id,project_id,import_index,original_path,filename,file_size,content_sha256,width,height,"
               "thumbnail_path,preview_path,created_at) VALUES(?,'p',?,'/nonexistent/original.jpg',?,1,?,1400,933,'',?,"
               "'2026-01-01T00:00:00+00:00')")
        .bind(1, id)
        .bind(2, i + 1)
        .bind(3, id + ".jpg")
        .bind(4, hash)
        .bind(5, (root / "cache" / "previews" / (id + "-1400.jpg")).string())
        .run();
    // The decisions are spread by remainder. Each third photo is kept, and ratings run from 0 to
    // 5. Each tenth photo has a group note, two to a group: photos 0 and 10 get g0, photos 20 and
    // 30 get g1. The others have an empty note.
    db.prepare("INSERT INTO photo_decisions(project_id,photo_id,status,user_note,updated_at,rating) VALUES('p',?,?,?,"
               "'2026-01-01T00:00:00+00:00',?)")
        .bind(1, id)
        .bind(2, i % 3 == 0 ? "keep" : "undecided")
        .bind(3, i % 10 == 0 ? "重复组:g" + std::to_string(i / 20) : std::string())
        .bind(4, i % 6)
        .run();
    // Three facts are common to all photos and two vary with i % 4 and i % 7, so a full set of
    // facts repeats after 28 photos.
    const Value observation = {{"photo_id", id},
                               {"visible_facts", {"街道", "雨", "夜", "行人" + std::to_string(i % 4), "灯" + std::to_string(i % 7)}},
                               {"interpretation", "安静的雨夜街头"},
                               {"uncertainty", "光线"}};
    db.prepare("INSERT INTO photo_observations(photo_id,photo_hash,model_id,prompt_version,kind,observation_json,created_at,"
               "preview_sha256) VALUES(?,?,'m','m3-vision-5-upload512-q75@endpoint','inspect_photos',?,'2026-01-01',?)")
        .bind(1, id)
        .bind(2, hash)
        .bind(3, observation.dump())
        .bind(4, digest)
        .run();
  }
  tx.commit();
}

// The rounds are stored under the key "*". The temporary stream closes at the end of the
// statement, so the file is complete on return, and a second call replaces the earlier script.
void write_script(const fs::path& file, const Value& rounds) { std::ofstream(file) << Value{{"*", rounds}}.dump(); }

// Wraps the calls as one answer of the scripted model. The delay field is written only when it is
// not zero.
Value tool_round(const Value& calls, std::uint64_t delay_ms = 0) {
  // Reported usage, so that the 500-item call is not counted as its bytes.
  Value r = {{"outcome", {{"kind", "tool_calls"}, {"calls", calls}}},
             {"usage", {{"inputTokens", 1000}, {"outputTokens", 500}, {"totalTokens", 1500}, {"modelId", "m"}}}};
  if (delay_ms) r["delayMs"] = delay_ms;
  return r;
}

// Returns the first column of the first row as text, and an empty string both for no row and for
// NULL. Queries without a WHERE clause rely on the run having one task and one draft. Each call
// opens the database anew, so a polling caller sees what the harness has committed since.
std::string scalar(const fs::path& database, const std::string& sql) {
  store::Store s = store::Store::open_pool(database);
  store::Lease db = s.lease();
  auto st = db.prepare(sql);
  return st.step() && !st.is_null_at(0) ? st.text_at(0) : std::string();
}

// Waits until the task has this many model steps (each written when a round's answer came).
void wait_for_model_steps(const fs::path& database, int n) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  // The leading "0" keeps stoi from throwing on an empty result: "" becomes 0 and "3" becomes
  // "03", read as 3. The test also passes when the task is already beyond step n.
  while (std::stoi("0" + scalar(database, "SELECT CAST(COUNT(*) AS TEXT) FROM agent_steps WHERE kind='model'")) < n) {
    if (std::chrono::steady_clock::now() > until)
      throw std::runtime_error("the task did not reach its round: " + scalar(database, "SELECT state||' '||reason FROM agent_tasks"));
    // The short pause matters here, because the edit should be sent close to the moment the
    // evaluation begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The serial number gives the command id, the idempotency key and the photo, so two edits never
// share one. Serials 1 and 2 hit photos rated 1 and 2 in the fixture, so setting 3 is a real
// change.
Value rating(int serial, std::int64_t revision) {
  return {{"request",
           {{"commandId", "cmd-" + std::to_string(serial)},
            {"projectId", "p"},
            {"expectedProjectRevision", revision},
            {"causationId", nullptr},
            {"idempotencyKey", "key-" + std::to_string(serial)},
            {"command", {{"type", "SetPhotoRating"}, {"photoIds", {photo_id(serial)}}, {"rating", 3}}}}},
          {"compact", true}};
}

void BM_EvaluateDraft500(benchmark::State& state) {
  // The random name gives each run its own directory, so rows from an earlier run cannot be picked
  // up by the queries.
  const fs::path home = fs::temp_directory_path() / ("halvesta-bench-evaluate-" + base::uuid_v4());
  const fs::path root = bench::data_root_in(home);
  write_fixture(root);
  const fs::path database = root / store::kDatabaseFileName;
  const fs::path script = home / "script.json";
  Value items = Value::array();
  // Every photo is in the draft once, at its own position. Multiples of four are rejected, which
  // gives 125 rejects and 375 keeps.
  for (int i = 0; i < kPhotos; ++i)
    items.push_back({{"photo_id", photo_id(i)}, {"proposed_action", i % 4 ? "keep" : "reject"}, {"position", i}, {"rationale", "候选"}});
  const Value create = {{"callId", "create"},
                        {"name", "create_selection_draft"},
                        {"args", {{"project_id", "p"}, {"title", "五百张"}, {"base_project_revision", 1}, {"summary", "全部"}, {"items", items}}}};
  const Value ask = {{"callId", "ask"},
                     {"name", "request_feedback"},
                     {"args", {{"project_id", "p"}, {"question", "继续吗？"}, {"options", Value::array()}}}};
  // The first round creates the draft and then asks a question, so the task stops with the draft
  // written. The evaluations cannot be scripted yet because they need the draft's id.
  write_script(script, Value::array({tool_round({create, ask})}));
  // The variables must be set before the client is constructed, so that the program it starts
  // inherits them.
  setenv("CORVALEN_AI_ENGINE", "local", 1);
  setenv("CORVALEN_AI_SCRIPT", script.c_str(), 1);
  // Declared outside the loop because the counters are filled in after it.
  double first = 0, second = 0, third = 0, edit_first = 0, edit_second = 0, recheck_ms = 0;
  for (auto _ : state) {
    bench::HarnessClient h(home);
    const Value started = h.call("agent_request", json::parse(R"({"request":{"requestId":"r1","projectId":"p","command":{"type":"StartTask","goal":"挑选","selectedPhotoIds":[],"targetCount":10,"consentId":null,"budget":)" +
                                                                 std::string(kBudget) + "}}}"))
                              .value();
    const std::string task = started["data"]["taskId"];
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    // The question is the last call of the first round, so this state means the draft's row can be
    // read.
    while (scalar(database, "SELECT state FROM agent_tasks") != "needs_input") {
      if (std::chrono::steady_clock::now() > until)
        throw std::runtime_error("the draft was not written: " + scalar(database, "SELECT state||' '||reason FROM agent_tasks"));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string draft = scalar(database, "SELECT id FROM drafts");
    // The call id given here is the key by which the receipt is looked up later.
    auto evaluate = [&](const char* id) {
      return Value{{"callId", id}, {"name", "evaluate_draft"}, {"args", {{"project_id", "p"}, {"draft_id", draft}}}};
    };
    // The script is replaced while the task waits for its answer. The round already played stays
    // in first place, so the evaluations are rounds two to four. The second and third ask for a
    // 500 ms delay, which spaces the evaluations apart.
    write_script(script, Value::array({tool_round({create, ask}), tool_round(Value::array({evaluate("e1")})), tool_round(Value::array({evaluate("e2")}), 500),
                          tool_round(Value::array({evaluate("e3")}), 500),
                                       {{"outcome", {{"kind", "no_action"}, {"reason", "完"}}}}}));
    h.call("agent_request", json::parse(R"({"request":{"requestId":"r2","projectId":"p","command":{"type":"SubmitFeedback","taskId":")" +
                                        task + R"(","answer":"继续"}}})"));
    // Two steps are the draft round and the round asking for e1, so the first evaluation is only
    // now starting. Three steps below mean the same for e2.
    wait_for_model_steps(database, 2);
    edit_first = h.call("execute_gui_command", rating(1, 1)).wall_ms;
    wait_for_model_steps(database, 3);
    // The second edit expects revision 2, one above the revision named by the first edit.
    edit_second = h.call("execute_gui_command", rating(2, 2)).wall_ms;
    while (scalar(database, "SELECT state FROM agent_tasks") != "completed") {
      // The limit is counted from the start of the task, so it comes to four minutes in all.
      if (std::chrono::steady_clock::now() > until + std::chrono::minutes(2)) throw std::runtime_error("the task did not end");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Reads time and success as one text such as "812|1", since SQLite extracts a JSON true as 1.
    // A missing receipt or a missing duration makes the whole text empty, and a failed call ends
    // in "|0"; both throw instead of giving a number.
    auto duration = [&](const char* id) {
      const std::string r = scalar(database, std::string("SELECT json_extract(result_json,'$.durationMs')||'|'||"
                                                         "json_extract(result_json,'$.ok') FROM tool_calls WHERE call_id='") + id + "'");
      if (r.size() < 2 || r.substr(r.size() - 2) != "|1") throw std::runtime_error(std::string("evaluation failed: ") + id);
      return std::stod(r.substr(0, r.find('|')));
    };
    // The same evaluation as the page asks for it: the draft's evidence re-checked.
    const bench::TimedReply recheck = h.call("recheck_draft_evidence", Value{{"projectId", "p"}, {"draftId", draft}});
    if (!recheck.ok()) throw std::runtime_error("the re-check failed");
    recheck_ms = recheck.wall_ms;
    first = duration("e1");
    second = duration("e2");
    third = duration("e3");
    // The reported time is the second evaluation, the one with unchanged previews. The library
    // expects seconds, so 40 ms is passed as 0.04.
    state.SetIterationTime(second / 1000.0);
  }
  state.counters["first_ms"] = first;
  state.counters["checked_ms"] = second;
  state.counters["checked_again_ms"] = third;
  state.counters["recheck_command_ms"] = recheck_ms;
  state.counters["edit_wait_first_ms"] = edit_first;
  state.counters["edit_wait_checked_ms"] = edit_second;
  std::error_code ec;
  // The client is gone by now, as it lives inside the loop body. The error_code form keeps a
  // failed removal from throwing.
  fs::remove_all(home, ec);
}

}  // namespace

// One iteration only: the fixture is written once outside the loop, and a second task or draft
// would make the single-row queries ambiguous.
BENCHMARK(BM_EvaluateDraft500)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();

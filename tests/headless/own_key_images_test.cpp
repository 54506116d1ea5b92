// The photographer's own key with a vision-capable capability profile, through halvesta-headless
// against a loopback Responses service: the AI settings name the observation model and its
// consent recipient, a task-mode consent is linked by the task it is given to, consents that no
// longer admit a task are refused, and a task inspects photos under its consent, the previews sent
// once as image inputs. No keyring: nobody is signed in.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include "harness_process.h"
#include "import/seed_demo.h"
#include "platform/paths.h"
#include "policy/capabilities.h"
#include "store/db.h"
#include "store/json_text.h"
#include "support/loopback.h"
#include "support/project_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace own_key_images_test {

using namespace halvesta;
using namespace halvesta::testing;
using json::Value;

namespace {

constexpr const char* kOwnKeyImagesModel = "gpt-own-vision";
const std::string kOwnKeyImagesDemo(import::kDemoProjectId);
const std::string kRefused = "PERMISSION_DENIED 图像授权不存在或已撤回，请重新授权";

// A Responses answer carrying these output items.
std::string answer(Value output, int input_tokens = 40) {
  return json::canonical(Value{{"status", "completed"},
                               {"model", kOwnKeyImagesModel},
                               {"output", std::move(output)},
                               {"usage", {{"input_tokens", input_tokens}, {"output_tokens", 20}, {"total_tokens", input_tokens + 20}}}});
}
Value text_output(const std::string& text) {
  return Value::array({{{"type", "message"}, {"content", Value::array({{{"type", "output_text"}, {"text", text}}})}}});
}

// The vendor: task rounds are answered from a script, in order (then a closing text); image
// observations observe every photo_id named in the request. Every request body is kept.
class ImageVendor {
 public:
  explicit ImageVendor(std::vector<Value> rounds = {}) : rounds_(std::move(rounds)) {
    loopback.server.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> g(lock_);
      const Value body = json::parse(req.body);
      bodies_.push_back(body);
      if (body.contains("text") && body["text"]["format"].value("name", "") == "photo_observations") {
        Value list = Value::array();
        for (const Value& item : body["input"][0]["content"]) {
          const std::string t = item.value("text", "");
          if (t.rfind("photo_id: ", 0) == 0)
            list.push_back({{"photo_id", t.substr(10)}, {"visible_facts", {"逆光人像"}}, {"interpretation", "可能作开场"},
                            {"uncertainty", "无"}});
        }
        res.set_content(answer(text_output(json::canonical(Value{{"observations", list}}))), "application/json");
        return;
      }
      const Value output = next_ < rounds_.size() ? rounds_[next_++] : text_output("看完了");
      res.set_content(answer(output), "application/json");
    });
  }
  std::vector<Value> bodies() {
    std::lock_guard<std::mutex> g(lock_);
    return bodies_;
  }
  Loopback loopback;

 private:
  std::vector<Value> rounds_;
  std::size_t next_ = 0;
  std::mutex lock_;
  std::vector<Value> bodies_;
};

class HeadlessOwnKeyImages : public ::testing::Test {
 protected:
  // The engine's settings for the vendor; the profile grants what image observation needs.
  ScopedEnv settings(const std::string& root) {
    const auto path = home.path() / "profile.json";
    std::ofstream(path) << R"({"version":1,"endpointSha256":")" << agent::policy::endpoint_sha256(root) << R"(","modelId":")"
                        << kOwnKeyImagesModel << R"(","capabilities":["vision","tool_calling","structured_output","instruction_following"]})";
    return ScopedEnv{{"CORVALEN_AI_BASE_URL", root}, {"CORVALEN_AI_MODEL", kOwnKeyImagesModel}, {"CORVALEN_AI_CAPABILITY_PROFILE", path.string()}};
  }
  Value call(HarnessProcess& h, const std::string& cmd, const Value& args) {
    h.send(json::write(json::Ordered{{"id", ++id_}, {"cmd", cmd}, {"args", json::Ordered(args)}}));
    return h.reply_to(id_);
  }
  Value config(HarnessProcess& h, const std::string& project = kOwnKeyImagesDemo) {
    return call(h, "get_ai_config", {{"projectId", project}})["resolve"];
  }
  // A grant (or deny) through "set_privacy_consent"; its view.
  Value consent(HarnessProcess& h, const std::string& request_id, const std::string& mode, const std::string& provider,
                int quota, const std::string& project = kOwnKeyImagesDemo) {
    const Value r = call(h, "set_privacy_consent",
                         {{"request", {{"requestId", request_id}, {"projectId", project}, {"mode", mode},
                                       {"provider", provider}, {"quota", quota}}}});
    EXPECT_TRUE(r.contains("resolve")) << r;
    return r.value("resolve", Value());
  }
  // "StartTask" under a consent; "ok" or the refusal's code and message.
  std::string start(HarnessProcess& h, const std::string& request_id, Value consent_id, int images = 0) {
    const Value command = {{"type", "StartTask"}, {"goal", "看看这两张"}, {"selectedPhotoIds", Value::array()},
                           {"targetCount", 2}, {"consentId", std::move(consent_id)},
                           {"budget", {{"maxModelTurns", 8}, {"maxToolCalls", 40}, {"maxDurationSeconds", 600},
                                       {"maxCloudImages", images}, {"maxCostMinorUsd", 100}, {"maxContextTokens", 32000},
                                       {"maxTotalTokens", 200000}, {"maxOutputTokens", 4000}}}};
    const Value r = call(h, "agent_request", {{"request", {{"requestId", request_id}, {"projectId", kOwnKeyImagesDemo}, {"command", command}}}});
    const Value& envelope = r["resolve"];
    if (envelope["ok"] == true) return "ok";
    return envelope["error"]["code"].get<std::string>() + " " + envelope["error"]["message"].get<std::string>();
  }
  static void finish(HarnessProcess& h) {
    h.close_input();
    h.rest();
    ASSERT_EQ(h.wait_exit(), 0) << h.error_output();
  }
  std::filesystem::path database() const {
    return database_in(home.path() / std::string(platform::kApplicationIdentifier) / "Corvalen");
  }
  std::string scalar(const std::string& sql) {
    store::Store s = store::Store::open_pool(database());
    store::Lease db = s.lease();
    auto st = db.prepare("SELECT CAST((" + sql + ") AS TEXT)");
    st.require_row();
    return st.is_null_at(0) ? "null" : st.text_at(0);
  }
  std::vector<std::string> demo_photos(std::size_t n) {
    const Value ids = json::parse(scalar("SELECT json_group_array(id) FROM (SELECT id FROM photos WHERE project_id='" + kOwnKeyImagesDemo +
                                         "' ORDER BY import_index LIMIT " + std::to_string(n) + ")"));
    return ids.get<std::vector<std::string>>();
  }

  ScopedEnv env_{{"CORVALEN_AI_ENGINE", "local"},
                 {"CORVALEN_AI_SCRIPT", std::nullopt},
                 {"CORVALEN_ANTHROPIC_API_KEY", std::nullopt},
                 {"CORVALEN_GEMINI_API_KEY", std::nullopt},
                 {"CORVALEN_OPENAI_API_KEY", "sk-own-vision"},
                 {"CORVALEN_CLOUD_ORIGIN", std::nullopt},
                 {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/halvesta-no-bus"}};
  TempDir home{"halvesta-own-key-images"};
  std::int64_t id_ = 0;
};

TEST_F(HeadlessOwnKeyImages, TheSettingsNameTheObserverAndATaskConsentIsLinkedOnce) {
  ImageVendor vendor;
  const std::string root = vendor.loopback.url("/v1");
  ScopedEnv env = settings(root);
  // The recipient id of the own endpoint and model: no account part.
  const std::string recipient =
      "openai@" + store::fingerprint({{"adapter", "openai"}, {"endpoint", agent::policy::endpoint_sha256(root)},
                                      {"model", kOwnKeyImagesModel}, {"version", 1}});
  std::int64_t task_consent = 0;
  {
    HarnessProcess h(home.path());
    const Value c = config(h);
    EXPECT_EQ(c["consentProvider"], recipient) << c;
    EXPECT_EQ(c["observation"]["modelId"], kOwnKeyImagesModel);
    EXPECT_EQ(c["observation"]["capabilitySource"], "operator_declaration");
    EXPECT_TRUE(c["observation"]["configurationError"].is_null());
    EXPECT_EQ(c["keySource"], "env");
    EXPECT_FALSE(c.contains("hostedAccount") || c.contains("hostedError"));
    EXPECT_TRUE(c["consent"].is_null());

    const Value granted = consent(h, "grant-task", "task", recipient, 2);
    task_consent = granted["id"].get<std::int64_t>();
    EXPECT_EQ(config(h)["consent"]["id"], task_consent);
    EXPECT_EQ(start(h, "task-1", task_consent), "ok");
    // Linked to the task: the settings no longer show it.
    EXPECT_TRUE(config(h)["consent"].is_null());
    finish(h);
  }
  const std::string task = scalar("SELECT id FROM agent_tasks");
  EXPECT_EQ(scalar("SELECT task_id FROM privacy_consents WHERE id=" + std::to_string(task_consent)), task);
  EXPECT_EQ(scalar("SELECT consent_id FROM agent_tasks"), std::to_string(task_consent));
  EXPECT_EQ(scalar("SELECT summary FROM agent_steps WHERE task_id='" + task + "' AND kind='state' ORDER BY id LIMIT 1"),
            "已排队 · 提供方 openai；图像仅在明确授权后上传");
  EXPECT_EQ(scalar("SELECT state FROM agent_tasks"), "completed");
  {
    store::Store s = store::Store::open_pool(database());
    store::Lease db = s.lease();
    ProjectRow other;
    other.id = "proj-other";
    insert_project(db, other);
  }

  // Consents that no longer admit a task, each refused before anything is written.
  HarnessProcess h(home.path());
  const std::int64_t revoked = consent(h, "grant-project", "project", recipient, 5)["id"].get<std::int64_t>();
  consent(h, "deny", "deny", "openai", 0);
  const std::int64_t elsewhere = consent(h, "grant-other", "project", recipient, 5, "proj-other")["id"].get<std::int64_t>();
  const struct {
    const char* what;
    std::int64_t id;
  } cases[] = {{"linked to a task already", task_consent}, {"revoked by a deny", revoked}, {"of another project", elsewhere},
               {"never granted", elsewhere + 100}};
  int n = 0;
  for (const auto& c : cases) EXPECT_EQ(start(h, "refused-" + std::to_string(++n), c.id), kRefused) << c.what;
  finish(h);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_tasks"), "1");
}

// The model asks to inspect two photos: under the task's consent their previews go to the own
// endpoint once, as image inputs with data URLs, the quota and the images are counted, the
// reservation is settled, and the task goes on to its closing answer.
TEST_F(HeadlessOwnKeyImages, AnInspectionUnderATaskConsentSendsThePreviewsOnce) {
  std::vector<std::string> photos;
  {
    // The demo's photo ids, read from a first start.
    HarnessProcess h(home.path());
    finish(h);
    photos = demo_photos(2);
  }
  ASSERT_EQ(photos.size(), 2u);
  const Value inspect = Value::array({{{"type", "function_call"}, {"call_id", "call-look"}, {"name", "inspect_photos"},
                                       {"arguments", json::canonical(Value{{"photo_ids", photos}, {"project_id", kOwnKeyImagesDemo}})}}});
  ImageVendor vendor(std::vector<Value>{inspect});
  ScopedEnv env = settings(vendor.loopback.url("/v1"));
  std::int64_t consent_id = 0;
  {
    HarnessProcess h(home.path());
    consent_id = consent(h, "grant", "task", config(h)["consentProvider"].get<std::string>(), 3)["id"].get<std::int64_t>();
    EXPECT_EQ(start(h, "look", consent_id, 3), "ok");
    finish(h);
  }
  std::vector<Value> observed;
  for (const Value& b : vendor.bodies())
    if (b.contains("text") && b["text"]["format"].value("name", "") == "photo_observations") observed.push_back(b);
  ASSERT_EQ(observed.size(), 1u) << vendor.bodies().size();
  std::vector<std::string> images;
  for (const Value& item : observed[0]["input"][0]["content"])
    if (item["type"] == "input_image") images.push_back(item["image_url"].get<std::string>().substr(0, 23));
  EXPECT_EQ(images, (std::vector<std::string>{"data:image/jpeg;base64,", "data:image/jpeg;base64,"}));

  const std::string task = scalar("SELECT id FROM agent_tasks");
  EXPECT_EQ(scalar("SELECT state FROM agent_tasks"), "completed") << scalar("SELECT reason FROM agent_tasks");
  EXPECT_EQ(scalar("SELECT used FROM privacy_consents WHERE id=" + std::to_string(consent_id)), "2");
  EXPECT_EQ(scalar("SELECT json_extract(usage_json,'$.cloudImages') FROM agent_tasks"), "2");
  EXPECT_EQ(scalar("SELECT group_concat(kind) FROM (SELECT kind FROM agent_steps WHERE task_id='" + task +
                   "' AND kind LIKE 'vision%' ORDER BY id)"),
            "vision_reserved,vision_settled");
  // A request sent straight to the endpoint has no hosted job to look up later.
  EXPECT_EQ(scalar("SELECT json_type(body_json,'$.hostedRequest') FROM agent_steps WHERE kind='vision_reserved'"), "null");
  EXPECT_EQ(scalar("SELECT json_extract(body_json,'$.status') FROM agent_steps WHERE kind='vision_settled'"), "completed");
  EXPECT_EQ(scalar("SELECT json_extract(result_json,'$.result.mode') FROM tool_calls WHERE call_id='call-look'"),
            "vision_observed");
}

// Without a consent nothing is sent: the same inspection answers from the photos' metadata and the
// task still reaches its closing answer.
TEST_F(HeadlessOwnKeyImages, WithoutAConsentTheInspectionAnswersFromMetadata) {
  std::vector<std::string> photos;
  {
    HarnessProcess h(home.path());
    finish(h);
    photos = demo_photos(2);
  }
  const Value inspect = Value::array({{{"type", "function_call"}, {"call_id", "call-look"}, {"name", "inspect_photos"},
                                       {"arguments", json::canonical(Value{{"photo_ids", photos}, {"project_id", kOwnKeyImagesDemo}})}}});
  ImageVendor vendor(std::vector<Value>{inspect});
  ScopedEnv env = settings(vendor.loopback.url("/v1"));
  {
    HarnessProcess h(home.path());
    EXPECT_EQ(start(h, "look", nullptr, 3), "ok");
    finish(h);
  }
  EXPECT_EQ(vendor.bodies().size(), 2u);  // two task rounds, no image request
  EXPECT_EQ(scalar("SELECT state FROM agent_tasks"), "completed") << scalar("SELECT reason FROM agent_tasks");
  EXPECT_EQ(scalar("SELECT json_extract(result_json,'$.result.mode') FROM tool_calls WHERE call_id='call-look'"),
            "mock_metadata_only");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_steps WHERE kind LIKE 'vision%'"), "0");
}

}  // namespace

}  // namespace own_key_images_test

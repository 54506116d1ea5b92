// The model identity a task is bound to: `ensure`, the consent recipient id and the observation
// model helpers.
#include <gtest/gtest.h>

#include "agent/agent_fixture.h"
#include "agent/store.h"
#include "policy/binding/model_binding.h"
#include "store/json_text.h"
#include "support/errors.h"

namespace halvesta::agent::model_binding {
namespace {

using testing::error_of;

// A changed identity and a task bound too late must both be refused with exactly this text, so the
// two tests share it.
constexpr const char* kRefusal =
    "模型、服务端点或能力配置已变化，或旧任务缺少可信身份绑定；请重新委托，不能自动更换服务方续跑";

// Baseline that the tests copy and change one field at a time. The digests are 64 repeated hex
// digits, the length of a SHA-256 in hex, and accountId and observation stay unset.
ModelIdentity identity() {
  ModelIdentity id;
  id.providerId = "openai";
  id.modelId = "gpt-4o-mini";
  id.endpointSha256 = std::string(64, 'e');
  id.capabilityProfileSha256 = std::string(64, 'c');
  return id;
}

class ModelBindingTest : public testing::AgentStoreTest {
 protected:
  // The provider must equal the one in identity(), or ensure would refuse t1 for that reason
  // alone. The update has no WHERE clause but reaches only rows that exist now, so a task added
  // later needs its own.
  ModelBindingTest() {
    db_.add_task("proj-1", "t1", "running", 4);
    db_.exec("UPDATE agent_tasks SET provider_id='openai'");
  }
  // Runs ensure on a newly loaded t1 inside one transaction. The change touches only the loaded
  // copy and this helper does not save it, so the next call starts from the stored row again. True
  // means that a binding was written, false that a matching one was already there.
  bool ensure_now(const std::function<void(Task&)>& change, const ModelIdentity& id) {
    return in_tx([&](store::Lease& db) {
      Task task = agent::load(db, "t1");
      change(task);
      return ensure(db, task, id);
    });
  }
};

TEST_F(ModelBindingTest, EnsureWritesOneBindingAndThenChecksIt) {
  EXPECT_TRUE(ensure_now([](Task&) {}, identity()));
  EXPECT_FALSE(ensure_now([](Task&) {}, identity()));
  // group_concat would join a second row with a comma, so this equality also proves that only one
  // binding was written. The stored body has its keys in alphabetical order and leaves out the
  // unset account and observation.
  EXPECT_EQ(db_.scalar("SELECT group_concat(body_json || '|' || summary) FROM agent_steps WHERE kind='model_binding'"),
            R"({"capabilityProfileSha256":")" + std::string(64, 'c') + R"(","endpointSha256":")" + std::string(64, 'e') +
                R"(","modelId":"gpt-4o-mini","providerId":"openai"}|已绑定实际模型与端点身份；质量尚未评测)");
  ModelIdentity other = identity();
  other.capabilityProfileSha256.reset();  // another profile: refused, yet the same recipient
  const AppError e = error_of([&] { ensure_now([](Task&) {}, other); });
  EXPECT_EQ(e.code(), "RECOVERY_ERROR");
  EXPECT_EQ(e.message(), kRefusal);
  EXPECT_EQ(consent_provider(other), consent_provider(identity()));
}

// Each case gives an unbound task one sign of earlier use, or a different provider. ensure must
// then refuse instead of recording an identity after the fact.
TEST_F(ModelBindingTest, ATaskThatAlreadyReachedAModelIsNotBoundLate) {
  struct Case {
    const char* what;
    std::function<void(Task&)> change;
    // Null means that no step is written.
    const char* step;  // a step written first
  };
  // The first three cases alter the loaded task and the last two leave a row in agent_steps, so
  // ensure has to consult both places.
  const Case cases[] = {
      {"another provider", [](Task& t) { t.providerId = "mock"; }, nullptr},
      {"a model turn used", [](Task& t) { t.usage.modelTurns = 1; }, nullptr},
      {"a pending outcome", [](Task& t) { t.pending = NoActionOutcome{"r"}; }, nullptr},
      {"a tool step", [](Task&) {}, "tool"},
      {"an image reservation", [](Task&) {}, "vision_reserved"},
  };
  for (const Case& c : cases) {
    // The loop variable is a reference into the array, so the subtraction gives the index: late-0
    // to late-4. A project and task of its own keeps one case's rows away from the next.
    const std::string id = std::string("late-") + std::to_string(&c - cases);
    db_.add_project(id);
    db_.add_task(id, id, "running", 1);
    // The fixture's update ran before this row existed. Without this one, every case could be
    // refused for its provider and prove nothing else.
    db_.exec("UPDATE agent_tasks SET provider_id='openai' WHERE id='" + id + "'");
    const auto attempt = [&] {
      return in_tx([&](store::Lease& db) {
        // The step is written before the load, so ensure sees a task that was read after it.
        if (c.step) agent::step(db, id, c.step, json::Value::object(), "s");
        Task task = agent::load(db, id);
        c.change(task);
        return ensure(db, task, identity());
      });
    };
    const AppError e = error_of([&] { attempt(); });
    EXPECT_EQ(e.message(), kRefusal) << c.what;
    // The refusal must also leave no binding row behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM agent_steps WHERE task_id='" + id + "' AND kind='model_binding'"), 0) << c.what;
  }
  // A task bound before it used a model keeps being accepted afterwards.
  EXPECT_TRUE(ensure_now([](Task&) {}, identity()));
  // The same kind of usage was refused above for an unbound task. Here the binding already exists,
  // so only the identity has to match.
  EXPECT_FALSE(ensure_now([](Task& t) { t.usage.modelTurns = 3; }, identity()));
}

TEST_F(ModelBindingTest, AStoredBindingWithAnExtraKeyNoLongerLoads) {
  in_tx([&](store::Lease& db) {
    // Starts from the valid text of an identity, so the added key is the only thing wrong with the
    // body. Writing it through agent::step goes around ensure.
    json::Value body = json::Value(text(identity()));
    body["region"] = "x";
    agent::step(db, "t1", "model_binding", body, "s");
    return 0;
  });
  const AppError e = error_of([&] { in_tx([&](store::Lease& db) { return load(db, "t1"); }); });
  EXPECT_EQ(e.code(), "VALIDATION_ERROR");
  // rfind with position 0 is a prefix test, so the detail after the colon is left open.
  EXPECT_EQ(e.message().rfind("数据契约不合法：", 0), 0u);
}

TEST(ConsentRecipient, IdsFollowAccountProviderEndpointAndImageModel) {
  ModelIdentity id = identity();
  id.capabilityProfileSha256.reset();
  const std::string plain = consent_provider(id);
  // The part after the @ is the fingerprint of this small JSON object. Neither the capability
  // profile nor a missing account appears in it, which is why a new profile keeps the same
  // recipient.
  EXPECT_EQ(plain, "openai@" + store::fingerprint(json::parse(
                                   R"({"adapter":"openai","endpoint":")" + std::string(64, 'e') +
                                   R"(","model":"gpt-4o-mini","version":1})")));
  ModelIdentity with_account = id;
  with_account.accountId = "user-1";
  const std::string accounted = consent_provider(with_account);
  EXPECT_NE(accounted, plain);
  for (const std::string& r : {plain, accounted}) {
    // 7 characters of "openai@" plus 64 hex digits make 71.
    EXPECT_EQ(r.size(), 71u);
    EXPECT_EQ(r.rfind("openai@", 0), 0u);
    // The search starts at index 7, just after the prefix; npos means that only lowercase hex
    // digits follow.
    EXPECT_EQ(r.find_first_not_of("0123456789abcdef", 7), std::string::npos);
  }
  ModelIdentity other_provider = id;
  other_provider.providerId = "anthropic";
  // The prefix stays "openai@" for another provider too. The provider changes only the hashed
  // part, so the prefix cannot be used to tell providers apart.
  EXPECT_EQ(consent_provider(other_provider).rfind("openai@", 0), 0u);
  EXPECT_NE(consent_provider(other_provider), plain);
  ModelIdentity observing = id;
  observing.observation = ObservationIdentity{"vision-1", std::nullopt};
  ModelIdentity vision_model = id;
  vision_model.modelId = "vision-1";
  // An observation model takes the place of the main model in the hash, so both identities name
  // the same recipient.
  EXPECT_EQ(consent_provider(observing), consent_provider(vision_model));
}

TEST(ObservationModel, AttachAndExtract) {
  const ModelIdentity main = identity();
  ModelIdentity same = main;
  const ModelIdentity plain = with_observation(main, same);
  // An observation model identical to the main one is not recorded, and the key is then missing
  // from the text instead of being null.
  EXPECT_FALSE(plain.observation);
  EXPECT_EQ(json::write(text(plain)).find("observation"), std::string::npos);

  ModelIdentity seeing = main;
  seeing.modelId = "vision-1";
  seeing.capabilityProfileSha256.reset();
  const ModelIdentity attached = with_observation(main, seeing);
  ASSERT_TRUE(attached.observation);
  EXPECT_EQ(*attached.observation, (ObservationIdentity{"vision-1", std::nullopt}));
  // Once an observation is attached, its missing profile is written as an explicit null. The key
  // order here is not the alphabetical one of the stored step body.
  EXPECT_NE(json::write(text(attached)).find(R"("observation":{"modelId":"vision-1","capabilityProfileSha256":null})"),
            std::string::npos);
  const ModelIdentity observed = observation_identity(attached);
  EXPECT_EQ(observed.modelId, "vision-1");
  EXPECT_FALSE(observed.capabilityProfileSha256);  // the observation's, not the main identity's
  EXPECT_FALSE(observed.observation);
  // Without an observation, the main identity itself does the observing and comes back unchanged.
  EXPECT_EQ(observation_identity(main), main);

  // The unchanged `seeing` was attached above, so each refusal comes from the one field altered
  // here. Only the model and its profile may differ from the main identity.
  const auto refused = [&](const std::function<void(ModelIdentity&)>& change) {
    ModelIdentity o = seeing;
    change(o);
    const AppError e = error_of([&] { with_observation(main, o); });
    EXPECT_EQ(e.code(), "MODEL_ROLE_CONFIG_INVALID");
    EXPECT_EQ(e.message(), "图像观察与策展必须使用同一服务端点；未发送数据");
  };
  refused([](ModelIdentity& o) { o.accountId = "user-1"; });
  refused([](ModelIdentity& o) { o.providerId = "gemini"; });
  refused([](ModelIdentity& o) { o.endpointSha256 = std::string(64, 'f'); });
  refused([](ModelIdentity& o) { o.observation = ObservationIdentity{"x", std::nullopt}; });
}

}  // namespace
}  // namespace halvesta::agent::model_binding

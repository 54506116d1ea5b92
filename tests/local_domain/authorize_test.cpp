/*
 * Checks whether authorize lets a command through and, if not, which refusal code it gives. The
 * small builders produce an envelope, a principal and a project authority that agree on workspace,
 * project and revision 4, so a test bends one value and any refusal comes from that change. The
 * result helper turns the optional refusal into text for comparison. Some cases break several
 * rules at once, which pins the order of the checks: scope first, then authority, then revision.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "local_domain.h"

namespace authorize_test {

using namespace halvesta::local_domain;

namespace {

// The fixed clock handed to authorize; agent expiries are written as offsets from it, so no test
// depends on real time.
constexpr std::uint64_t kNow = 1'700'000'000'000;

// The default revision 4 equals the one in authority(), so passing 3 makes the command stale.
CommandEnvelope envelope(CommandKind kind, std::string workspace = "local-workspace", std::int64_t revision = 4) {
  CommandEnvelope e;
  e.version = "2.0";
  e.command_id = "cmd-0001";
  e.workspace_id = std::move(workspace);
  e.project_id = "proj-1";
  e.expected_revision = revision;
  e.idempotency_key = "idem-0001";
  e.kind = kind;
  return e;
}

// The shared flag is set only for Promotion::Shared; Promoting leaves it false, so that refusal
// must come from the promotion state itself.
ProjectAuthority authority(Promotion promotion = Promotion::Local) {
  return {"local-workspace", "proj-1", 4, promotion == Promotion::Shared, promotion};
}

// The three bools follow the field order of User: apply, edit, propose. Swapping two would still
// compile and silently test another grant.
CommandPrincipal member(MemberRole role, bool apply, bool edit, bool propose) {
  return {"local-workspace", "proj-1", User{role, apply, edit, propose, "m"}};
}

CommandPrincipal agent(std::uint64_t expires_at_ms) { return {"local-workspace", "proj-1", Agent{expires_at_ms, "t1"}}; }

std::string result(const CommandEnvelope& e, const CommandPrincipal& p, const ProjectAuthority& a,
                   bool cloud = false) {
  auto refusal = authorize(e, p, a, cloud, kNow);
  return refusal ? std::string(*refusal) : "allowed";
}

}  // namespace

TEST(AuthorizeTest, RolesAndGrantsByKind) {
  using K = CommandKind;
  // Owner and admin get no flags, so the role alone must open the nine kinds; the viewer below
  // gets all three and must still be refused.
  const CommandPrincipal owner = member(MemberRole::Owner, false, false, false);
  const CommandPrincipal admin = member(MemberRole::Admin, false, false, false);
  const CommandPrincipal editor_all = member(MemberRole::Editor, true, true, true);
  const CommandPrincipal editor_none = member(MemberRole::Editor, false, false, false);
  const CommandPrincipal reviewer_all = member(MemberRole::Reviewer, true, true, true);
  const CommandPrincipal reviewer_none = member(MemberRole::Reviewer, false, false, false);
  const CommandPrincipal viewer = member(MemberRole::Viewer, true, true, true);
  const CommandPrincipal live_agent = agent(kNow + 1);
  // Per kind in declaration order: whether each principal may issue it.
  struct Row {
    const char* name;
    const CommandPrincipal& who;
    // Position i belongs to kCommandKinds[i], so reordering or adding kinds means editing these
    // strings too. A tenth kind would read the terminating null and be expected as denied.
    const char* allowed;  // nine flags, one per kind: 'y' or '-'
  };
  const Row rows[] = {
      {"owner", owner, "yyyyyyyyy"},           {"admin without flags", admin, "yyyyyyyyy"},
      {"editor with flags", editor_all, "yyyyyyyyy"}, {"editor without flags", editor_none, "-------yy"},
      {"reviewer with flags", reviewer_all, "----yy-yy"}, {"reviewer without flags", reviewer_none, "-------yy"},
      {"viewer", viewer, "---------"},         {"agent", live_agent, "----y----"},
  };
  for (const Row& row : rows)
    for (std::size_t i = 0; i < kCommandKinds.size(); ++i) {
      SCOPED_TRACE(std::string(row.name) + " " + std::string(to_text(kCommandKinds[i])));
      EXPECT_EQ(result(envelope(kCommandKinds[i]), row.who, authority()),
                row.allowed[i] == 'y' ? "allowed" : "PERMISSION_DENIED");
    }

  // Each editor flag opens exactly its own kinds.
  EXPECT_EQ(result(envelope(K::PhotoSetSelection), member(MemberRole::Editor, false, true, false), authority()), "allowed");
  // Edit and propose together do not imply apply, while the next check shows that apply alone is
  // enough.
  EXPECT_EQ(result(envelope(K::ProposalApply), member(MemberRole::Editor, false, true, true), authority()),
            "PERMISSION_DENIED");
  EXPECT_EQ(result(envelope(K::ProposalApply), member(MemberRole::Editor, true, false, false), authority()), "allowed");
}

TEST(AuthorizeTest, AgentGrantEndsAtItsExpiry) {
  // The expiry is exclusive: a grant ending exactly at kNow is already over, and kNow + 1 is the
  // earliest live one.
  EXPECT_EQ(result(envelope(CommandKind::ProposalCreate), agent(kNow), authority()), "AUTH_REVOKED");
  EXPECT_EQ(result(envelope(CommandKind::ProposalCreate), agent(kNow - 1), authority()), "AUTH_REVOKED");
  // Agents may not add comments at all, yet the expired one gets AUTH_REVOKED, so expiry is judged
  // before the kind.
  EXPECT_EQ(result(envelope(CommandKind::CommentAdd), agent(kNow), authority()), "AUTH_REVOKED");
  EXPECT_EQ(result(envelope(CommandKind::ProposalCreate), agent(kNow + 1), authority()), "allowed");
  EXPECT_EQ(result(envelope(CommandKind::CommentAdd), agent(kNow + 1), authority()), "PERMISSION_DENIED");
}

TEST(AuthorizeTest, ScopeAuthorityAndRevisionInThatOrder) {
  const CommandPrincipal owner = member(MemberRole::Owner, true, true, true);
  const auto sel = CommandKind::PhotoSetSelection;
  EXPECT_EQ(result(envelope(sel, "team"), owner, authority()), "PERMISSION_DENIED");
  // Workspace, revision and promotion are all wrong here; the scope refusal must win.
  EXPECT_EQ(result(envelope(sel, "team", 3), owner, authority(Promotion::Promoting)), "PERMISSION_DENIED");
  CommandEnvelope other_project = envelope(sel);
  other_project.project_id = "proj-2";
  EXPECT_EQ(result(other_project, owner, authority()), "PERMISSION_DENIED");
  CommandPrincipal elsewhere = owner;
  elsewhere.project_id = "proj-2";
  EXPECT_EQ(result(envelope(sel), elsewhere, authority()), "PERMISSION_DENIED");

  EXPECT_EQ(result(envelope(sel), owner, authority(Promotion::Promoting)), "AUTHORITY_MISMATCH");
  EXPECT_EQ(result(envelope(sel), owner, authority(Promotion::Shared)), "AUTHORITY_MISMATCH");
  // Revision 3 is stale as well, but authority is reported before the revision conflict.
  EXPECT_EQ(result(envelope(sel, "local-workspace", 3), owner, authority(Promotion::Promoting)), "AUTHORITY_MISMATCH");
  // The flag and the promotion state are set apart here: shared alone is enough to refuse a local
  // command.
  ProjectAuthority shared_flag_only = authority();
  shared_flag_only.shared = true;
  EXPECT_EQ(result(envelope(sel), owner, shared_flag_only), "AUTHORITY_MISMATCH");

  EXPECT_EQ(result(envelope(sel, "local-workspace", 3), owner, authority()), "REVISION_CONFLICT");
  EXPECT_EQ(result(envelope(sel), owner, authority()), "allowed");

  // On behalf of the cloud holder only a shared project is accepted.
  EXPECT_EQ(result(envelope(sel), owner, authority(Promotion::Shared), true), "allowed");
  EXPECT_EQ(result(envelope(sel), owner, authority(), true), "AUTHORITY_MISMATCH");
}

TEST(AuthorizeTest, ActorLabels) {
  EXPECT_EQ(actor_label({"local-workspace", "p", User{MemberRole::Owner, true, true, true, "local-owner"}}),
            "user:local-owner");
  // An expiry of 1 is long past, but the label is built without a clock and ignores it.
  EXPECT_EQ(actor_label(agent(1)), "agent:t1");
}

}  // namespace authorize_test

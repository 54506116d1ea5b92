#pragma once
// The formal history as the creative reader shows it: where each command came from and which
// project revisions it joined (never its content), and the saved sequence versions as far as the
// task's photo scope reaches, each with the digest of its content.
#include "creative_context/creative_reader.h"

namespace halvesta::agent::context {

json::Value history(store::Lease& db, const Task& task, const SectionArgs& args);
json::Value versions(store::Lease& db, const Task& task, const SectionArgs& args);
// The newest version, or the one the object id names, with one page of its in-scope decisions.
json::Value version(store::Lease& db, const Task& task, const SectionArgs& args);

}  // namespace halvesta::agent::context

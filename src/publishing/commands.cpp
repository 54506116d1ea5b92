/*
 * Connects the interface's publication commands to the functions that do the work. The writing
 * commands obtain a PublicationCommandRequest, run it through execute_publication under a scope
 * for the request's project, and return the receipt or the single result taken from it. The others
 * pass their ids on to a query, export or preflight function and convert what comes back to JSON.
 */
#include "publishing/commands.h"

#include "store/json_text.h"
#include "publishing/publication_commands.h"
#include "publishing/publication_export.h"
#include "publishing/publication_preflight.h"
#include "publishing/publication_versions.h"

namespace halvesta::publishing {
namespace {

// Starting from array() makes an empty list come out as [] and not null. The to_json overload
// follows from the record type.
template <typename Record>
json::Ordered list_json(const std::vector<Record>& records) {
  json::Ordered out = json::Ordered::array();
  for (const Record& r : records) out.push_back(to_json(r));
  return out;
}

}  // namespace

json::Ordered pub_execute(const store::Store& store, const json::Value& request) {
  const PublicationCommandRequest r = read_request(request);
  return to_json(execute_publication(store, r, CommandScope{r.project_id, 1}));
}

// The base revision is 0 because the publication does not exist yet; store::id() supplies its id.
Publication pub_create(const store::Store& store, std::string_view project_id, const json::Value& cmd) {
  PublicationCommandRequest r =
      PublicationCommandRequest::make(std::string(project_id), store::id(), 0, read_create(cmd));
  const PublicationReceipt receipt = execute_publication(store, r, CommandScope{r.project_id, 1});
  try {
    // Throwing JsonError here sends a missing result down the same path as an unreadable one, and
    // both end as the contract error. execute_publication runs outside the try, so its own errors
    // pass through unchanged.
    if (receipt.results.empty()) throw json::JsonError("missing the created publication");
    return read_publication(receipt.results.front());
  } catch (const json::JsonError& e) {
    throw contract_error(e);
  }
}

std::int64_t pub_generate(const store::Store& store, std::string_view project_id, const json::Value& cmd) {
  const GenerateFromSequenceCommand g = read_generate_command(cmd);
  std::int64_t revision = 0;
  {
    // The inner block destroys the statement and then the lease before execute_publication is
    // given the store.
    store::Lease db = store.lease();
    // The join and the project test make a publication of another project, or of an archived one,
    // look the same as one that does not exist.
    store::Statement st = db.prepare(
        "SELECT b.revision FROM publications b JOIN projects p ON p.id=b.project_id WHERE b.id=? AND b.project_id=? "
        "AND p.deleted_at IS NULL");
    st.bind(1, g.publication_id).bind(2, project_id);
    if (!st.step()) throw AppError("NOT_FOUND", "出版物不存在或项目已归档");
    revision = st.int64_at(0);
  }
  // The revision just read becomes the request's base revision. Without a photos_per_page value,
  // one photo goes on each page.
  PublicationCommandRequest r = PublicationCommandRequest::make(std::string(project_id), g.publication_id, revision,
                                                                GeneratePublication{g.photos_per_page.value_or(1)});
  const PublicationReceipt receipt = execute_publication(store, r, CommandScope{r.project_id, 1});
  // is_number_integer is also true for unsigned values, so the upper limit needs its own test:
  // 9223372036854775808 would otherwise turn negative in the conversion to int64.
  if (receipt.results.empty() || !receipt.results.front().is_number_integer() ||
      (receipt.results.front().is_number_unsigned() &&
       receipt.results.front().get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
    throw AppError("INTERNAL", "页面生成结果不完整");
  return receipt.results.front().get<std::int64_t>();
}

json::Ordered pub_list(const store::Store& store, std::string_view project_id) {
  return list_json(publication_list(store, project_id));
}

json::Ordered pub_pages(const store::Store& store, std::string_view project_id, std::string_view publication_id) {
  return list_json(publication_pages(store, project_id, publication_id));
}

json::Ordered pub_layout(const store::Store& store, std::string_view project_id, std::string_view publication_id) {
  return to_json(publication_document(store, project_id, publication_id));
}

json::Ordered pub_versions(const store::Store& store, std::string_view project_id, std::string_view publication_id,
                           std::optional<std::int64_t> before) {
  return list_json(publication_versions(store, project_id, publication_id, before));
}

json::Ordered pub_version(const store::Store& store, std::string_view project_id, std::string_view publication_id,
                          std::string_view version_id) {
  return to_json(publication_version(store, project_id, publication_id, version_id));
}

json::Ordered pub_export(const store::Store& store, platform::Dialogs& dialogs, std::string_view project_id,
                         std::string_view publication_id) {
  const auto receipt = export_worklist(store, dialogs, project_id, publication_id);
  // The explicit json::Ordered gives both arms of the conditional one type and yields JSON null.
  return receipt ? images::exports::to_json(*receipt) : json::Ordered(nullptr);
}

json::Ordered pub_preflight(const store::Store& store, std::string_view project_id, std::string_view publication_id,
                            std::optional<std::int64_t> min_ppi) {
  return to_json(preflight(store, project_id, publication_id, min_ppi));
}

}  // namespace halvesta::publishing

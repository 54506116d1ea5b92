#include "policy/ai_settings.h"

#include "agent/record_reader.h"
#include "base/record.h"

// Each record's fields, once: the text forms and the request's reader follow.
#include "policy/ai_settings.declarations.h"

namespace halvesta::agent {

json::Ordered text(const ObservationModelConfig& r) { return record::ordered(r); }
json::Ordered text(const AiConfig& r) { return record::ordered(r); }
json::Ordered text(const ConsentView& r) { return record::ordered(r); }

ConsentRequest read_consent_request(const json::Ordered& v) { return reader::read_record<ConsentRequest>(v); }

}  // namespace halvesta::agent

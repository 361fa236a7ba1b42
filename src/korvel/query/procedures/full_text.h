// BM25 full-text search over one label: through a full-text index with the
// same target when one can answer, else by scoring the label's nodes with
// the same tokens, statistics and constants (bm25_scan).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvel/core/result.h"
#include "korvel/query/exec/exec_context.h"
#include "korvel/query/query_error.h"
#include "korvel/storage/manifest/index_records.h"
#include "korvel/storage/sst/text/bm25.h"

namespace korvel::walker {

// A query without terms, phrases or prefixes, which matches nothing.
bool query_is_empty(const TextQuery& query);

// The String values of the text properties in list order joined by one
// space; none when there is no String among them.
std::optional<std::string> document_text(const PropertyMap& properties,
                                         const std::vector<std::string>& text_properties);

// Score descending (IEEE total order), then node id ascending.
void sort_scored_ids(std::vector<TextHit>& hits);

struct Bm25ScanRequest {
  std::optional<uint64_t> k;
  std::string label;
  std::vector<std::string> text_properties;  // sorted, distinct
  TextQuery query;  // ranked as a full-text index ranks it
  const cypher::Expr* filter = nullptr;      // over `node`
  std::vector<std::string> filter_keys;
};

// Reads the label once; while scoring keeps at most max(k + 1, 2k) hits.
Result<std::vector<TextHit>, QueryError> bm25_scan(const ExecContext& ctx,
                                                   const Bm25ScanRequest& request);

// Text properties are sorted and de-duplicated here.
Result<std::vector<TextHit>, QueryError> full_text_search(const ExecContext& ctx,
                                                          const std::string& label,
                                                          std::vector<std::string> text_properties,
                                                          const std::string& query,
                                                          std::optional<uint64_t> k);

// The first full-text index of the catalog with exactly this target.
const TextIndexDescriptor* find_text_index(const Snapshot& snapshot, const std::string& label,
                                           const std::vector<std::string>& sorted_properties);

// Saturating arithmetic of counts that come from users.
uint64_t saturating_mul(uint64_t a, uint64_t b);
uint64_t saturating_add(uint64_t a, uint64_t b);

}  // namespace korvel::walker

// Vector-search rewrite: a top-k by vector similarity over a labelled scan
// becomes a VectorSearch answered from the label's vector index.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "korvel/query/optimize/pass.h"
#include "korvel/storage/manifest/index_records.h"

namespace korvel::optimize {

// The plan is taken by value and handed back, so a caller moves its plan in and must go on with
// the returned one.
LogicalPlan rewrite_vector_search(LogicalPlan plan, const PlannerStatistics& statistics);

// find_vector_index asks for a label, a property and a metric: this record carries the last two,
// and VectorSearchSource carries the label.
struct SimilarityMatch {
  std::string property;
  std::string variable;
  uint8_t metric = 0;
  Expr query;
};

struct VectorSearchSource {
  std::optional<Expr> filter;
  std::string label;
  std::string variable;
};

LogicalPlan rewrite_vector_search_node(LogicalPlan node,
                                       const std::vector<VectorIndexDescriptor>& indexes);
// The TopN comes in by const reference, so the node is still intact for the caller when the result
// is nullopt.
std::optional<plan::VectorSearch> vector_search_from_top_n(
    const plan::TopN& top, const std::vector<VectorIndexDescriptor>& indexes);
std::optional<SimilarityMatch> detect_vector_similarity(const Expr& expr);
std::optional<std::string> find_score_alias(const std::vector<plan::ProjectionItem>& items,
                                            const SimilarityMatch& match);
std::optional<VectorSearchSource> vector_search_source(const LogicalPlan& plan);
// The label and property are views, so their strings have to stay alive during the call.
const VectorIndexDescriptor* find_vector_index(const std::vector<VectorIndexDescriptor>& indexes,
                                               std::string_view label, std::string_view property,
                                               uint8_t metric);
bool mentions_only(const Expr& expr, const std::string& variable);

}  // namespace korvel::optimize

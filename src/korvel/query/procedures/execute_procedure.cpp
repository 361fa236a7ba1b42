#include "korvel/query/procedures/execute_procedure.h"

namespace korvel {

// No procedure is registered yet: every call names what it asked for.
Result<std::vector<Row>, QueryError> execute_procedure(
    const std::optional<std::string>& procedure_namespace, const std::string& name,
    const std::vector<cypher::Expr>&, const std::vector<plan::YieldItem>&, const Snapshot&,
    const QueryParams&, const ReadContext*) {
  std::string full = procedure_namespace ? *procedure_namespace + "." + name : name;
  return unexpected(QueryError::runtime("unknown procedure `" + full + "`"));
}

}  // namespace korvel

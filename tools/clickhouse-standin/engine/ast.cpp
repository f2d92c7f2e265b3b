#include "tools/clickhouse-standin/engine/ast.h"

namespace clickhouse_standin {

std::string Statement::kind_name() const {
  struct Visitor {
    std::string operator()(const std::shared_ptr<SelectUnion>&) { return "Select"; }
    std::string operator()(const CreateDatabase&) { return "Create"; }
    std::string operator()(const CreateTable&) { return "Create"; }
    std::string operator()(const CreateView&) { return "Create"; }
    std::string operator()(const Alter&) { return "Alter"; }
    std::string operator()(const Rename&) { return "Rename"; }
    std::string operator()(const Drop&) { return "Drop"; }
    std::string operator()(const Truncate&) { return "Drop"; }
    std::string operator()(const Optimize&) { return "Optimize"; }
    std::string operator()(const SystemCommand&) { return "System"; }
    std::string operator()(const Insert&) { return "Insert"; }
  };
  return std::visit(Visitor{}, body);
}

bool Statement::is_read_only() const {
  return std::holds_alternative<std::shared_ptr<SelectUnion>>(body);
}

}  // namespace clickhouse_standin

#include "db/database.hpp"

namespace kavrin {

Result<TableIndexInfo> Database::get_table_indexes(std::string_view, OptText, OptText, std::stop_token) {
  return TableIndexInfo{};
}

}  // namespace kavrin

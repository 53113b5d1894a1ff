#include "db/mysql/backend.hpp"

namespace kavrin::mysql {

Result<RowEditResult> MySqlDatabase::update_row(std::string_view, ValueMap, std::string_view, Json, OptText, OptText,
                                                std::stop_token) {
  return make_error("not available yet");
}

Result<RowEditResult> MySqlDatabase::insert_row(std::string_view, ValueMap, OptText, OptText, std::stop_token) {
  return make_error("not available yet");
}

Result<TableDefinition> MySqlDatabase::get_table_definition(std::string_view, OptText, OptText, std::stop_token) {
  return make_error("not available yet");
}
Status MySqlDatabase::create_table(TableDefinition, std::stop_token) { return make_error("not available yet"); }
Status MySqlDatabase::alter_table(TableDefinition, TableDefinition, std::stop_token) {
  return make_error("not available yet");
}
Result<std::string> MySqlDatabase::generate_table_sql(std::optional<TableDefinition>, TableDefinition,
                                                      std::stop_token) {
  return make_error("not available yet");
}
Result<RoutineDefinition> MySqlDatabase::get_routine_definition(std::string_view, std::string_view, OptText, OptText,
                                                                std::stop_token) {
  return make_error("not available yet");
}
Status MySqlDatabase::save_routine(RoutineDefinition, std::stop_token) { return make_error("not available yet"); }
Result<ViewDefinition> MySqlDatabase::get_view_definition(std::string_view, OptText, OptText, std::stop_token) {
  return make_error("not available yet");
}
Status MySqlDatabase::save_view(ViewDefinition, std::stop_token) { return make_error("not available yet"); }
Result<TableIndexInfo> MySqlDatabase::get_table_indexes(std::string_view, OptText, OptText, std::stop_token) {
  return make_error("not available yet");
}

}  // namespace kavrin::mysql

#pragma once
// Catalog listing for MySQL 8.4 and later: base tables and views of one
// database come from two statements, and text values are read leniently.

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "db/mysql/pool.hpp"
#include "models/records.hpp"

namespace kavrin::mysql::v84 {

inline constexpr std::string_view kBaseTablesForDb =
    "SELECT TABLE_NAME as n, TABLE_COMMENT as c FROM information_schema.TABLES "
    "WHERE TABLE_SCHEMA = ? AND TABLE_TYPE = 'BASE TABLE' ORDER BY TABLE_NAME";
inline constexpr std::string_view kViewsForDb =
    "SELECT TABLE_NAME as n FROM information_schema.TABLES "
    "WHERE TABLE_SCHEMA = ? AND TABLE_TYPE = 'VIEW' ORDER BY TABLE_NAME";

Result<std::vector<DbObject>> get_objects_v84(MySqlPool& pool, OptText database, std::stop_token stop);
Result<std::vector<DbObject>> get_objects_for_db(MySqlPool& pool, const std::string& database,
                                                 std::stop_token stop);
Result<std::vector<DbObject>> get_objects_all_dbs(MySqlPool& pool, std::stop_token stop);

}  // namespace kavrin::mysql::v84

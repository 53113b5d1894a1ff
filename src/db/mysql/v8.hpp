/*
 * Supplies the SQL text of the catalog listings and declares the calls that return their rows as
 * DbObject lists. Each statement comes in two forms: one for a single database, whose name is
 * bound to its one placeholder, and one for all databases, which takes no parameter, leaves out
 * four system schemas and adds the schema as a first column. The 8.4 listing reuses the column and
 * routine statements and the all-databases table statement, so a changed alias or column order
 * affects both.
 */
#pragma once
// Catalog listing for MySQL 5.7 and 8.0 (and, through the legacy strategy,
// every other server): one statement each for tables and views, columns and routines.

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "db/mysql/pool.hpp"
#include "models/records.hpp"

namespace kavrin::mysql::v8 {

// Tables and views come in one answer, and tp tells them apart. The IN list keeps out other kinds,
// such as SYSTEM VIEW.
inline constexpr std::string_view kTablesForDb =
    "SELECT TABLE_NAME as n, TABLE_TYPE as tp, TABLE_COMMENT as c FROM information_schema.TABLES "
    "WHERE TABLE_SCHEMA = ? AND TABLE_TYPE IN ('BASE TABLE', 'VIEW') ORDER BY TABLE_NAME";
// The order keeps the rows of one table together and its columns as declared. DATA_TYPE is the
// bare type name: a varchar(20) column gives "varchar".
inline constexpr std::string_view kColumnsForDb =
    "SELECT TABLE_NAME as t, COLUMN_NAME as c, DATA_TYPE as d FROM information_schema.COLUMNS "
    "WHERE TABLE_SCHEMA = ? ORDER BY TABLE_NAME, ORDINAL_POSITION";
inline constexpr std::string_view kRoutinesForDb =
    "SELECT ROUTINE_NAME as n, ROUTINE_TYPE as t FROM information_schema.ROUTINES "
    "WHERE ROUTINE_SCHEMA = ? ORDER BY ROUTINE_NAME";
inline constexpr std::string_view kTablesAllDbs =
    "SELECT TABLE_SCHEMA as s, TABLE_NAME as n, TABLE_TYPE as tp, TABLE_COMMENT as c FROM information_schema.TABLES "
    "WHERE TABLE_SCHEMA NOT IN ('information_schema','performance_schema','mysql','sys') "
    "AND TABLE_TYPE IN ('BASE TABLE','VIEW') ORDER BY TABLE_SCHEMA, TABLE_NAME";
// The schema column keeps apart tables of the same name in two databases, so it also leads the
// sort.
inline constexpr std::string_view kColumnsAllDbs =
    "SELECT TABLE_SCHEMA as s, TABLE_NAME as t, COLUMN_NAME as c, DATA_TYPE as d FROM information_schema.COLUMNS "
    "WHERE TABLE_SCHEMA NOT IN ('information_schema','performance_schema','mysql','sys') "
    "ORDER BY TABLE_SCHEMA, TABLE_NAME, ORDINAL_POSITION";
inline constexpr std::string_view kRoutinesAllDbs =
    "SELECT ROUTINE_SCHEMA as s, ROUTINE_NAME as n, ROUTINE_TYPE as t FROM information_schema.ROUTINES "
    "WHERE ROUTINE_SCHEMA NOT IN ('information_schema','performance_schema','mysql','sys') "
    "ORDER BY ROUTINE_SCHEMA, ROUTINE_NAME";

// One database when `database` is given and not empty, else the server's current one, else all.
Result<std::vector<DbObject>> get_objects_v8(MySqlPool& pool, OptText database, std::stop_token stop);
Result<std::vector<DbObject>> get_objects_for_db(MySqlPool& pool, const std::string& database,
                                                 std::stop_token stop);
Result<std::vector<DbObject>> get_objects_all_dbs(MySqlPool& pool, std::stop_token stop);

}  // namespace kavrin::mysql::v8

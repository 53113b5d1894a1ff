#pragma once
// Catalog listing for MariaDB and older MySQL servers: the 8.0 statements.

#include <stop_token>
#include <vector>

#include "db/mysql/pool.hpp"
#include "models/records.hpp"

namespace kavrin::mysql::legacy {

Result<std::vector<DbObject>> get_objects(MySqlPool& pool, OptText database, std::stop_token stop);

}  // namespace kavrin::mysql::legacy

/*
 * Hands the listing straight to v8::get_objects_v8 and returns its result or error unchanged.
 */
#include "db/mysql/legacy.hpp"

#include "db/mysql/v8.hpp"

namespace kavrin::mysql::legacy {

Result<std::vector<DbObject>> get_objects(MySqlPool& pool, OptText database, std::stop_token stop) {
  return v8::get_objects_v8(pool, std::move(database), stop);
}

}  // namespace kavrin::mysql::legacy

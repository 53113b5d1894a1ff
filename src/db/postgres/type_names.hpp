#pragma once
// Names of PostgreSQL result column types: upper-case names of the built-in types ("INT4",
// "TIMESTAMPTZ", "INT4[]" for arrays, "CHAR" for blank-padded character), and for any other type
// the name the catalog gives, looked up once per type and kept.

#include <libpq-fe.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kavrin::db::postgres {

// The name of a built-in type, or nothing for a type that only the catalog knows.
std::optional<std::string_view> builtin_type_name(Oid oid);

class PgConnection;

// Per-database cache of the names of types outside the built-in table (OIDs belong to a database).
class TypeNameCache {
 public:
  // Looks the missing names up on `conn`, which must be idle; an unknown OID is named by its number.
  std::string name_of(Oid oid, PgConnection& conn);

 private:
  std::mutex mutex_;
  std::unordered_map<Oid, std::string> names_;
};

}  // namespace kavrin::db::postgres

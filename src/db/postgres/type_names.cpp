/*
 * Resolves a type OID to a display name in up to three steps, from cheapest to dearest: the
 * constant table, the names already learned, then a query on the system catalog. The table is
 * read-only and needs no lock; the learned names are shared between callers and guarded by a
 * mutex. That mutex is released while the catalog is queried, so a slow lookup doesn't hold up
 * callers whose names are already known. A failed query still yields a usable name, the OID's
 * digits, but leaves nothing behind, so a later call asks again.
 */
#include "db/postgres/type_names.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "db/postgres/connection.hpp"

namespace kavrin::db::postgres {

namespace {

// The types of pg_catalog with fixed OIDs, sorted by OID: upper-cased names, blank-padded character
// as "CHAR" (and the one-byte "char" in quotes), arrays as their element's name followed by [].
constexpr std::pair<Oid, std::string_view> kBuiltinTypes[] = {
      {16, "BOOL"},
      {17, "BYTEA"},
      {18, "\"CHAR\""},
      {19, "NAME"},
      {20, "INT8"},
      {21, "INT2"},
      {22, "INT2VECTOR"},
      {23, "INT4"},
      {24, "REGPROC"},
      {25, "TEXT"},
      {26, "OID"},
      {27, "TID"},
      {28, "XID"},
      {29, "CID"},
      {30, "OIDVECTOR"},
      {32, "PG_DDL_COMMAND"},
      {114, "JSON"},
      {142, "XML"},
      {143, "XML[]"},
      {194, "PG_NODE_TREE"},
      {199, "JSON[]"},
      {210, "PG_TYPE[]"},
      {269, "TABLE_AM_HANDLER"},
      {270, "PG_ATTRIBUTE[]"},
      {271, "XID8[]"},
      {272, "PG_PROC[]"},
      {273, "PG_CLASS[]"},
      {325, "INDEX_AM_HANDLER"},
      {600, "POINT"},
      {601, "LSEG"},
      {602, "PATH"},
      {603, "BOX"},
      {604, "POLYGON"},
      {628, "LINE"},
      {629, "LINE[]"},
      {650, "CIDR"},
      {651, "CIDR[]"},
      {700, "FLOAT4"},
      {701, "FLOAT8"},
      {705, "UNKNOWN"},
      {718, "CIRCLE"},
      {719, "CIRCLE[]"},
      {774, "MACADDR8"},
      {775, "MACADDR8[]"},
      {790, "MONEY"},
      {791, "MONEY[]"},
      {829, "MACADDR"},
      {869, "INET"},
      {1000, "BOOL[]"},
      {1001, "BYTEA[]"},
      {1002, "\"CHAR\"[]"},
      {1003, "NAME[]"},
      {1005, "INT2[]"},
      {1006, "INT2VECTOR[]"},
      {1007, "INT4[]"},
      {1008, "REGPROC[]"},
      {1009, "TEXT[]"},
      {1010, "TID[]"},
      {1011, "XID[]"},
      {1012, "CID[]"},
      {1013, "OIDVECTOR[]"},
      {1014, "CHAR[]"},
      {1015, "VARCHAR[]"},
      {1016, "INT8[]"},
      {1017, "POINT[]"},
      {1018, "LSEG[]"},
      {1019, "PATH[]"},
      {1020, "BOX[]"},
      {1021, "FLOAT4[]"},
      {1022, "FLOAT8[]"},
      {1027, "POLYGON[]"},
      {1028, "OID[]"},
      {1033, "ACLITEM"},
      {1034, "ACLITEM[]"},
      {1040, "MACADDR[]"},
      {1041, "INET[]"},
      {1042, "CHAR"},
      {1043, "VARCHAR"},
      {1082, "DATE"},
      {1083, "TIME"},
      {1114, "TIMESTAMP"},
      {1115, "TIMESTAMP[]"},
      {1182, "DATE[]"},
      {1183, "TIME[]"},
      {1184, "TIMESTAMPTZ"},
      {1185, "TIMESTAMPTZ[]"},
      {1186, "INTERVAL"},
      {1187, "INTERVAL[]"},
      {1231, "NUMERIC[]"},
      {1263, "CSTRING[]"},
      {1266, "TIMETZ"},
      {1270, "TIMETZ[]"},
      {1560, "BIT"},
      {1561, "BIT[]"},
      {1562, "VARBIT"},
      {1563, "VARBIT[]"},
      {1700, "NUMERIC"},
      {1790, "REFCURSOR"},
      {2201, "REFCURSOR[]"},
      {2202, "REGPROCEDURE"},
      {2203, "REGOPER"},
      {2204, "REGOPERATOR"},
      {2205, "REGCLASS"},
      {2206, "REGTYPE"},
      {2207, "REGPROCEDURE[]"},
      {2208, "REGOPER[]"},
      {2209, "REGOPERATOR[]"},
      {2210, "REGCLASS[]"},
      {2211, "REGTYPE[]"},
      {2249, "RECORD"},
      {2275, "CSTRING"},
      {2276, "ANY"},
      {2277, "ANYARRAY"},
      {2278, "VOID"},
      {2279, "TRIGGER"},
      {2280, "LANGUAGE_HANDLER"},
      {2281, "INTERNAL"},
      {2283, "ANYELEMENT"},
      {2287, "_RECORD"},
      {2776, "ANYNONARRAY"},
      {2949, "TXID_SNAPSHOT[]"},
      {2950, "UUID"},
      {2951, "UUID[]"},
      {2970, "TXID_SNAPSHOT"},
      {3115, "FDW_HANDLER"},
      {3220, "PG_LSN"},
      {3221, "PG_LSN[]"},
      {3310, "TSM_HANDLER"},
      {3361, "PG_NDISTINCT"},
      {3402, "PG_DEPENDENCIES"},
      {3500, "ANYENUM"},
      {3614, "TSVECTOR"},
      {3615, "TSQUERY"},
      {3642, "GTSVECTOR"},
      {3643, "TSVECTOR[]"},
      {3644, "GTSVECTOR[]"},
      {3645, "TSQUERY[]"},
      {3734, "REGCONFIG"},
      {3735, "REGCONFIG[]"},
      {3769, "REGDICTIONARY"},
      {3770, "REGDICTIONARY[]"},
      {3802, "JSONB"},
      {3807, "JSONB[]"},
      {3831, "ANYRANGE"},
      {3838, "EVENT_TRIGGER"},
      {3904, "INT4RANGE"},
      {3905, "INT4RANGE[]"},
      {3906, "NUMRANGE"},
      {3907, "NUMRANGE[]"},
      {3908, "TSRANGE"},
      {3909, "TSRANGE[]"},
      {3910, "TSTZRANGE"},
      {3911, "TSTZRANGE[]"},
      {3912, "DATERANGE"},
      {3913, "DATERANGE[]"},
      {3926, "INT8RANGE"},
      {3927, "INT8RANGE[]"},
      {4072, "JSONPATH"},
      {4073, "JSONPATH[]"},
      {4089, "REGNAMESPACE"},
      {4090, "REGNAMESPACE[]"},
      {4096, "REGROLE"},
      {4097, "REGROLE[]"},
      {4191, "REGCOLLATION"},
      {4192, "REGCOLLATION[]"},
      {4451, "INT4MULTIRANGE"},
      {4532, "NUMMULTIRANGE"},
      {4533, "TSMULTIRANGE"},
      {4534, "TSTZMULTIRANGE"},
      {4535, "DATEMULTIRANGE"},
      {4536, "INT8MULTIRANGE"},
      {4537, "ANYMULTIRANGE"},
      {4538, "ANYCOMPATIBLEMULTIRANGE"},
      {4600, "PG_BRIN_BLOOM_SUMMARY"},
      {4601, "PG_BRIN_MINMAX_MULTI_SUMMARY"},
      {5017, "PG_MCV_LIST"},
      {5038, "PG_SNAPSHOT"},
      {5039, "PG_SNAPSHOT[]"},
      {5069, "XID8"},
      {5077, "ANYCOMPATIBLE"},
      {5078, "ANYCOMPATIBLEARRAY"},
      {5079, "ANYCOMPATIBLENONARRAY"},
      {5080, "ANYCOMPATIBLERANGE"},
      {6150, "INT4MULTIRANGE[]"},
      {6151, "NUMMULTIRANGE[]"},
      {6152, "TSMULTIRANGE[]"},
      {6153, "TSTZMULTIRANGE[]"},
      {6155, "DATEMULTIRANGE[]"},
      {6157, "INT8MULTIRANGE[]"},
};

}  // namespace

// Binary search, so the table must stay sorted by OID: an entry added out of order could make
// itself or its neighbours unfindable. The returned view points at a string literal and stays
// valid for the whole run.
std::optional<std::string_view> builtin_type_name(Oid oid) {
  const auto* end = std::end(kBuiltinTypes);
  // Finds the first entry whose OID is not below the one asked for, which need not be equal to it.
  // For 23 that is the INT4 entry itself; for 31, which is not in the table, it is the entry for
  // 32.
  const auto* it = std::lower_bound(std::begin(kBuiltinTypes), end, oid,
                                    [](const auto& entry, Oid key) { return entry.first < key; });
  // Both tests are needed, in this order: an OID above the last entry, such as 7000, gives the end
  // position, which must not be dereferenced, and a gap such as 31 stops on a neighbour whose name
  // would be wrong.
  if (it == end || it->first != oid) return std::nullopt;
  return it->second;
}

// Names from the catalog keep their stored case, unlike the built-in ones. An enum mood gives
// "mood"; its array type, stored as _mood with mood as its element, gives "mood[]".
std::string TypeNameCache::name_of(Oid oid, PgConnection& conn) {
  // Built-in types finish here without touching the mutex or the connection, so common result
  // columns cost no round trip.
  if (auto builtin = builtin_type_name(oid)) return std::string(*builtin);
  {
    // The lock covers the search and the copying of the name into the return value, and ends with
    // this block, before the query.
    std::lock_guard lock(mutex_);
    if (auto it = names_.find(oid); it != names_.end()) return it->second;
  }
  // Arrays of catalog types are named after their element, as the built-in ones are.
  auto found = conn.query(
      "SELECT CASE WHEN t.typcategory = 'A' AND e.oid IS NOT NULL AND left(t.typname, 1) = '_' "
      "THEN e.typname || '[]' ELSE t.typname END::text "
      "FROM pg_catalog.pg_type t LEFT JOIN pg_catalog.pg_type e ON e.oid = t.typelem WHERE t.oid = $1::oid",
      {std::to_string(oid)}, std::stop_token{});
  // The digits are the fallback for both a failed query and an OID without a row; the catalog's
  // name replaces them only when there is one.
  std::string name = std::to_string(oid);
  // The query filters on the catalog's unique OID, so a successful one has either one row or none.
  // With none, the digits are kept below like a real name, and the same OID is not queried again.
  if (found.ok() && PQntuples(found->get()) == 1 && !PQgetisnull(found->get(), 0, 0)) {
    name = PQgetvalue(found->get(), 0, 0);
  } else if (!found.ok()) {
    return name;  // not kept: the next statement may read it
  }
  // Taken a second time because the first lock ended before the query. Two threads that miss the
  // same OID together may both query it.
  std::lock_guard lock(mutex_);
  // If another thread stored this OID in the meantime, emplace leaves that entry as it is. Entries
  // are not changed or removed afterwards, so a name lasts as long as the cache.
  names_.emplace(oid, name);
  return name;
}

}  // namespace kavrin::db::postgres

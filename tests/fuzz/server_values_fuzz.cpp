// Text the servers send: version strings, type names and cell values of every
// conversion rule. Whatever arrives, the cell written for the page is valid
// JSON, a date or time reads as its full parse gives it, and the version
// numbers are read without fault.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/mysql/cells.hpp"
#include "db/mysql/version.hpp"
#include "db/postgres/value_conversion.hpp"
#include "db/sqlite/sqlite_conversion.hpp"
#include "models/json_text.hpp"
#include "models/json_writer.hpp"

using namespace kavrin;

namespace {
void check_cell(const Cell& cell) {
  JsonWriter w;
  write_cell(w, cell);
  if (!parse_json(w.str()).ok()) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto version = mysql::MySqlVersion::parse(text);
  (void)mysql::catalog_strategy(version);
  (void)mysql::cell_rule(text);
  for (int rule = 0; rule <= static_cast<int>(mysql::CellRule::Text); ++rule)
    check_cell(mysql::convert_cell(static_cast<mysql::CellRule>(rule), text));

  (void)db::postgres::cell_kind_for(text);
  for (int kind = 0; kind <= static_cast<int>(db::postgres::CellKind::Text); ++kind)
    check_cell(db::postgres::convert_cell(static_cast<db::postgres::CellKind>(kind), text));
  // A date or time is shown as the full parse and writing give it, or as its text.
  using db::postgres::CellKind;
  const std::pair<CellKind, std::optional<std::string> (*)(std::string_view)> formats[] = {
      {CellKind::Date, db::postgres::format_pg_date},
      {CellKind::Time, db::postgres::format_pg_time},
      {CellKind::Timestamp, db::postgres::format_pg_timestamp}};
  for (const auto& [kind, format] : formats) {
    if (db::postgres::convert_cell(kind, text) != Cell(format(text).value_or(std::string(text)))) __builtin_trap();
  }
  (void)db::postgres::format_pg_timestamptz_utc(text);
  (void)db::postgres::pg_bytea_to_hex(text);

  (void)db::sqlite::column_type_name(db::sqlite::column_kind(text));
  return 0;
}

// Grid edits against the server's own client. For every column type of each
// server, values from a fixed seed (the types' edge values, NULL, texts of any
// characters, numbers written every way) are typed into one row through
// update_row, as the page sends them, while the client writes the value the
// user means into a twin row with its own UPDATE. Afterwards both rows hold the
// same bytes, or both statements were refused. A column's values follow one
// another on the same two rows (NULL to a value, a value to another, to NULL);
// where the rows part, the first takes the twin's value before the next.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <mysql.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include <fmt/format.h>

#include "db/edit_values.hpp"
#include "db/utils.hpp"
#include "db_manager/db_manager.hpp"
#include "support/grid_values.hpp"
#include "support/temp_dir.hpp"
#include "support/test_servers_mysql.hpp"
#include "support/test_servers_pg.hpp"

// Named apart: a unity build joins this file's names with its neighbours'.
namespace kavrin::edit_differential {
namespace {

using kavrin::testing::grid_sends;

using Rng = std::mt19937_64;

// One step in a column's sequence. The two fields are independent: `{std::nullopt}` is a NULL
// step, `{""}` is the empty text, and a `literal` when present wins over any reading that
// run_column would otherwise work out.
struct Typed {
  std::optional<std::string> text;            // nothing: the cell is set to NULL
  std::optional<std::string> literal = {};    // the client's SQL for it; nothing: the server's reading of the text
};

// A column of the table d with the steps it goes through. The steps run in list order on the same
// two rows, so each one starts from what the step before it left in the cell.
struct Column {
  // mariadb_meant and pg_meant choose their reading by comparing this very spelling, so writing
  // `FLOAT` or `bytea` another way here would silently send the column to their plain quoted text.
  std::string type;  // as CREATE TABLE writes it
  std::vector<Typed> values;
  // Needed where the server's usual reading is too coarse. FLOAT is widened to DOUBLE first,
  // because MariaDB prints a FLOAT with few digits and two neighbouring values could look the
  // same.
  std::string read = {};  // how the client reads a cell back ("{}" is the column); empty: the server's way
};

// What each server's test gives the shared run.
struct Server {
  // Put on both sides of a name without escaping, which is enough because column_name gives only
  // `c` and digits.
  std::string quote;  // identifier quote
  // An empty result means success, so run_column can test the returned optional directly as "was
  // refused".
  std::function<std::optional<std::string>(const std::string& sql)> run;        // the error text when refused
  std::function<std::optional<std::string>(const std::string& sql)> read_cell;  // one cell; nothing for NULL
  // A format template, not plain SQL: it may use the column more than once through `{0}`, and a
  // literal brace in it would have to be doubled.
  std::string read;       // a cell's bytes, "{}" the column
  // Runs only after the two rows came apart, so that one difference is not reported again by the
  // steps that follow.
  std::string copy_twin;  // sets row 1's cell ("{}") to row 2's
  // The literal of the value a user means by `typed` in the column, which the result types `result_type`.
  std::function<std::string(const Column&, std::string_view result_type, const std::string& typed, const Json& sent)>
      meant;
  // run_server calls the connection `c` in each request to DbManager, so the tests build this with
  // that same name.
  ConnectionConfig connection;
  // The MariaDB test sets it to its database; the other two leave it empty.
  OptText catalog;
};

std::string column_name(size_t i) { return fmt::format("c{}", i); }

// ---- values ----

std::vector<Typed> texts(std::initializer_list<const char*> list) {
  // The list holds C strings, so a text with a NUL inside cannot come this way; those come from
  // random_text. The `literal` stays unset, which leaves the meaning to the server's `meant`.
  std::vector<Typed> out;
  for (const char* t : list) out.push_back({std::string(t)});
  return out;
}

// A typed text whose meaning the client writes as `literal`.
Typed meaning(std::string typed, std::string literal) { return {std::move(typed), std::move(literal)}; }

// Keeps the order of both lists, left one first. That order is also the order of the edits, so
// swapping the operands changes which value replaces which.
std::vector<Typed> operator+(std::vector<Typed> a, const std::vector<Typed>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The list must not be empty: the upper bound is inclusive, and `size() - 1` would wrap round to a
// huge index.
template <class T>
T pick(Rng& rng, const std::vector<T>& from) {
  return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)];
}

// Gives 0 to n - 1, so `below(rng, 2)` is a coin toss. n must be at least 1, as 0 would wrap the
// inclusive bound to the largest size_t.
size_t below(Rng& rng, size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }

// Draws are taken one statement at a time below: the operands of one
// expression are evaluated in no fixed order, and the seed is to give the
// same values on every compiler.
std::string sign(Rng& rng) { return below(rng, 2) ? "-" : ""; }

// Texts of any characters a user can type or paste: quotes, backslashes,
// control characters (NUL too), letters of every width, marks, separators.
std::string random_text(Rng& rng) {
  // The NUL is built with a length because a plain "\0" literal would become an empty string. Each
  // piece is complete UTF-8, so any chain of them is valid UTF-8 too, which the JSON documents
  // built from these texts rely on.
  static const std::vector<std::string> pieces = {
      "a", "Z", "q", "0", "9", " ", "  ", "'", "''", "\"", "\\", "\\0", "\\n", "`", "%", "_", ";", "--", "/*", "$1",
      "?", "\t", "\n", "\r", "\r\n", "\x01", "\x1a", "\x1f", "\x7f", std::string(1, '\0'), "\xc3\xa9", "\xc3\xbf",
      "\xe2\x82\xac", "\xc3\x9f", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\xcc\x81", "\xe2\x80\xa8", "\xef\xbb\xbf",
      "\xef\xbf\xbd", "\xf4\x8f\xbf\xbf", "\xd7\x90", "NULL", "null", "0x", "0x41", "true", "1e5", "-"};
  std::string out;
  // The count is drawn once, before the loop, and lies between 0 and 8; at 0 the result is the
  // empty text.
  for (size_t n = below(rng, 9); n > 0; --n) out += pick(rng, pieces);
  return out;
}

// With `leading_zero_ok` false the first digit is never 0, so a single digit is 1 to 9. n = 0
// gives an empty string in either case.
std::string digits(Rng& rng, size_t n, bool leading_zero_ok = true) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(static_cast<char>('0' + below(rng, 10)));
    // A leading 0 is replaced and not drawn again, so a call takes exactly n draws whatever comes
    // up.
    if (i == 0 && !leading_zero_ok && out[0] == '0') out[0] = '1';
  }
  return out;
}

// Numbers written every way a user might: signs, leading zeros, fractions,
// exponents, white space around, and forms no server reads as a number.
std::string random_number_text(Rng& rng) {
  static const std::vector<std::string> odd = {"+5", ".5", "5.", "0x1F", "1_000", "1,5", "--1", "NaN", "Infinity",
                                               "-Infinity", "inf", "1e", "e5", " 12 ", "\t7\n", "-0", "-0.0",
                                               "0e0", "1E+2", "00012", "-007"};
  // Four forms: 0 takes an entry of the list above, 1 is a whole number, 2 a decimal fraction, and
  // 3 a number with an exponent.
  const size_t form = below(rng, 4);
  if (form == 0) return pick(rng, odd);
  std::string out = sign(rng);
  // A whole number gets 1 to 25 digits, enough to pass the 20 of the largest unsigned 64-bit
  // value. A fraction gets 1 to 12 digits before its point. The exponent form gets exactly one,
  // and not a zero.
  out += digits(rng, 1 + below(rng, form == 1 ? 25 : form == 2 ? 12 : 1), form != 3);
  if (form == 1) return out;
  out += ".";
  // The count may be 0, so a number ending in its point, such as `12.`, comes up as well.
  out += digits(rng, below(rng, form == 2 ? 12 : 17));
  if (form == 2) return out;
  out += "e" + sign(rng);
  // Exponents run from 0 to 399 with either sign, which goes past the range of a double at both
  // ends (about 1e308 and 5e-324).
  return out + std::to_string(below(rng, 400));
}

// What every column is also given: NULL, the empty text, texts and numbers of
// any kind.
std::vector<Typed> anything(Rng& rng) {
  // This list follows a column's own values, so the first NULL replaces the last of those, the
  // empty text is then typed into a NULL cell, and the closing NULL replaces a number text.
  std::vector<Typed> out = {{std::nullopt}, {""}};
  for (int i = 0; i < 6; ++i) out.push_back({random_text(rng)});
  for (int i = 0; i < 6; ++i) out.push_back({random_number_text(rng)});
  out.push_back({std::nullopt});
  return out;
}

// Takes the type's bounds, both inclusive, as 128-bit values: one below INT64_MIN and one above
// UINT64_MAX must be written as well, and neither fits in 64 bits.
std::vector<Typed> integers(Rng& rng, __int128 low, __int128 high) {
  auto text = [](__int128 v) {
    const bool negative = v < 0;
    // The sign is removed in unsigned arithmetic, where negating cannot overflow even for the
    // lowest 128-bit value.
    unsigned __int128 u = negative ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
    std::string s;
    // The loop body runs before the test so that 0 comes out as `0` and not as an empty text.
    do {
      s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
      u /= 10;
    } while (u);
    return (negative ? "-" : "") + s;
  };
  std::vector<Typed> out;
  // For -128 to 127 this types -128, 127, -129, 128 and 0: both edges, the first value past each,
  // and zero.
  for (__int128 v : {low, high, low - 1, high + 1, __int128{0}}) out.push_back({text(v)});
  // The distance between the bounds, not the count of values. For TINYINT it is 255, and the
  // remainder by 256 below gives 0 to 255, added to -128. For a full 64-bit range the divisor is
  // 2^64, which still fits.
  const auto span = static_cast<unsigned __int128>(high - low);
  for (int i = 0; i < 6; ++i) {
    // The upper half is drawn in its own statement, so the expression below holds a single draw
    // and the order of its operands does not matter.
    const unsigned __int128 high_bits = rng();
    const unsigned __int128 r = (high_bits << 64 | rng()) % (span + 1);
    out.push_back({text(low + static_cast<__int128>(r))});
  }
  return out;
}

// The precision must be greater than the scale: the integer part takes 1 to `precision - scale`
// digits, and a difference of 0 would break the draw.
std::vector<Typed> decimals(Rng& rng, size_t precision, size_t scale) {
  // The largest value the column holds: `99999999.99` for (10,2). The cases below are made from
  // it: `199999999.99` has nine integer digits where eight fit, `99999999.999` rounds up to
  // 100000000.00, and `0.005` is a half at the last place.
  const std::string most = std::string(precision - scale, '9') + (scale ? "." + std::string(scale, '9') : "");
  std::vector<Typed> out = texts({"0", "-0", "0.5", "1e3", "-1.5e-2"});
  out.push_back({most});
  out.push_back({"-" + most});
  out.push_back({"1" + most});                          // one digit too many
  out.push_back({most + "9"});                          // rounds up past the precision
  out.push_back({"0." + std::string(scale, '0') + "5"});  // rounds at the scale
  out.push_back({std::string(precision - scale, '1')});  // an integer of every digit the column holds
  for (int i = 0; i < 6; ++i) {
    std::string v = sign(rng);
    // The first digit is not 0 and the fraction is never longer than the scale, so these values
    // fit the column with no rounding.
    v += digits(rng, 1 + below(rng, precision - scale), false);
    if (scale) v += "." + digits(rng, 1 + below(rng, scale));
    out.push_back({v});
  }
  return out;
}

// Doubles of every magnitude, written as the page writes numbers.
std::vector<Typed> doubles(Rng& rng) {
  // The edges: the largest double and 1e309 past it, the smallest subnormal, both sides of the
  // smallest normal number, 1e-400 which falls to zero, and 9007199254740993, which is 2^53 + 1
  // and has no exact double.
  std::vector<Typed> out = texts({"1.7976931348623157e308", "1e308", "1e309", "-1e308", "5e-324", "4.9e-324",
                                  "2.2250738585072014e-308", "2.225073858507201e-308", "1e-400", "0.30000000000000004",
                                  "0.1", "-0", "9007199254740993", "123456789012345678901234567890"});
  for (int i = 0; i < 6; ++i) {
    // Random bits make the exponent even over its whole range, where a uniform draw of the value
    // would give almost only huge numbers.
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // Bits with a full exponent are an infinity or a NaN. Those are dropped and not replaced, so a
    // run may add fewer than six values.
    if (std::isfinite(d)) out.push_back({kavrin::testing::js_number_text(d)});
  }
  return out;
}

std::vector<Typed> floats(Rng& rng) {
  // The same edges for 32 bits: 3.5e+38 is past the largest float, 7e-46 is just under half of the
  // smallest one, and 16777217 is 2^24 + 1, which rounds to 16777216.
  std::vector<Typed> out = texts({"3.4028235e38", "3.4028235e+38", "-3.4028235e+38", "3.5e+38", "1.17549435e-38",
                                  "1e-45", "1.4e-45", "7e-46", "0.1", "-0", "16777217", "1e+308"});
  for (int i = 0; i < 6; ++i) {
    uint32_t bits = static_cast<uint32_t>(rng());
    float f;
    std::memcpy(&f, &bits, sizeof f);
    if (std::isfinite(f)) out.push_back({kavrin::testing::js_number_text(f)});
  }
  return out;
}

// Pads to at least two digits and never cuts, so an hour such as 838 passes through whole.
std::string two(size_t n) { return fmt::format("{:02}", n); }

std::string random_date(Rng& rng) {
  // Each of these draws is complete before the next starts, so their order is fixed. The day goes
  // up to 31 in every month, so dates that do not exist, such as a 31st of February, come up too.
  const size_t year = 1 + below(rng, 9999), month = 1 + below(rng, 12), day = 1 + below(rng, 31);
  return fmt::format("{:04}-{}-{}", year, two(month), two(day));
}

// The limit is exclusive: 24 gives the hours of a day, and 839 gives up to 838, the largest hour
// of a MariaDB TIME.
std::string random_time(Rng& rng, size_t hours) {
  const size_t h = below(rng, hours), m = below(rng, 60), sec = below(rng, 60);
  std::string t = fmt::format("{}:{}:{}", two(h), two(m), two(sec));
  // About half the times get a fraction of 1 to 7 digits. The seventh is one more than
  // microseconds can hold, so the server has to round or cut it.
  if (below(rng, 2)) t += "." + digits(rng, 1 + below(rng, 7));
  return t;
}

std::vector<Typed> dates(Rng& rng) {
  // 2024 and 2000 are leap years and 2023 and 1900 are not, so the same day, 29 February, is tried
  // on both sides of the rule. Unpadded and undashed forms and a five-digit year follow.
  std::vector<Typed> out = texts({"0001-01-01", "9999-12-31", "2024-02-29", "2023-02-29", "2000-02-29", "1900-02-29",
                                  "2024-1-5", "20240229", "2024-13-01", "10000-01-01"});
  for (int i = 0; i < 6; ++i) out.push_back({random_date(rng)});
  return out;
}

std::vector<Typed> date_times(Rng& rng) {
  // The fraction .9999995 has a seventh digit; if it is rounded at microseconds, it carries
  // through the seconds and minutes into the next day.
  std::vector<Typed> out = texts({"0001-01-01 00:00:00", "9999-12-31 23:59:59.999999", "2024-02-29 12:00:00.5",
                                  "2024-02-29T12:00:00", "2024-02-30 00:00:00", "2024-02-29 24:00:00",
                                  "2024-02-29 23:59:59.9999995", "2024-02-29"});
  for (int i = 0; i < 6; ++i) {
    std::string v = random_date(rng);
    v += below(rng, 2) ? " " : "T";
    out.push_back({v + random_time(rng, 24)});
  }
  return out;
}

// `most` is the number of bytes to fill, and `literal` turns bare hex digits, without the 0x, into
// the server's own SQL for those bytes. Each step therefore carries its meaning and needs no
// `meant`.
std::vector<Typed> hex_bytes(Rng& rng, size_t most, const std::function<std::string(const std::string&)>& literal) {
  std::vector<Typed> out;
  // For BINARY(8) the lengths are 0, 1, 8 and 9 bytes: empty, short, exactly full, and one too
  // many.
  for (size_t n : {size_t{0}, size_t{1}, most, most + 1}) {
    std::string hex;
    for (size_t i = 0; i < n; ++i) hex += fmt::format("{:02x}", below(rng, 256));
    out.push_back(meaning("0x" + hex, literal(hex)));
  }
  for (int i = 0; i < 4; ++i) {
    std::string hex;
    // This round writes upper-case digits, and either prefix, where the loop above writes lower
    // case and `0x`.
    for (size_t n = below(rng, most + 1); n > 0; --n) hex += fmt::format("{:02X}", below(rng, 256));
    const std::string prefix = below(rng, 2) ? "0x" : "0X";
    out.push_back(meaning(prefix + hex, literal(hex)));
  }
  return out;
}

// ---- the run ----

std::string shown(const std::optional<std::string>& text) {
  // The quotes of the JSON form tell the typed text "NULL" from a real NULL, which is shown bare.
  // Bytes that are not UTF-8 are replaced, because dump would otherwise throw while a failure is
  // being described.
  return text ? Json(*text).dump(-1, ' ', false, Json::error_handler_t::replace) : "NULL";
}

// Takes each value through two routes: DbManager edits row 1 over its own connection, and the
// client's UPDATE writes row 2. `result_type` is the type the application reported for the column,
// and it decides whether a text is sent as a number or as text.
void run_column(const Server& s, DbManager& db, size_t i, const Column& column, std::string_view result_type) {
  const std::string name = s.quote + column_name(i) + s.quote;
  // The column is put into the reading expression once, here. The finished text is then an
  // argument of the SELECT's format, so braces in it are not read a second time.
  const std::string read = fmt::format(fmt::runtime(column.read.empty() ? s.read : column.read), name);
  auto cell = [&](int id) { return s.read_cell(fmt::format("SELECT {} FROM d WHERE id = {}", read, id)); };
  for (const Typed& v : column.values) {
    const Json sent = v.text ? grid_sends(*v.text, result_type) : Json(nullptr);
    // A number input's text means the number the page reads in it.
    const std::string meant_text = v.text && sent.is_number() ? std::string(kavrin::testing::js_trim(*v.text))
                                                              : v.text.value_or("");
    // A literal given with the value comes first, then the server's reading of the text; with no
    // text at all it is a bare NULL.
    const std::string literal = v.literal ? *v.literal : v.text ? s.meant(column, result_type, meant_text, sent) : "NULL";
    auto edit = db.update_row("c", "d", ValueMap{{"id", Json(1)}}, column_name(i), sent, s.catalog, std::nullopt);
    const auto refused = s.run(fmt::format("UPDATE d SET {} = {} WHERE id = 2", name, literal));
    const std::string what = fmt::format("{}: typed {}, sent {}; the client's value {}", column.type, shown(v.text),
                                         sent.dump(-1, ' ', false, Json::error_handler_t::replace), literal);
    bool apart = false;
    if (edit.ok() && !refused) {
      const auto mine = cell(1), theirs = cell(2);
      // The optionals are compared, so two NULLs are equal while NULL and the empty text are not.
      apart = mine != theirs;
      EXPECT_FALSE(apart) << what << "\n  the edit stored " << shown(mine) << "\n  the client stored " << shown(theirs);
    } else if (edit.ok()) {
      apart = true;
      ADD_FAILURE() << what << "\n  the edit stored " << shown(cell(1)) << "\n  the client was refused: " << *refused;
    } else if (!refused) {
      apart = true;
      ADD_FAILURE() << what << "\n  the edit was refused: " << edit.error() << "\n  the client stored "
                    << shown(cell(2));
    } else {
      // Both refused: the server's reason reaches the user, though the edit's own statement may meet another
      // check first (a text too long for a BIT before its range).
      EXPECT_FALSE(edit.error().empty()) << what;
    }
    // Nothing is copied when both sides were refused or both stored the same, since the cells
    // still agree then.
    if (apart) s.run(fmt::format(fmt::runtime(s.copy_twin), name));
  }
}

// Makes the table, connects the application to it, learns how the application names each column's
// type, then runs the columns one after another. The table must exist before that first read.
void run_server(const Server& s, const std::vector<Column>& columns) {
  std::string create = "CREATE TABLE d (id INT PRIMARY KEY";
  for (size_t i = 0; i < columns.size(); ++i) create += fmt::format(", {0}{1}{0} {2}", s.quote, column_name(i), columns[i].type);
  // A failed ASSERT leaves only this function. The calling test goes on after it, so its closing
  // steps still run.
  ASSERT_EQ(s.run(create + ")"), std::nullopt);
  // Only the id is given, so each tested column starts as NULL in both rows.
  ASSERT_EQ(s.run("INSERT INTO d (id) VALUES (1), (2)"), std::nullopt);
  DbManager db;
  ASSERT_TRUE(db.connect(s.connection).ok());
  auto read = db.execute_query("c", "SELECT * FROM d", "d", s.catalog, std::nullopt, {});
  ASSERT_TRUE(read.ok()) << read.error();
  // One more than the tested columns, for `id`. The same shift gives `i + 1` below: column c0 has
  // its type at index 1.
  ASSERT_EQ(read->column_types.size(), columns.size() + 1);
  for (size_t i = 0; i < columns.size(); ++i) run_column(s, db, i, columns[i], read->column_types[i + 1]);
  // Done before returning because the MariaDB test drops its database next.
  db.disconnect("c");
}

// ---- MariaDB ----

std::string mariadb_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // In MariaDB's default mode the backslash is an escape inside quotes, so it needs one itself:
    // `a'b\` becomes `'a\'b\\'`. A NUL is written as the two characters `\0`.
    if (c == '\'' || c == '\\') out.push_back('\\');
    out += c == '\0' ? std::string("\\0") : std::string(1, c);
  }
  return out + "'";
}

bool all_digits(std::string_view s) {
  // The empty text is not a number here, and a sign or a blank also gives false, so `-1` and ` 7`
  // are later quoted as text.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What a user means, by the forms the grid shows: a BIT or a short YEAR as a
// number, a FLOAT's number as the 32-bit value it shows, hex as bytes in a
// column of bytes, true and false as the flag, a date-time in UTC as RFC 3339.
std::string mariadb_meant(const Column& c, std::string_view, const std::string& typed, const Json& sent) {
  // The cases are tried from the most special down, and a text that fits none of them ends as a
  // quoted string, which leaves its reading to the server.
  const std::string& t = c.type;
  if (t == "FLOAT" && sent.is_number()) {
    // The number is narrowed before it is written, so 16777217 is given to the client as 16777216.
    // A result that is not finite goes on as the typed text.
    const auto f = static_cast<float>(sent.get<double>());
    if (std::isfinite(f)) return mariadb_quoted(kavrin::testing::js_number_text(f));
  }
  // Left unquoted because the two forms differ: for a BIT the string '7' is the byte of that
  // character, 55, and not 7. For a YEAR the number 0 is 0000 while the string '0' is 2000.
  if ((t.starts_with("BIT") || (t == "YEAR" && typed.size() < 4)) && all_digits(typed)) return typed;
  const bool bytes = t.find("BINARY") != std::string::npos || t.find("BLOB") != std::string::npos ||
                     t == "GEOMETRY" || t == "POINT";
  if (bytes && hex_literal_bytes(typed)) return "X'" + typed.substr(2) + "'";
  // Both are keywords of the server for 1 and 0; in quotes they would be strings that are not
  // numbers.
  if (t == "TINYINT(1)" && (typed == "true" || typed == "false")) return typed;
  if (t.starts_with("DATETIME") || t.starts_with("TIMESTAMP")) {
    std::string shown_form = typed;
    // Position 10 is right after YYYY-MM-DD. Putting a T there lets a date-time typed with a blank
    // be read like the RFC 3339 form. If utc_rfc3339_to_sql finds no such form, the text as typed
    // is used.
    if (shown_form.size() > 10 && shown_form[10] == ' ') shown_form[10] = 'T';
    if (auto sql = utc_rfc3339_to_sql(shown_form)) return mariadb_quoted(*sql);
  }
  return mariadb_quoted(typed);
}

// A point in the server's binary form (SRID, then WKB), as the grid shows it.
std::string point_hex(double x, double y) {
  // Four zero bytes of SRID, the mark for little-endian, then the shape number for a point. With
  // the two doubles that makes 25 bytes.
  std::string out = "0x00000000" "0101000000";
  for (double d : {x, y}) {
    unsigned char b[8];
    // Copies the host's own byte order, which agrees with the little-endian mark above on a
    // little-endian machine. The double 1 becomes `000000000000F03F`.
    std::memcpy(b, &d, 8);
    for (unsigned char c : b) out += fmt::format("{:02X}", c);
  }
  return out;
}

// All values come from the one generator, in the order written, so a draw added or removed here
// changes every random value after it.
std::vector<Column> mariadb_columns(Rng& rng) {
  auto with = [&](std::vector<Typed> own) { return own + anything(rng); };
  auto x_literal = [](const std::string& hex) { return "X'" + hex + "'"; };
  // Two whole points, one with an extreme coordinate, then two byte strings that end before any
  // coordinates.
  std::vector<Typed> geometries = {{point_hex(1, 1)}, {point_hex(-1.5, 1e300)}, {"0x00000000"}, {"0x0101000000"}};
  for (int i = 0; i < 4; ++i) {
    const double x = std::uniform_real_distribution<double>(-1e9, 1e9)(rng);
    geometries.push_back({point_hex(x, static_cast<double>(rng()) * 1e-300)});
  }
  // Drawn once and shared, so the text and byte columns below are compared on the same ten texts;
  // `with` then adds different ones for each column.
  std::vector<Typed> texts_any;
  for (int i = 0; i < 10; ++i) texts_any.push_back({random_text(rng)});
  // Fills VARCHAR(255) exactly; the same text with one more letter is also typed and is too long.
  const std::string long_text(255, 'x');
  std::vector<Typed> uuids = texts({"00000000-0000-0000-0000-000000000000", "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF",
                                    "123e4567e89b12d3a456426614174000", "{123e4567-e89b-12d3-a456-426614174000}",
                                    "123e4567-e89b-12d3-a456-42661417400"});
  std::vector<Typed> inet4 = texts({"0.0.0.0", "255.255.255.255", "256.0.0.1", "1.2.3", "01.2.3.4"});
  std::vector<Typed> inet6 = texts({"::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "::ffff:1.2.3.4", "g::",
                                    "1:2:3:4:5:6:7:8:9", "::1.2.3.4"});
  for (int i = 0; i < 4; ++i) {
    // The draws are put in an array first because the arguments of one format call have no fixed
    // order. A shift by 56 leaves a number from 0 to 255 for an IPv4 part, and a shift by 48
    // leaves 16 bits for a group of an IPv6 address.
    std::vector<uint64_t> n(10);
    for (auto& v : n) v = rng();
    inet4.push_back({fmt::format("{}.{}.{}.{}", n[0] >> 56, n[1] >> 56, n[2] >> 56, n[3] >> 56)});
    inet6.push_back({fmt::format("{:x}:{:x}::{:x}", n[4] >> 48, n[5] >> 48, n[6] >> 48)});
    uuids.push_back({fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", n[7] >> 32, n[8] >> 48, n[9] >> 48,
                                 n[7] & 0xffff, n[8] & 0xffffffffffff)});
  }
  // 838:59:59 is the limit of a TIME in both directions, and 839:00:00 is past it. `1 02:03:04`
  // counts a day as 24 hours, giving 26:03:04, and `123456` reads as 12:34:56.
  std::vector<Typed> times = texts({"838:59:59", "-838:59:59.000000", "839:00:00", "12:34:56.789012", "00:00:00.000001",
                                    "23:59:59.9999995", "1 02:03:04", "-00:00:01", "12:60:00", "123456"});
  for (int i = 0; i < 6; ++i) {
    const std::string minus = sign(rng);
    times.push_back({minus + random_time(rng, 839)});
  }
  // The first and last moments a 32-bit TIMESTAMP holds, then the second before the first and the
  // one after the last.
  std::vector<Typed> timestamps = texts({"1970-01-01 00:00:01", "2038-01-19 03:14:07.999999", "1970-01-01 00:00:00",
                                         "2038-01-19 03:14:08"});
  for (int i = 0; i < 6; ++i) {
    // Years 1971 to 2036 and days up to 28, so each of these dates exists and lies inside the
    // range whatever is drawn.
    const size_t year = 1971 + below(rng, 66), month = 1 + below(rng, 12), day = 1 + below(rng, 28);
    timestamps.push_back({fmt::format("{}-{}-{} {}", year, two(month), two(day), random_time(rng, 24))});
  }
  // The UTC form the grid shows a date-time in, typed back.
  std::vector<Typed> shown_forms = {meaning("2024-02-29T12:00:00.123456+00:00", "'2024-02-29 12:00:00.123456'"),
                                    meaning("2000-01-01T00:00:00+00:00", "'2000-01-01 00:00:00'"),
                                    {"2024-02-29 12:00:00+05:30"}};
  std::vector<Typed> docs = texts({"{\"a\": [1, 2.50]}", "null", "\"text\"", "[]", "{\"k\" : 1e400}",
                                   "12345678901234567890", "{", " [1] ", "true", "{\"a\":1,\"a\":2}", "\"\\u0000\""});
  for (int i = 0; i < 4; ++i) {
    // Drawn before the document is built, which leaves one draw in the expression below. A NUL or
    // a quote in the text reaches the server as a JSON escape.
    const std::string t = random_text(rng);
    docs.push_back({Json{{"t", t}, {"n", rng()}}.dump()});
  }
  // The entries of a braced list are evaluated from first to last, so the columns draw in the
  // order shown. Within an entry at most one operand of each `+` draws; a second would leave their
  // order open.
  return {
      {"TINYINT", with(integers(rng, -128, 127))},
      {"TINYINT UNSIGNED", with(integers(rng, 0, 255))},
      {"SMALLINT", with(integers(rng, -32768, 32767))},
      {"MEDIUMINT UNSIGNED", with(integers(rng, 0, 16777215))},
      {"INT", with(integers(rng, INT32_MIN, INT32_MAX))},
      {"INT UNSIGNED", with(integers(rng, 0, UINT32_MAX))},
      {"BIGINT", with(integers(rng, INT64_MIN, INT64_MAX) + texts({"9007199254740993", "-9007199254740993"}))},
      {"BIGINT UNSIGNED", with(integers(rng, 0, UINT64_MAX))},
      {"DECIMAL(65,30)", with(decimals(rng, 65, 30) + texts({"12345678901234567890123", "0.30000000000000004"}))},
      {"DECIMAL(10,2)", with(decimals(rng, 10, 2))},
      {"FLOAT", with(floats(rng)), "HEX(CAST(CAST({} AS DOUBLE) AS BINARY))"},
      {"DOUBLE", with(doubles(rng))},
      {"TINYINT(1)", with(texts({"true", "false", "0", "1", "2", "-128"}))},
      {"BIT(8)", with(texts({"0", "255", "256", "7"}))},
      {"BIT(64)", with(texts({"18446744073709551615", "0", "9223372036854775808", "18446744073709551616"}))},
      {"DATE", with(dates(rng) + texts({"1000-01-01", "0000-00-00"}))},
      {"TIME(6)", with(times)},
      {"DATETIME(6)", with(date_times(rng) + shown_forms)},
      {"TIMESTAMP(6) NULL", with(timestamps + shown_forms)},
      {"YEAR", with(texts({"0", "00", "1901", "2155", "1900", "2156", "69", "70", "0000", "2000"}))},
      {"CHAR(10)", with(texts({" ", "trailing  ", "\xf0\x9f\x98\x80\xf0\x9f\x98\x80", "0123456789", "01234567890"}) + texts_any)},
      {"VARCHAR(255)", with(texts({"0x41", "_x0041_", "'", "\\", "\\0", "\"", "NULL"}) + texts_any +
                            std::vector<Typed>{{long_text}, {long_text + "y"}})},
      {"TEXT", with(texts_any)},
      {"VARCHAR(20) CHARACTER SET latin1", with(texts({"\xc3\xa9", "\xc3\xbf", "\xe2\x82\xac", "\xe4\xb8\xad"}) + texts_any)},
      {"BINARY(8)", with(hex_bytes(rng, 8, x_literal) + texts_any)},
      {"VARBINARY(64)", with(hex_bytes(rng, 64, x_literal) + texts({"0x4", "0xZZ", "abcd"}) + texts_any)},
      {"BLOB", with(hex_bytes(rng, 300, x_literal) + texts_any)},
      {"ENUM('', 'a', 'b c')", with(texts({"a", "b c", "B C", "x", "1", "3", "0"}))},
      {"SET('x', 'y')", with(texts({"x", "y,x", "x,y,x", "z", "3", "X", "x,"}))},
      // Typing a document into the NULL cell still leaves it NULL: those cases fail until that edit is mended.
      {"JSON", with(docs)},
      {"UUID", with(uuids)},
      {"INET4", with(inet4)},
      {"INET6", with(inet6)},
      {"GEOMETRY", with(geometries)},
      {"POINT", with(geometries)},
  };
}

// Lets the unique_ptr close the connection however the test ends, also when an ASSERT returns
// early.
struct MysqlClose {
  void operator()(MYSQL* m) const { mysql_close(m); }
};

TEST(EditDifferential, MariaDbEditsStoreWhatTheClientStoresForTheValueMeant) {
  KAVRIN_MYSQL_COORDINATES_OR_SKIP(m);
  static std::atomic<int> counter{0};
  // The process id keeps parallel runs apart, and the counter keeps repeated runs within one
  // process apart.
  const std::string database = fmt::format("kvdiff{}_{}", ::getpid(), counter++);
  std::unique_ptr<MYSQL, MysqlClose> conn(mysql_init(nullptr));
  // The session the app's connections have: utf8mb4 and UTC.
  mysql_options(conn.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // Takes effect only when the connection is made, so it must be set before mysql_real_connect.
  // TIMESTAMP values are read and written in the session's time zone, so a different one would
  // shift the twin's value.
  mysql_options(conn.get(), MYSQL_INIT_COMMAND, "SET time_zone = '+00:00'");
  ASSERT_TRUE(mysql_real_connect(conn.get(), m.host.c_str(), m.user.c_str(), m.password.c_str(), nullptr, m.port,
                                 nullptr, 0))
      << mysql_error(conn.get());
  MYSQL* c = conn.get();
  Server s;
  s.quote = "`";
  s.run = [c](const std::string& sql) -> std::optional<std::string> {
    if (mysql_real_query(c, sql.data(), sql.size()) != 0) return std::string(mysql_error(c));
    // A pending result has to be fetched and freed, or the next statement on this connection fails
    // as out of sync.
    if (MYSQL_RES* r = mysql_store_result(c)) mysql_free_result(r);
    return std::nullopt;
  };
  ASSERT_EQ(s.run("CREATE DATABASE " + database + " CHARACTER SET utf8mb4"), std::nullopt);
  ASSERT_EQ(s.run("USE " + database), std::nullopt);
  s.read_cell = [c](const std::string& sql) -> std::optional<std::string> {
    // EXPECT and not ASSERT, because a function that returns a value cannot use ASSERT. After a
    // failure there is no result set, and the cell reads as NULL.
    EXPECT_EQ(mysql_real_query(c, sql.data(), sql.size()), 0) << mysql_error(c);
    MYSQL_RES* r = mysql_store_result(c);
    if (!r) return std::nullopt;
    MYSQL_ROW row = mysql_fetch_row(r);
    std::optional<std::string> out;
    // The length comes from the server's result, so the bytes are not cut at a NUL, and they are
    // copied before the result is freed.
    if (row && row[0]) out = std::string(row[0], mysql_fetch_lengths(r)[0]);
    mysql_free_result(r);
    return out;
  };
  // Comparing the bytes in hex keeps differences that a comparison of texts could hide, such as
  // letter case or trailing blanks. NULL stays NULL.
  s.read = "HEX(CAST({} AS BINARY))";
  // `a` is the row being mended and `b` its twin; the join pairs exactly those two.
  s.copy_twin = "UPDATE d a JOIN d b ON a.id = 1 AND b.id = 2 SET a.{0} = b.{0}";
  s.meant = mariadb_meant;
  s.connection = ConnectionConfig{"c", "c", DbType::MySQL, m.host, m.port, m.user, m.password, database};
  s.catalog = database;
  Rng rng(20261217);
  run_server(s, mariadb_columns(rng));
  // By now run_server has ended the application's connection, and only this one still uses the
  // database.
  s.run("DROP DATABASE " + database);
}

// ---- PostgreSQL ----

std::string pg_quoted(std::string_view text) {
  // Without a NUL a plain literal is enough: with PostgreSQL's standard strings a backslash has no
  // special meaning, so only the quote is doubled and `it's` becomes `'it''s'`.
  if (text.find('\0') == std::string_view::npos) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  }
  // Only an escape can write a NUL into the statement; the server refuses it in a text.
  std::string out = "E'";
  for (char c : text) {
    if (c == '\0') out += "\\x00";
    else if (c == '\'' || c == '\\') out += std::string("\\") + c;
    else out.push_back(c);
  }
  return out + "'";
}

// What a user means, by the forms the grid shows: hex as bytes in bytea, a
// year before 1 astronomically (-43 for 44 BC) and a year past 9999 with its "+".
std::string pg_meant(const Column& c, std::string_view, const std::string& typed, const Json&) {
  if (c.type == "bytea") {
    // The bytes are decoded and written again, so an upper-case prefix or digits make no
    // difference to the literal. A text that is not such hex goes on to the plain quoting and is
    // read by bytea's own rules.
    if (auto bytes = hex_literal_bytes(typed)) return "'\\x" + bytes_to_hex(*bytes) + "'";
  }
  // The prefix covers both timestamp and timestamptz. When pg_dated_text has nothing to give, the
  // text is quoted as typed.
  if (c.type == "date" || c.type.starts_with("timestamp")) {
    if (auto dated = pg_dated_text(typed)) return pg_quoted(*dated);
  }
  return pg_quoted(typed);
}

// A NUL typed into a PostgreSQL column is refused by the server, while the
// edit still cuts the text at the NUL and saves what comes before: those cases
// fail until that edit is mended.
std::vector<Column> postgres_columns(Rng& rng) {
  auto with = [&](std::vector<Typed> own) { return own + anything(rng); };
  auto bytea_literal = [](const std::string& hex) { return "'\\x" + hex + "'"; };
  std::vector<Typed> texts_any;
  for (int i = 0; i < 10; ++i) texts_any.push_back({random_text(rng)});
  // The year 0000 is 1 BC, so a year n below 1 is 1 - n BC: -4712 gives 4713 BC, the earliest year
  // of the type. 5874897 is the last year a date holds.
  std::vector<Typed> shown_dates = {meaning("-4712-01-01", "'4713-01-01 BC'"), meaning("-0043-03-15", "'0044-03-15 BC'"),
                                    meaning("0000-12-31", "'0001-12-31 BC'"), meaning("+10000-01-01", "'10000-01-01'"),
                                    {"5874897-12-31"}, {"infinity"}, {"-infinity"}, {"4713-01-01 BC"}};
  // A timestamp ends much earlier than a date, in the year 294276, so it has its own upper edge.
  std::vector<Typed> shown_stamps = {meaning("-4712-01-01 00:00:00", "'4713-01-01 00:00:00 BC'"),
                                     meaning("+10000-01-01 00:00:00", "'10000-01-01 00:00:00'"),
                                     {"294276-12-31 23:59:59.999999"}, {"infinity"}};
  std::vector<Typed> zoned = texts({"2024-01-01 10:00:00.123456+05:30", "2024-01-01T10:00:00.123456+00:00",
                                    "2024-01-01T10:00:00Z", "2024-01-01 10:00:00+15:59", "2024-01-01 10:00:00 PST"});
  // 24:00:00 is the last time PostgreSQL accepts, and a microsecond more is too much. `allballs`
  // is its word for 00:00:00.
  std::vector<Typed> times = texts({"00:00:00", "23:59:59.999999", "24:00:00", "24:00:00.000001", "23:59:59.9999995",
                                    "12:00:00.5", "1:2:3", "allballs"});
  for (int i = 0; i < 6; ++i) times.push_back({random_time(rng, 24)});
  // An offset may have seconds and goes up to 15:59 either way, so +16:00 is just outside.
  std::vector<Typed> zoned_times = texts({"00:00:00+15:59", "23:59:59.999999-15:59", "12:00:00+05:30:15",
                                          "12:00:00+16:00", "12:00:00"});
  for (int i = 0; i < 4; ++i) {
    const std::string time = random_time(rng, 24);
    // From -15 to 15. The cast comes before the subtraction because the drawn value is unsigned
    // and would wrap below 0.
    const int hours = static_cast<int>(below(rng, 31)) - 15;
    // The format always writes a sign and two digits, as in `+05` or `-15`. With minutes up to 59
    // the offset stays within the 15:59 limit.
    zoned_times.push_back({time + fmt::format("{:+03}:{}", hours, two(below(rng, 60)))});
  }
  std::vector<Typed> docs = texts({"{\"a\": [1, 2.50]}", "null", "\"text\"", "[]", "{\"k\" : 1e400, \"k\": 2}",
                                   "12345678901234567890.10", "{", " [1] ", "true", "\"\\u0000\"", "\"\\ud800\""});
  for (int i = 0; i < 4; ++i) {
    const std::string t = random_text(rng);
    docs.push_back({Json{{"t", t}, {"n", rng()}}.dump()});
  }
  // The types `mood` and `positive` are not built in; the test creates them before run_server
  // makes the table.
  return {
      {"bool", with(texts({"true", "false", "t", "f", "yes", "no", "on", "off", "1", "0", "TRUE", " true ", "maybe"}))},
      {"int2", with(integers(rng, INT16_MIN, INT16_MAX))},
      {"int4", with(integers(rng, INT32_MIN, INT32_MAX))},
      {"int8", with(integers(rng, INT64_MIN, INT64_MAX) + texts({"9007199254740993", "99999999999999999999"}))},
      {"numeric", with(decimals(rng, 120, 60) + texts({"NaN", "Infinity", "-Infinity", "1e131072", "12345678901234567890123"}))},
      {"numeric(10,2)", with(decimals(rng, 10, 2))},
      {"float4", with(floats(rng) + texts({"NaN", "Infinity", "-Infinity"}))},
      {"float8", with(doubles(rng) + texts({"NaN", "Infinity", "-Infinity"}))},
      {"money", with(texts({"-92233720368547758.08", "92233720368547758.07", "92233720368547758.08", "$1,000.50", "1.005"}))},
      {"\"char\"", with(texts({"a", "ab", "\xc3\xa9"}))},
      {"bpchar(4)", with(texts({"ab", "abcd", "abcde", "ab  ", "abcd  "}) + texts_any)},
      {"varchar(100)", with(texts({"0x41", "_x0041_", "'", "\\", "null"}) + texts_any)},
      {"text", with(texts_any)},
      {"bytea", with(hex_bytes(rng, 300, bytea_literal) + texts({"\\x41", "\\\\", "0x4", "abc"}))},
      {"date", with(dates(rng) + shown_dates)},
      {"time", with(times)},
      {"timetz", with(zoned_times)},
      {"timestamp", with(date_times(rng) + shown_stamps)},
      {"timestamptz", with(date_times(rng) + shown_stamps + zoned)},
      {"interval", with(texts({"1 year 2 mons 3 days 04:05:06.789", "P1Y2M", "-178000000 years", "178000001 years", "5",
                               "1.5", "@ 1 minute ago"}))},
      {"bit(4)", with(texts({"0000", "1111", "111", "11111", "2"}))},
      {"varbit", with(texts({"", "101", "102"}))},
      {"uuid", with(texts({"00000000-0000-0000-0000-000000000000", "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF",
                           "{123e4567-e89b-12d3-a456-426614174000}", "123e4567e89b12d3a456426614174000", "123"}))},
      {"json", with(docs)},
      {"jsonb", with(docs)},
      {"xml", with(texts({"<a b=\"c\">&amp;</a>", "<a>", "text"}))},
      {"inet", with(texts({"192.168.0.1/24", "::ffff:1.2.3.4", "256.0.0.0", "10.0.0.0/33"}))},
      {"cidr", with(texts({"10.0.0.0/8", "10.0.0.1/8", "2001:db8::/32"}))},
      {"macaddr", with(texts({"08:00:2b:01:02:03", "08-00-2b-01-02-03", "0800.2b01.0203", "08:00:2b:01:02"}))},
      {"point", with(texts({"(1.5,-2.25)", "(1e300,-1e-300)", "1,2", "(1,2,3)", "(1e400,0)"}))},
      {"int4range", with(texts({"[1,10)", "empty", "(,)", "[10,1)", "[1,10]"}))},
      {"tsvector", with(texts({"a:1 fat:2 cat:3", "'it''s'", "a:0"}))},
      {"mood", with(texts({"happy", "sad", "Happy"}))},
      {"positive", with(texts({"1", "0", "2147483647"}))},
      {"int4[]", with(texts({"{1,NULL,3}", "{}", "[0:1]={1,2}", "{1,", "{{1},{2}}"}))},
      {"text[]", with(texts({"{\"a b\",\"c\\\"d\",NULL,\"NULL\"}", "{a,b}", "{", "{\"\\\\\"}"}))},
  };
}

TEST(EditDifferential, PostgresEditsStoreWhatTheClientStoresForTheValueMeant) {
  KAVRIN_PG_SERVER_OR_SKIP(server);
  kavrin::testing::PgScratchDatabase scratch(server);
  // Declared after `scratch` and so destroyed before it, which means this connection is closed by
  // the time the scratch database object goes away.
  std::unique_ptr<PGconn, void (*)(PGconn*)> conn(PQconnectdb(scratch.url().c_str()), PQfinish);
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
  PGconn* c = conn.get();
  Server s;
  s.quote = "\"";
  auto exec = [c](const std::string& sql) {
    return std::unique_ptr<PGresult, void (*)(PGresult*)>(PQexec(c, sql.c_str()), PQclear);
  };
  s.run = [exec](const std::string& sql) -> std::optional<std::string> {
    auto r = exec(sql);
    // Any other status counts as a refusal, also one that is not an SQL error.
    const auto status = PQresultStatus(r.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return std::nullopt;
    // The server's message, as the driver's text begins.
    std::string message = PQresultErrorField(r.get(), PG_DIAG_MESSAGE_PRIMARY);
    return message;
  };
  // The session the app's connections have.
  ASSERT_EQ(s.run("SET DateStyle TO ISO; SET extra_float_digits TO 3"), std::nullopt);
  ASSERT_EQ(s.run("CREATE TYPE mood AS ENUM ('happy', 'sad'); CREATE DOMAIN positive AS int CHECK (VALUE > 0)"),
            std::nullopt);
  s.read_cell = [exec](const std::string& sql) -> std::optional<std::string> {
    auto r = exec(sql);
    EXPECT_EQ(PQresultStatus(r.get()), PGRES_TUPLES_OK) << PQresultErrorMessage(r.get());
    // Anything but exactly one row reads as NULL, as does a failed query, which the line above has
    // reported.
    if (PQntuples(r.get()) != 1 || PQgetisnull(r.get(), 0, 0)) return std::nullopt;
    return std::string(PQgetvalue(r.get(), 0, 0), PQgetlength(r.get(), 0, 0));
  };
  // Compares each value in its type's own output form, so the numerics 1.5 and 1.50 count as
  // different.
  s.read = "{}::text";
  // The updated table keeps its name and the twin is `b`. PostgreSQL does not allow a table name
  // before the column on the left of SET.
  s.copy_twin = "UPDATE d SET {0} = b.{0} FROM d b WHERE d.id = 1 AND b.id = 2";
  s.meant = pg_meant;
  s.connection = ConnectionConfig{"c", "c", DbType::PostgreSQL, server.host, server.port, server.user,
                                  server.password, scratch.name()};
  Rng rng(20261218);
  run_server(s, postgres_columns(rng));
}

// ---- SQLite ----

std::vector<Column> sqlite_columns(Rng& rng) {
  // Each column type gets this same list, because an SQLite column's declared type only suggests
  // how a value is stored: the same text may end as an integer, a real or a text.
  std::vector<Typed> values = texts({"9223372036854775807", "-9223372036854775808", "9223372036854775808", "0",
                                     "-0", "0.1", "-0.0", "1.7976931348623157e308", "1e309", "5e-324", "Infinity",
                                     "-Infinity", "NaN", "true", "false", "0x", "0x00FF", "0XC328", "0x4", "12",
                                     " 12 ", "2024-02-29", "2024-02-29 12:00:00.5"});
  values = values + doubles(rng);
  values = values + integers(rng, INT64_MIN, INT64_MAX);
  std::vector<Column> out;
  // The empty name declares a column with no type at all, for which SQLite converts nothing.
  for (const char* type : {"INTEGER", "BIGINT", "REAL", "DOUBLE", "NUMERIC", "DECIMAL(10,2)", "BOOLEAN", "DATE",
                           "DATETIME", "TIME", "TEXT", "VARCHAR(10)", "BLOB", ""}) {
    out.push_back({type, values + anything(rng)});
  }
  return out;
}

TEST(EditDifferential, SqliteEditsStoreWhatTheClientStoresForTheValueMeant) {
  // In memory where the machine has a folder for it: the run commits a thousand times and need wait for no disk.
  std::optional<kavrin::testing::ScopedEnv> in_memory;
  if (std::filesystem::is_directory("/dev/shm")) in_memory.emplace("TMPDIR", "/dev/shm");
  kavrin::testing::TempDir dir;
  // Only the making of the folder needed the changed variable, so it is ended before anything else
  // runs.
  in_memory.reset();
  const std::string path = (dir / "d.db").string();
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> conn(raw, sqlite3_close);
  // The application writes to the same file over its own connection. Waiting up to five seconds
  // for its lock keeps a busy file from being taken for a refused value.
  sqlite3_busy_timeout(raw, 5000);
  Server s;
  s.quote = "\"";
  s.run = [raw](const std::string& sql) -> std::optional<std::string> {
    char* error = nullptr;
    if (sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK) return std::nullopt;
    std::string message = error ? error : "";
    // The message belongs to SQLite and is copied before it is freed; freeing a null pointer does
    // nothing.
    sqlite3_free(error);
    return message;
  };
  s.read_cell = [raw](const std::string& sql) -> std::optional<std::string> {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
    std::optional<std::string> out;
    if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) != SQLITE_NULL) {
      out = std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), sqlite3_column_bytes(stmt, 0));
    }
    sqlite3_finalize(stmt);
    return out;
  };
  // The storage class comes first, so the integer 12 (`integer:3132`) and the text '12'
  // (`text:3132`) differ though their hex is the same. Reals are printed with 17 digits, enough to
  // tell any two doubles apart. A NULL cell reads as `null:`, not as nothing.
  s.read = "typeof({0}) || ':' || CASE typeof({0}) WHEN 'real' THEN printf('%!.17g', {0}) ELSE hex({0}) END";
  s.copy_twin = "UPDATE d SET {0} = (SELECT {0} FROM d WHERE id = 2) WHERE id = 1";
  s.meant = [](const Column&, std::string_view type, const std::string& typed, const Json& sent) {
    return kavrin::testing::sqlite_meant_literal(type, typed, sent);
  };
  // The file's path stands where the other servers give their host, and there is no port or user
  // to name.
  s.connection = ConnectionConfig{"c", "c", DbType::SQLite, path, 0, ""};
  Rng rng(20261219);
  run_server(s, sqlite_columns(rng));
}

}  // namespace
}  // namespace kavrin::edit_differential

#include "models/records.hpp"

namespace kavrin {

std::string_view db_type_json_text(DbType t) {
  switch (t) {
    case DbType::MySQL: return "mySQL";
    case DbType::PostgreSQL: return "postgreSQL";
    case DbType::SQLServer: return "sqlServer";
    case DbType::SQLite: return "sqlite";
    case DbType::Oracle: return "oracle";
    case DbType::MongoDB: return "mongoDB";
  }
  return "mySQL";
}

std::string_view db_type_display_name(DbType t) {
  switch (t) {
    case DbType::MySQL: return "MySQL";
    case DbType::PostgreSQL: return "PostgreSQL";
    case DbType::SQLServer: return "SQLServer";
    case DbType::SQLite: return "SQLite";
    case DbType::Oracle: return "Oracle";
    case DbType::MongoDB: return "MongoDB";
  }
  return "MySQL";
}

std::optional<DbType> db_type_from_json_text(std::string_view text) {
  for (DbType t : kAllDbTypes)
    if (db_type_json_text(t) == text) return t;
  return std::nullopt;
}

namespace {

template <class N>
Error unknown_variant(const N& n, std::string_view text) {
  std::string expected;
  for (DbType t : kAllDbTypes) {
    if (!expected.empty()) expected += ", ";
    expected += fmt::format("`{}`", db_type_json_text(t));
  }
  return make_error(fmt::format("unknown variant `{}`, expected one of {}{}", text, expected, n.where()));
}

}  // namespace

template <class N>
Status Codec<DbType>::read_any(const N& n, DbType& out) {
  using json_read::Kind;
  if (n.kind() == Kind::String) {
    auto t = db_type_from_json_text(n.get_string());
    if (!t) return unknown_variant(n, n.get_string());
    out = *t;
    return {};
  }
  if (n.kind() == Kind::Object && n.size() == 1) {
    // The externally tagged form of a unit variant: {"mySQL": null}.
    return n.for_each_member([&](std::string_view key, const N& value) -> Status {
      auto t = db_type_from_json_text(key);
      if (!t) return unknown_variant(value, key);
      if (value.kind() != Kind::Null) return json_read::invalid_type(value, "unit variant");
      out = *t;
      return {};
    });
  }
  return json_read::invalid_type(n, "enum DbType");
}

template Status Codec<DbType>::read_any(const json_read::DomNode&, DbType&);
template Status Codec<DbType>::read_any(const json_read::TextRef&, DbType&);

Json cell_to_json(const Cell& c) {
  struct Visitor {
    Json operator()(std::monostate) const { return nullptr; }
    Json operator()(bool v) const { return v; }
    Json operator()(int64_t v) const { return v; }
    Json operator()(uint64_t v) const { return v; }
    Json operator()(double v) const { return std::isfinite(v) ? Json(v) : Json(nullptr); }
    Json operator()(const std::string& v) const { return v; }
    Json operator()(const RawJson& v) const {
      auto parsed = parse_json(v.text);
      return parsed ? std::move(parsed).value() : Json(v.text);
    }
  };
  return std::visit(Visitor{}, c);
}

void write_cell(JsonWriter& w, const Cell& c) {
  struct Visitor {
    JsonWriter& w;
    void operator()(std::monostate) const { w.null(); }
    void operator()(bool v) const { w.boolean(v); }
    void operator()(int64_t v) const { w.integer(v); }
    void operator()(uint64_t v) const { w.unsigned_integer(v); }
    void operator()(double v) const { w.floating(v); }
    void operator()(const std::string& v) const { w.string(v); }
    void operator()(const RawJson& v) const { w.raw(v.text); }
  };
  std::visit(Visitor{w}, c);
}

void Rows::add_row(std::vector<Cell> row) {
  if (width_ == 0) {
    ++row_count_;
    return;
  }
  for (auto& c : row) push_cell(std::move(c));
}

namespace {

// For each distinct column name in first-occurrence order, the index of the
// column whose value the row object holds (the last of that name).
std::vector<std::pair<size_t, size_t>> member_layout(const std::vector<std::string>& columns, size_t width) {
  std::vector<std::pair<size_t, size_t>> layout;  // (name index, value index)
  size_t n = std::min(columns.size(), width);
  std::unordered_map<std::string_view, size_t> position;
  position.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto [it, inserted] = position.emplace(columns[i], layout.size());
    if (inserted) {
      layout.emplace_back(i, i);
    } else {
      layout[it->second].second = i;
    }
  }
  return layout;
}

}  // namespace

Json Rows::row_json(size_t row, const std::vector<std::string>& columns) const {
  if (json_rows_) return (*json_rows_)[row];
  if (text_rows_) return cell_to_json(RawJson{(*text_rows_)[row]});
  Json obj = Json::object();
  for (auto [name, value] : member_layout(columns, width_)) obj[columns[name]] = cell_to_json(cell(row, value));
  return obj;
}

void Rows::write(JsonWriter& w, const std::vector<std::string>& columns) const {
  w.begin_array();
  if (json_rows_) {
    for (const auto& r : *json_rows_) w.value(r);
  } else if (text_rows_) {
    size_t total = text_rows_->size();  // the commas
    for (const auto& r : *text_rows_) total += r.size();
    w.reserve(w.str().size() + total + 64);
    for (const auto& r : *text_rows_) w.raw(r);
  } else {
    auto layout = member_layout(columns, width_);
    // Each key is escaped once, not once per row.
    std::vector<std::string> keys;
    keys.reserve(layout.size());
    for (auto [name, value] : layout) {
      std::string k;
      append_json_string(k, columns[name]);
      keys.push_back(std::move(k));
    }
    size_t rows = size();
    auto write_row = [&](JsonWriter& out, size_t r) {
      out.begin_object();
      for (size_t m = 0; m < layout.size(); ++m) {
        out.escaped_key(keys[m]);
        write_cell(out, cell(r, layout[m].second));
      }
      out.end_object();
    };
    // A large result's text is reserved at once, from rows sampled across it:
    // growing a string of hundreds of megabytes by doubling would touch up to
    // twice the memory and copy it all along the way.
    constexpr size_t kSamples = 512;
    if (rows > 8 * kSamples) {
      JsonWriter sample;
      for (size_t i = 0; i < kSamples; ++i) write_row(sample, i * (rows / kSamples));
      const size_t per_row = sample.str().size() / kSamples + 1;  // + the comma
      const size_t estimate = per_row * rows;
      w.reserve(w.str().size() + estimate + estimate / 32 + 64);
    }
    for (size_t r = 0; r < rows; ++r) {
      write_row(w, r);
    }
  }
  w.end_array();
}

}  // namespace kavrin

// Window commands: the settings, history, import and export windows. Each
// builds its window's route, a page of the embedded front end whose query
// string carries the context, and asks the shell for the window; the shell
// refuses a label that is already open. Nothing about the window is kept.
//
// Every value in a route is percent-encoded, the connection id and the source
// type too: the ids the pages make are letters and digits, which encoding
// leaves as they are, and any other value can no longer split the query string.

#include <string>
#include <string_view>
#include <vector>

#include "commands/command_areas.hpp"
#include "common/percent_encoding.hpp"
#include "models/records.hpp"

namespace kavrin::commands {
namespace {

struct WindowKind {
  std::string_view label;
  std::string_view title;
  int width;
  int height;
};

constexpr WindowKind kSettings{"settings", "Settings", 800, 600};
constexpr WindowKind kHistory{"history", "Query History & Sessions", 1100, 750};
constexpr WindowKind kImport{"import", "Import Data", 900, 700};
// One export window at a time, whichever command opened it.
constexpr WindowKind kExport{"export", "Export Data", 800, 700};

// A route under construction: "/page?key=value&key=value".
class Route {
 public:
  explicit Route(std::string_view page) : text_(page) {}

  Route& add(std::string_view key, std::string_view value) {
    text_ += text_.find('?') == std::string::npos ? '?' : '&';
    text_ += key;
    text_ += '=';
    text_ += percent_encode(value);
    return *this;
  }
  // Present (even when empty) or left out.
  Route& add_if(std::string_view key, const OptText& value) {
    if (value) add(key, *value);
    return *this;
  }
  // Each name encoded on its own; the commas between them stay literal.
  Route& add_list(std::string_view key, const std::vector<std::string>& values) {
    add(key, std::string_view());
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) text_ += ',';
      text_ += percent_encode(values[i]);
    }
    return *this;
  }
  const std::string& str() const { return text_; }

 private:
  std::string text_;
};

Status open_window(const app::AppHandle& app, const app::CallingWindow& caller, const WindowKind& kind,
                   std::string route) {
  app::WindowSpec spec;
  spec.label = kind.label;
  spec.url = std::move(route);
  spec.title = kind.title;
  spec.width = kind.width;
  spec.height = kind.height;
  spec.resizable = true;
  spec.opener = caller.label;
  return app.windows().create_window(spec);
}

Status open_settings(app::AppHandle app, app::CallingWindow caller) {
  return open_window(app, caller, kSettings, Route("/settings").add("window", "true").str());
}

Status open_history(app::AppHandle app, app::CallingWindow caller) {
  return open_window(app, caller, kHistory, Route("/history").add("window", "true").str());
}

Status open_import(app::AppHandle app, app::CallingWindow caller, std::string connection_id, OptText catalog,
                   OptText schema, OptText table_name) {
  return open_window(app, caller, kImport,
                     Route("/import")
                         .add("connectionId", connection_id)
                         .add_if("catalog", catalog)
                         .add_if("schema", schema)
                         .add_if("tableName", table_name)
                         .str());
}

Status open_export(app::AppHandle app, app::CallingWindow caller, std::string connection_id, std::string source_type,
                   OptText source_name, OptText catalog, OptText schema, OptText query,
                   std::optional<bool> is_current) {
  Route route("/export");
  route.add("connectionId", connection_id)
      .add("sourceType", source_type)
      .add_if("sourceName", source_name)
      .add_if("catalog", catalog)
      .add_if("schema", schema)
      .add_if("query", query);
  if (is_current.value_or(false)) route.add("isCurrent", "true");
  return open_window(app, caller, kExport, route.str());
}

Status open_export_multi(app::AppHandle app, app::CallingWindow caller, std::string connection_id,
                         std::vector<std::string> source_tables, OptText catalog, OptText schema) {
  return open_window(app, caller, kExport,
                     Route("/export")
                         .add("connectionId", connection_id)
                         .add("sourceType", "multi")
                         .add_list("sourceTables", source_tables)
                         .add_if("catalog", catalog)
                         .add_if("schema", schema)
                         .str());
}

}  // namespace

void register_window_commands(CommandTable& table) {
  table.add<&open_settings>("open_settings", "app", "window");
  table.add<&open_history>("open_history", "app", "window");
  table.add<&open_import>("open_import", "app", "window", "connectionId", "catalog", "schema", "tableName");
  table.add<&open_export>("open_export", "app", "window", "connectionId", "sourceType", "sourceName", "catalog",
                          "schema", "query", "isCurrent");
  table.add<&open_export_multi>("open_export_multi", "app", "window", "connectionId", "sourceTables", "catalog",
                                "schema");
}

}  // namespace kavrin::commands

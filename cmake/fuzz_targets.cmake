# The libFuzzer targets: tests/fuzz/<name>_fuzz.cpp, one executable each, in
# a clang tree of their own (KAVRIN_FUZZ). The code they feed is compiled
# once, into one library with libFuzzer's coverage (-fsanitize=fuzzer-no-link),
# and every target links it; only a target's own file and its link take the
# fuzzer runtime. The linker takes from the library what each target uses.
#
# The library holds the records and their reader and the spreadsheet readers;
# a target that feeds another part adds that part's sources with
# FUZZ_SOURCES_<target> (they join the library) and its libraries with
# FUZZ_LIBS_<target>.
file(GLOB FUZZ_CORE_SOURCES CONFIGURE_DEPENDS src/common/*.cpp src/models/*.cpp src/platform/spreadsheet/*.cpp
  src/platform/process/limited_child.cpp)
pkg_check_modules(FUZZ_READER_LIBS REQUIRED IMPORTED_TARGET freexl libzip expat)
find_library(FUZZ_CSV_LIBRARY csv REQUIRED)
pkg_check_modules(FUZZ_BROTLI REQUIRED IMPORTED_TARGET libbrotlidec)
set(FUZZ_SOURCES_request_gate_fuzz src/shell/headless/request_gate.cpp src/platform/assets/asset_table.cpp)
set(FUZZ_LIBS_request_gate_fuzz PkgConfig::FUZZ_BROTLI)
set(FUZZ_SOURCES_parse_query_fuzz src/db/utils.cpp)
set(FUZZ_SOURCES_gguf_fuzz src/platform/llm/gguf.cpp src/platform/llm/mapped_file.cpp src/platform/llm/tensor_types.cpp)
pkg_check_modules(FUZZ_ONIG REQUIRED IMPORTED_TARGET oniguruma)
set(FUZZ_TOKENIZER_SOURCES src/platform/llm/bpe_tokenizer.cpp src/platform/llm/onig_regex.cpp
  src/platform/llm/tokenizer_json_scan.cpp)
set(FUZZ_SOURCES_tokenizer_json_fuzz ${FUZZ_TOKENIZER_SOURCES})
set(FUZZ_LIBS_tokenizer_json_fuzz PkgConfig::FUZZ_ONIG)
set(FUZZ_SOURCES_pretokenizer_fuzz ${FUZZ_TOKENIZER_SOURCES} tests/support/small_tokenizer.cpp)
set(FUZZ_LIBS_pretokenizer_fuzz PkgConfig::FUZZ_ONIG)
pkg_check_modules(FUZZ_MONGO REQUIRED IMPORTED_TARGET libmongoc-1.0 libbson-1.0)
set(FUZZ_SOURCES_mongo_query_fuzz src/db/mongo/query_text.cpp src/db/mongo/json_to_bson.cpp
  src/db/mongo/bson_to_json.cpp)
set(FUZZ_LIBS_mongo_query_fuzz PkgConfig::FUZZ_MONGO)
pkg_check_modules(FUZZ_SERVER_LIBS REQUIRED IMPORTED_TARGET libmariadb libpq sqlite3)
set(FUZZ_SOURCES_server_values_fuzz src/db/mysql/cells.cpp src/db/mysql/version.cpp src/db/edit_values.cpp
  src/db/utils.cpp src/db/postgres/value_conversion.cpp src/db/sqlite/sqlite_conversion.cpp
  src/db/sqlite/sqlite_handle.cpp)
set(FUZZ_LIBS_server_values_fuzz PkgConfig::FUZZ_SERVER_LIBS)
set(FUZZ_SOURCES_snapshot_stamp_fuzz src/workspace/snapshot_store.cpp src/platform/fs/file_io.cpp
  src/platform/fs/path_segment.cpp src/platform/fs/file_times.cpp)
set(FUZZ_SOURCES_ipc_arguments_fuzz src/commands/argument_reader.cpp src/app/event_bus.cpp)
set(FUZZ_SOURCES_page_message_fuzz src/shell/desktop/page_message.cpp)
find_library(FUZZ_SYBDB_LIBRARY sybdb REQUIRED)
set(FUZZ_SOURCES_sqlserver_values_fuzz src/db/sqlserver/sqlserver_values.cpp src/db/utils.cpp)
set(FUZZ_LIBS_sqlserver_values_fuzz ${FUZZ_SYBDB_LIBRARY})
set(FUZZ_SOURCES_bson_document_fuzz src/db/mongo/bson_to_json.cpp)
set(FUZZ_LIBS_bson_document_fuzz PkgConfig::FUZZ_MONGO)
pkg_check_modules(FUZZ_CURL REQUIRED IMPORTED_TARGET libcurl)
set(FUZZ_SOURCES_model_reply_fuzz src/ai/reply_records.cpp src/ai/prompt_parts.cpp src/platform/http/http_client.cpp)
set(FUZZ_LIBS_model_reply_fuzz PkgConfig::FUZZ_CURL)
set(FUZZ_SOURCES_prompt_parts_fuzz src/ai/prompt_parts.cpp)

file(GLOB FUZZ_TARGETS CONFIGURE_DEPENDS tests/fuzz/*_fuzz.cpp)
set(FUZZ_LIBRARY_SOURCES ${FUZZ_CORE_SOURCES})
set(FUZZ_LIBRARY_LIBS)
foreach(target_src ${FUZZ_TARGETS})
  get_filename_component(target_name ${target_src} NAME_WE)
  foreach(source ${FUZZ_SOURCES_${target_name}})
    get_filename_component(source ${source} ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
    list(APPEND FUZZ_LIBRARY_SOURCES ${source})
  endforeach()
  list(APPEND FUZZ_LIBRARY_LIBS ${FUZZ_LIBS_${target_name}})
endforeach()
list(REMOVE_DUPLICATES FUZZ_LIBRARY_SOURCES)
list(REMOVE_DUPLICATES FUZZ_LIBRARY_LIBS)

add_library(kavrin_fuzz_core STATIC ${FUZZ_LIBRARY_SOURCES})
target_include_directories(kavrin_fuzz_core PUBLIC src tests)
target_compile_options(kavrin_fuzz_core PRIVATE -fsanitize=fuzzer-no-link,address,undefined ${KAVRIN_WARNINGS})
target_link_libraries(kavrin_fuzz_core PUBLIC nlohmann_json::nlohmann_json fmt::fmt PkgConfig::ICU
  PkgConfig::FUZZ_READER_LIBS ${FUZZ_CSV_LIBRARY} ${FUZZ_LIBRARY_LIBS})

# `cmake --build <dir> --target fuzz_targets` builds them all.
add_custom_target(fuzz_targets)
foreach(target_src ${FUZZ_TARGETS})
  get_filename_component(target_name ${target_src} NAME_WE)
  add_executable(${target_name} ${target_src})
  target_compile_options(${target_name} PRIVATE -fsanitize=fuzzer,address,undefined ${KAVRIN_WARNINGS})
  target_link_options(${target_name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${target_name} PRIVATE kavrin_fuzz_core ${FUZZ_LIBS_${target_name}})
  add_dependencies(fuzz_targets ${target_name})
endforeach()

# The libFuzzer targets: tests/fuzz/<name>_fuzz.cpp, one executable each. They
# are built in the sanitized clang tree beside the tests and link the same
# core library, so the code is compiled once for both. The sources they feed
# carry libFuzzer's coverage (-fsanitize=fuzzer-no-link); only a target's own
# file and its link take the fuzzer runtime.
#
# Every target feeds the records and their reader and the spreadsheet readers;
# FUZZ_SOURCES_<target> names what else it feeds. A fed source outside the
# core library (a transport's) is compiled into the target itself.
file(GLOB FUZZ_COMMON_SOURCES CONFIGURE_DEPENDS src/common/*.cpp src/models/*.cpp src/platform/spreadsheet/*.cpp
  src/platform/process/limited_child.cpp)
set(FUZZ_SOURCES_request_gate_fuzz src/shell/headless/request_gate.cpp src/platform/assets/asset_table.cpp)
set(FUZZ_SOURCES_parse_query_fuzz src/db/utils.cpp)
set(FUZZ_SOURCES_request_head_fuzz src/shell/headless/request_gate.cpp)
set(FUZZ_SOURCES_xlsx_shared_strings_fuzz tests/support/zip_writer.cpp)
set(FUZZ_SOURCES_xlsx_sheet_fuzz tests/support/zip_writer.cpp)
set(FUZZ_SOURCES_xlsx_workbook_fuzz tests/support/zip_writer.cpp)
set(FUZZ_SOURCES_ods_sizes_fuzz tests/support/zip_writer.cpp)
set(FUZZ_SOURCES_xls_biff_fuzz tests/support/xls_writer.cpp)
set(FUZZ_SOURCES_gguf_fuzz src/platform/llm/gguf.cpp src/platform/llm/mapped_file.cpp src/platform/llm/tensor_types.cpp)
set(FUZZ_TOKENIZER_SOURCES src/platform/llm/bpe_tokenizer.cpp src/platform/llm/onig_regex.cpp
  src/platform/llm/tokenizer_json_scan.cpp)
set(FUZZ_SOURCES_tokenizer_json_fuzz ${FUZZ_TOKENIZER_SOURCES})
set(FUZZ_SOURCES_pretokenizer_fuzz ${FUZZ_TOKENIZER_SOURCES} tests/support/small_tokenizer.cpp)
set(FUZZ_SOURCES_mongo_query_fuzz src/db/mongo/query_text.cpp src/db/mongo/json_to_bson.cpp
  src/db/mongo/bson_to_json.cpp)
set(FUZZ_SOURCES_server_values_fuzz src/db/mysql/cells.cpp src/db/mysql/version.cpp src/db/edit_values.cpp
  src/db/utils.cpp src/db/postgres/value_conversion.cpp src/db/sqlite/sqlite_conversion.cpp
  src/db/sqlite/sqlite_handle.cpp)
set(FUZZ_SOURCES_snapshot_stamp_fuzz src/workspace/snapshot_store.cpp src/platform/fs/file_io.cpp
  src/platform/fs/path_segment.cpp src/platform/fs/file_times.cpp)
set(FUZZ_SOURCES_ipc_arguments_fuzz src/commands/argument_reader.cpp src/app/event_bus.cpp)
set(FUZZ_SOURCES_page_message_fuzz src/shell/desktop/page_message.cpp)
set(FUZZ_SOURCES_sqlserver_values_fuzz src/db/sqlserver/sqlserver_values.cpp src/db/utils.cpp)
set(FUZZ_SOURCES_bson_document_fuzz src/db/mongo/bson_to_json.cpp)
set(FUZZ_SOURCES_model_reply_fuzz src/ai/reply_records.cpp src/ai/prompt_parts.cpp src/platform/http/http_client.cpp)
set(FUZZ_SOURCES_prompt_parts_fuzz src/ai/prompt_parts.cpp)

file(GLOB FUZZ_TARGETS CONFIGURE_DEPENDS tests/fuzz/*_fuzz.cpp)
set(FUZZ_FED_SOURCES ${FUZZ_COMMON_SOURCES})
foreach(target_src ${FUZZ_TARGETS})
  get_filename_component(target_name ${target_src} NAME_WE)
  foreach(source ${FUZZ_SOURCES_${target_name}})
    get_filename_component(source ${source} ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
    list(APPEND FUZZ_FED_SOURCES ${source})
  endforeach()
endforeach()
list(REMOVE_DUPLICATES FUZZ_FED_SOURCES)
set(FUZZ_CORE_FED ${FUZZ_FED_SOURCES})
list(FILTER FUZZ_CORE_FED INCLUDE REGEX "^${CMAKE_SOURCE_DIR}/src/")
list(FILTER FUZZ_CORE_FED EXCLUDE REGEX "/src/shell/")
# Those sources are compiled in batches of their own with that option; the
# optimised ones (the test tree's hot sources) carry it in their own part.
target_compile_options(kavrin_core_hot PRIVATE -fsanitize=fuzzer-no-link)
list(REMOVE_ITEM FUZZ_CORE_FED ${KAVRIN_HOT_SOURCES})
kavrin_core_part(kavrin_core_fed SOURCES ${FUZZ_CORE_FED} OPTIONS -fsanitize=fuzzer-no-link)

# `cmake --build <dir> --target fuzz_targets` builds them all.
add_custom_target(fuzz_targets)
foreach(target_src ${FUZZ_TARGETS})
  get_filename_component(target_name ${target_src} NAME_WE)
  set(own_sources)
  foreach(source ${FUZZ_SOURCES_${target_name}})
    if(source MATCHES "^(src/shell/|tests/)")
      list(APPEND own_sources ${CMAKE_SOURCE_DIR}/${source})
    endif()
  endforeach()
  add_executable(${target_name} ${target_src} ${own_sources})
  target_include_directories(${target_name} PRIVATE tests)
  # Compiled as the fed sources are, so they share those sources' precompiled
  # header instead of parsing the common headers once per target; the fuzzer's
  # runtime and its main come in at the link.
  target_compile_options(${target_name} PRIVATE -fsanitize=fuzzer-no-link ${KAVRIN_WARNINGS})
  target_precompile_headers(${target_name} REUSE_FROM kavrin_core_fed)
  target_link_options(${target_name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${target_name} PRIVATE kavrin_core)
  add_dependencies(fuzz_targets ${target_name})
endforeach()

# Start-up, the command layer and the loopback transport: the embedded front
# end in the core, the log facade's library, and the kavrin-headless binary.

enable_language(ASM)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_program(NODE_PROGRAM node REQUIRED)

# The front end's build output when it exists, otherwise the placeholder
# page. Both folders are globbed at every build, so a new or changed file
# repacks the table (and a dist folder that appears switches to it).
file(GLOB_RECURSE KAVRIN_DIST_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/frontend/dist/*)
file(GLOB_RECURSE KAVRIN_PLACEHOLDER_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/frontend/placeholder/*)
if(EXISTS ${CMAKE_SOURCE_DIR}/frontend/dist/index.html)
  set(KAVRIN_FRONTEND_DIR ${CMAKE_SOURCE_DIR}/frontend/dist)
  set(KAVRIN_FRONTEND_FILES ${KAVRIN_DIST_FILES})
else()
  set(KAVRIN_FRONTEND_DIR ${CMAKE_SOURCE_DIR}/frontend/placeholder)
  set(KAVRIN_FRONTEND_FILES ${KAVRIN_PLACEHOLDER_FILES})
endif()

set(KAVRIN_ASSET_BLOB ${CMAKE_BINARY_DIR}/generated/frontend_assets.bin)
set(KAVRIN_ASSET_ASM ${CMAKE_BINARY_DIR}/generated/frontend_assets.S)
add_custom_command(
  OUTPUT ${KAVRIN_ASSET_BLOB}
  COMMAND ${NODE_PROGRAM} ${CMAKE_SOURCE_DIR}/cmake/pack_assets.mjs ${KAVRIN_FRONTEND_DIR} ${KAVRIN_ASSET_BLOB}
  DEPENDS ${KAVRIN_FRONTEND_FILES} ${CMAKE_SOURCE_DIR}/cmake/pack_assets.mjs
  COMMENT "Packing the front end from ${KAVRIN_FRONTEND_DIR}"
  VERBATIM)
configure_file(${CMAKE_SOURCE_DIR}/cmake/frontend_assets.S.in ${KAVRIN_ASSET_ASM} @ONLY)
set_source_files_properties(${KAVRIN_ASSET_ASM} PROPERTIES OBJECT_DEPENDS ${KAVRIN_ASSET_BLOB})
target_sources(kavrin_core PRIVATE ${KAVRIN_ASSET_ASM})

# The loopback HTTP + server-sent-events transport and its binary.
file(GLOB KAVRIN_HTTP_TRANSPORT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/headless/*.cpp)
add_executable(kavrin-headless ${CMAKE_SOURCE_DIR}/src/main_headless.cpp ${KAVRIN_HTTP_TRANSPORT_SOURCES})
target_compile_options(kavrin-headless PRIVATE ${KAVRIN_WARNINGS})
target_link_libraries(kavrin-headless PRIVATE kavrin_core PkgConfig::HTTPLIB)
set_target_properties(kavrin-headless PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# The transport tests start the binary that lies beside kavrin_tests.
cmake_language(DEFER CALL add_dependencies kavrin_tests kavrin-headless)

# XLS workbooks are read in this child program, never in the app itself.
add_executable(kavrin-xls-reader ${CMAKE_SOURCE_DIR}/src/main_xls_reader.cpp)
target_compile_options(kavrin-xls-reader PRIVATE ${KAVRIN_WARNINGS})
target_link_libraries(kavrin-xls-reader PRIVATE kavrin_core)
set_target_properties(kavrin-xls-reader PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_dependencies(kavrin-headless kavrin-xls-reader)
cmake_language(DEFER CALL add_dependencies kavrin_tests kavrin-xls-reader)

# The desktop application: the core behind the GTK + WebKitGTK shell.
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
file(GLOB KAVRIN_SHELL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/desktop/*.cpp)
# The server of large replies judges requests with the loopback transport's gate.
add_executable(kavrin ${CMAKE_SOURCE_DIR}/src/main.cpp ${KAVRIN_SHELL_SOURCES}
  ${CMAKE_SOURCE_DIR}/src/shell/headless/request_gate.cpp)
target_compile_options(kavrin PRIVATE ${KAVRIN_WARNINGS})
target_link_libraries(kavrin PRIVATE kavrin_core PkgConfig::WEBKITGTK)
add_dependencies(kavrin kavrin-xls-reader)
set_target_properties(kavrin PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
# Sanitized, the app's shared-pointer helpers check the dynamic type of what
# they release; JavaScriptCore, built without RTTI, must not call them.
target_link_options(kavrin PRIVATE -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/desktop_exports.map)
set_property(TARGET kavrin APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/desktop_exports.map)

# The tests' stand-ins for HTTP services (the model services) are cpp-httplib servers.
cmake_language(DEFER CALL target_link_libraries kavrin_tests PRIVATE PkgConfig::HTTPLIB)

# Writes the small models the headless tests hand to the built-in back end.
add_executable(make_tiny_model ${CMAKE_SOURCE_DIR}/tests/tools/make_tiny_model.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/tiny_qwen2.cpp ${CMAKE_SOURCE_DIR}/tests/support/gguf_writer.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/small_tokenizer.cpp)
target_include_directories(make_tiny_model PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(make_tiny_model PRIVATE kavrin_core)
set_target_properties(make_tiny_model PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

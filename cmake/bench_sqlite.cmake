# ---- SQLite backend benchmarks: bench/sqlite/bench_sqlite_*.cpp, one binary each ----
file(GLOB BENCH_SQLITE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/sqlite/bench_sqlite_*.cpp)
# The whole path through kavrin-headless is timed with cpp-httplib's client.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
foreach(bench_src ${BENCH_SQLITE_SOURCES})
  get_filename_component(bench_name ${bench_src} NAME_WE)
  add_executable(${bench_name} ${bench_src})
  target_compile_options(${bench_name} PRIVATE ${KAVRIN_WARNINGS})
  target_link_libraries(${bench_name} PRIVATE kavrin_core)
  target_link_libraries(${bench_name} PRIVATE PkgConfig::HTTPLIB)
  add_dependencies(${bench_name} kavrin-headless)
endforeach()

# PostgreSQL backend benchmark: a large SELECT to its JSON reply against psql.
# The whole path through kavrin-headless is timed with cpp-httplib's client.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_executable(bench_postgres_select bench/postgres/bench_postgres_select.cpp)
target_compile_options(bench_postgres_select PRIVATE ${KAVRIN_WARNINGS})
target_link_libraries(bench_postgres_select PRIVATE kavrin_core)
target_link_libraries(bench_postgres_select PRIVATE PkgConfig::HTTPLIB)
add_dependencies(bench_postgres_select kavrin-headless)

# MySQL/MariaDB backend benchmark: a large table read to its JSON reply against the mariadb client.
# The whole path through kavrin-headless is timed with cpp-httplib's client.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_executable(bench_mysql_select bench/mysql/bench_mysql_select.cpp)
target_compile_options(bench_mysql_select PRIVATE ${KAVRIN_WARNINGS})
target_link_libraries(bench_mysql_select PRIVATE kavrin_core)
target_link_libraries(bench_mysql_select PRIVATE PkgConfig::HTTPLIB)
add_dependencies(bench_mysql_select kavrin-headless)

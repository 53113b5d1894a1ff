# MySQL/MariaDB backend benchmark: a large table read to its JSON reply against the mariadb client.
add_executable(bench_mysql_select bench/mysql/bench_mysql_select.cpp)
target_compile_options(bench_mysql_select PRIVATE ${KAVRIN_WARNINGS})
target_link_libraries(bench_mysql_select PRIVATE kavrin_core)

# PostgreSQL backend benchmark: a large SELECT to its JSON reply against psql.
add_executable(bench_postgres_select bench/postgres/bench_postgres_select.cpp)
target_compile_options(bench_postgres_select PRIVATE ${KAVRIN_WARNINGS})
target_link_libraries(bench_postgres_select PRIVATE kavrin_core)

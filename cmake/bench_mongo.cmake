# MongoDB backend benchmark: a large find to its JSON reply against libmongoc + libbson's writer.
add_executable(bench_mongo_find bench/mongo/bench_mongo_find.cpp tests/fakes/mongo_server.cpp)
target_include_directories(bench_mongo_find PRIVATE tests)
target_compile_options(bench_mongo_find PRIVATE ${KAVRIN_WARNINGS})
target_link_libraries(bench_mongo_find PRIVATE kavrin_core)

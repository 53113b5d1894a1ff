# Targets and libraries beyond the core library; included by the top CMakeLists.

# ---- SQLite backend benchmark ----
include(${CMAKE_CURRENT_LIST_DIR}/bench_sqlite.cmake)

# ---- PostgreSQL backend benchmark ----
include(${CMAKE_CURRENT_LIST_DIR}/bench_postgres.cmake)

# ---- start-up, embedded front end, kavrin-headless ----
include(${CMAKE_CURRENT_LIST_DIR}/app_targets.cmake)

# ---- MongoDB backend benchmark ----
include(${CMAKE_CURRENT_LIST_DIR}/bench_mongo.cmake)

# ---- built-in model benchmark ----
include(${CMAKE_CURRENT_LIST_DIR}/bench_llm.cmake)

# ---- desktop benchmark peer (needs the shell's WebKitGTK target above) ----
include(${CMAKE_CURRENT_LIST_DIR}/bench_desktop.cmake)

# ---- MySQL/MariaDB backend benchmark ----
include(${CMAKE_CURRENT_LIST_DIR}/bench_mysql.cmake)

# ---- import and export benchmarks ----
include(${CMAKE_CURRENT_LIST_DIR}/bench_transfer.cmake)

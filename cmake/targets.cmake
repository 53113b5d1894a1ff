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

# `benchmarks` builds every benchmark. The test tree leaves them out of its
# default build: they are measured, and built by `make test`, in the shipped tree.
add_custom_target(benchmarks)
get_property(kavrin_targets DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
foreach(target ${kavrin_targets})
  if(target MATCHES "^(bench_|peer_)")
    add_dependencies(benchmarks ${target})
    if(KAVRIN_SANITIZE)
      set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
  endif()
endforeach()

# ---- import and export benchmarks: bench/transfer/bench_transfer_*.cpp, one binary each ----
file(GLOB BENCH_TRANSFER_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/transfer/bench_transfer_*.cpp)
foreach(bench_src ${BENCH_TRANSFER_SOURCES})
  get_filename_component(bench_name ${bench_src} NAME_WE)
  add_executable(${bench_name} ${bench_src})
  target_compile_options(${bench_name} PRIVATE ${KAVRIN_WARNINGS})
  target_link_libraries(${bench_name} PRIVATE kavrin_core)
endforeach()
# The peers benchmark starts kavrin-headless and asks it over HTTP.
if(TARGET bench_transfer_peers AND TARGET PkgConfig::HTTPLIB)
  target_link_libraries(bench_transfer_peers PRIVATE PkgConfig::HTTPLIB)
endif()

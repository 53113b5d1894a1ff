# ---- built-in model benchmarks: bench/llm/bench_llm_*.cpp, one binary each ----
file(GLOB BENCH_LLM_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/llm/bench_llm_*.cpp)
foreach(bench_src ${BENCH_LLM_SOURCES})
  get_filename_component(bench_name ${bench_src} NAME_WE)
  add_executable(${bench_name} ${bench_src} ${CMAKE_SOURCE_DIR}/tests/support/gguf_writer.cpp)
  target_include_directories(${bench_name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(${bench_name} PRIVATE ${KAVRIN_WARNINGS})
  target_link_libraries(${bench_name} PRIVATE kavrin_core)
endforeach()

# ---- desktop benchmark: the peer program (bench/desktop/bench_desktop.mjs drives both) ----
add_executable(peer_blank_webview ${CMAKE_SOURCE_DIR}/bench/desktop/peer_blank_webview.cpp)
target_compile_options(peer_blank_webview PRIVATE ${KAVRIN_WARNINGS})
target_link_libraries(peer_blank_webview PRIVATE PkgConfig::WEBKITGTK)
set_target_properties(peer_blank_webview PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

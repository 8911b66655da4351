# What tovrin-guard costs on loopback (bench/guard): a velocity command's added latency,
# relaying a 320x240 camera at 10 Hz (CPU), and its memory over a long session; the
# program run as a child process.
if(NOT TARGET tovrin_test_support)
    add_subdirectory(${PROJECT_SOURCE_DIR}/tests/support ${PROJECT_BINARY_DIR}/tests/support)
endif()
add_executable(bench_guard guard/bench_guard.cpp)
target_include_directories(bench_guard PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(bench_guard PRIVATE tovrin_guard tovrin_sim tovrin_test_support)
add_dependencies(bench_guard tovrin-guard)
target_compile_definitions(bench_guard PRIVATE
    TOVRIN_GUARD_EXECUTABLE="$<TARGET_FILE:tovrin-guard>")

# The network fuzzer against the kit's Player, through the guard or straight.
add_executable(bench_guard_fuzz guard/bench_guard_fuzz.cpp)
target_include_directories(bench_guard_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(bench_guard_fuzz PRIVATE tovrin_guard)
target_compile_definitions(bench_guard_fuzz PRIVATE TOVRIN_PLAYER_KIT="${TOVRIN_INTEROP_KIT}")

# The shield's figures: --camera-jpeg with many readers of one camera, the idle flood.
add_executable(bench_guard_shield guard/bench_guard_shield.cpp)
target_include_directories(bench_guard_shield PRIVATE ${PROJECT_SOURCE_DIR}/tests
    ${PROJECT_SOURCE_DIR}/tests/simulator ${PROJECT_SOURCE_DIR}/guard/src)
target_link_libraries(bench_guard_shield PRIVATE tovrin_guard tovrin_sim tovrin_sim_testsupport
    tovrin_test_support)

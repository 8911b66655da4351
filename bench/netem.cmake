# Over an emulated slow, lossy link between network namespaces (bench/netem/run.sh): the
# same program built against the project's layer and against a real libplayerc++.
if(NOT TARGET tovrin_test_netem)
    add_subdirectory(${PROJECT_SOURCE_DIR}/tests/support ${PROJECT_BINARY_DIR}/tests/support)
endif()

add_executable(bench_netem_layer netem/bench_netem.cpp)
target_link_libraries(bench_netem_layer PRIVATE tovrin_player_client tovrin_test_netem)
set(netem_programs bench_netem_layer)
if(TARGET tovrin_real_playercpp)
    add_executable(bench_netem_real netem/bench_netem.cpp)
    target_link_libraries(bench_netem_real PRIVATE tovrin_real_playercpp tovrin_test_netem)
    list(APPEND netem_programs bench_netem_real)
endif()
foreach(program IN LISTS netem_programs)
    add_dependencies(${program} tovrin-sim)
    target_compile_definitions(${program} PRIVATE
        TOVRIN_SIM_EXECUTABLE="$<TARGET_FILE:tovrin-sim>")
endforeach()

# tovrin-guard --camera-jpeg on 128 kbit/s and 1 Mbit/s links, and the guard's CPU at
# 10 Hz (bench/netem/bench_slowlink.cpp; run by hand, see README.md).
add_executable(bench_slowlink netem/bench_slowlink.cpp)
target_link_libraries(bench_slowlink PRIVATE tovrin_player_client tovrin_test_netem)
add_dependencies(bench_slowlink tovrin-sim tovrin-guard)
target_compile_definitions(bench_slowlink PRIVATE
    TOVRIN_SIM_EXECUTABLE="$<TARGET_FILE:tovrin-sim>"
    TOVRIN_GUARD_EXECUTABLE="$<TARGET_FILE:tovrin-guard>")

# Key presses and auto-repeat over lossy long links to the kit's Player + Stage, through
# tovrin-guard or a plain relay (bench/netem/bench_presses.cpp, bench/netem/presses.sh).
if(TOVRIN_INTEROP_KIT)
    add_executable(bench_presses netem/bench_presses.cpp)
    target_link_libraries(bench_presses PRIVATE tovrin_player_client tovrin_test_netem)
    add_dependencies(bench_presses tovrin-guard)
    target_compile_definitions(bench_presses PRIVATE
        TOVRIN_PLAYER_KIT="${TOVRIN_INTEROP_KIT}"
        TOVRIN_GUARD_EXECUTABLE="$<TARGET_FILE:tovrin-guard>")
endif()

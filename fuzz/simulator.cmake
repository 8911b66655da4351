# libFuzzer targets of the simulator: a client's bytes through the per-connection intake
# (Session), the code path the server's event loop runs; and world files and control
# lines as the simulator reads them.
add_executable(fuzz_sim_intake ${CMAKE_CURRENT_SOURCE_DIR}/simulator/fuzz_intake.cpp)
target_link_libraries(fuzz_sim_intake PRIVATE tovrin_sim)
target_link_options(fuzz_sim_intake PRIVATE -fsanitize=fuzzer)
# New inputs go to a scratch corpus in the build tree; the committed seeds stay as they are.
set(_sim_work ${CMAKE_CURRENT_BINARY_DIR}/simulator-corpus-intake)
file(MAKE_DIRECTORY ${_sim_work})
add_test(NAME simulator.fuzz_intake
    COMMAND fuzz_sim_intake -runs=200000 -max_len=4096 ${_sim_work}
            ${CMAKE_CURRENT_SOURCE_DIR}/simulator/corpus-intake)
# Inputs that once broke the target, replayed as plain runs.
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/simulator/regressions-intake)
    add_test(NAME simulator.fuzz_intake_regressions
        COMMAND fuzz_sim_intake -runs=0 ${CMAKE_CURRENT_SOURCE_DIR}/simulator/regressions-intake)
endif()

# World files (first byte even) and control lines (odd), seeded from the shipped worlds.
add_executable(fuzz_sim_world ${CMAKE_CURRENT_SOURCE_DIR}/simulator/fuzz_world.cpp)
target_link_libraries(fuzz_sim_world PRIVATE tovrin_sim)
target_include_directories(fuzz_sim_world PRIVATE ${CMAKE_SOURCE_DIR}/simulator/src)
target_link_options(fuzz_sim_world PRIVATE -fsanitize=fuzzer)
set(_world_work ${CMAKE_CURRENT_BINARY_DIR}/simulator-corpus-world)
file(MAKE_DIRECTORY ${_world_work})
add_test(NAME simulator.fuzz_world
    COMMAND fuzz_sim_world -runs=100000 -max_len=8192 ${_world_work}
            ${CMAKE_CURRENT_SOURCE_DIR}/simulator/corpus-world)

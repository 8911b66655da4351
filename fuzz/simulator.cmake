# libFuzzer targets of the simulator: a client's bytes through the per-connection intake
# (Session), the code path the server's event loop runs; and world files and control
# lines as the simulator reads them. The simulator's sources and
# the codec are compiled again here with coverage instrumentation.
set(_sim_fuzz_flags -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -g)
find_package(JPEG REQUIRED)
add_library(tovrin_sim_fuzzing STATIC
    ${CMAKE_SOURCE_DIR}/simulator/src/Session.cpp
    ${CMAKE_SOURCE_DIR}/simulator/src/Simulation.cpp
    ${CMAKE_SOURCE_DIR}/simulator/src/World.cpp
    ${CMAKE_SOURCE_DIR}/simulator/src/WorldFile.cpp
    ${CMAKE_SOURCE_DIR}/simulator/src/Words.cpp
    ${CMAKE_SOURCE_DIR}/simulator/src/Control.cpp
    ${CMAKE_SOURCE_DIR}/simulator/src/Renderer.cpp
    ${CMAKE_SOURCE_DIR}/simulator/src/Jpeg.cpp
    ${CMAKE_SOURCE_DIR}/protocol/src/messages.cpp
)
target_include_directories(tovrin_sim_fuzzing PUBLIC
    ${CMAKE_SOURCE_DIR}/simulator/include ${CMAKE_SOURCE_DIR}/simulator/src
    ${CMAKE_SOURCE_DIR}/protocol/include)
target_compile_options(tovrin_sim_fuzzing PUBLIC ${_sim_fuzz_flags})
target_link_libraries(tovrin_sim_fuzzing PUBLIC JPEG::JPEG)

add_executable(fuzz_sim_intake ${CMAKE_CURRENT_SOURCE_DIR}/simulator/fuzz_intake.cpp)
target_link_libraries(fuzz_sim_intake PRIVATE tovrin_sim_fuzzing)
target_link_options(fuzz_sim_intake PRIVATE -fsanitize=fuzzer,address,undefined)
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
target_link_libraries(fuzz_sim_world PRIVATE tovrin_sim_fuzzing)
target_link_options(fuzz_sim_world PRIVATE -fsanitize=fuzzer,address,undefined)
set(_world_work ${CMAKE_CURRENT_BINARY_DIR}/simulator-corpus-world)
file(MAKE_DIRECTORY ${_world_work})
add_test(NAME simulator.fuzz_world
    COMMAND fuzz_sim_world -runs=100000 -max_len=8192 ${_world_work}
            ${CMAKE_CURRENT_SOURCE_DIR}/simulator/corpus-world)

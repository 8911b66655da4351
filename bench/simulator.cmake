# Benchmarks of the simulator: a data round with a VGA frame, the renderer, the JPEG
# encoder, 32 clients of one robot and 16 robots with a client each at 10 rounds a second
# (with the server loop's CPU share), and 10 PUSH clients that never read (memory growth,
# the good client's round).
add_executable(bench_simulator ${CMAKE_CURRENT_SOURCE_DIR}/simulator/bench_simulator.cpp)
# The renderer is private to the library; the benchmark reaches in.
target_include_directories(bench_simulator PRIVATE ${CMAKE_SOURCE_DIR}/simulator/src)
target_link_libraries(bench_simulator PRIVATE tovrin_sim tovrin_robotside benchmark::benchmark)
# The shipped worlds, for the renderer's cost in a cluttered room.
target_compile_definitions(bench_simulator PRIVATE
    TOVRIN_WORLDS_DIR="${CMAKE_SOURCE_DIR}/data/worlds")

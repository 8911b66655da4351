# Benchmarks of the client layer: the velocity command against a raw send(), and the
# intake of a VGA camera frame.
add_executable(bench_client ${CMAKE_CURRENT_SOURCE_DIR}/client/bench_client.cpp)
find_package(Threads REQUIRED)
target_link_libraries(bench_client PRIVATE tovrin_player_client_internal benchmark::benchmark
    Threads::Threads)

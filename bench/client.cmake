# Benchmarks of the client layer: the velocity command against a raw send(), and the
# intake of a VGA camera frame.

# The loopback helpers of tests/support; configured here too when the tests are not.
if(NOT TARGET tovrin_test_support)
    add_subdirectory(${PROJECT_SOURCE_DIR}/tests/support ${PROJECT_BINARY_DIR}/tests/support)
endif()

# The layer's internals are reached in; not built against an installed Player library.
if(NOT TARGET tovrin_player_client_internal)
    return()
endif()

add_executable(bench_client ${CMAKE_CURRENT_SOURCE_DIR}/client/bench_client.cpp)
find_package(Threads REQUIRED)
target_link_libraries(bench_client PRIVATE tovrin_player_client_internal tovrin_test_support
    benchmark::benchmark Threads::Threads)

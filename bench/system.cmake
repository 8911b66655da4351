# Whole-system benchmarks (bench/system/): the robot link through the real client layer,
# and the console program's start-up, memory and idle CPU. Run by hand; see README.md.
find_package(Threads REQUIRED)

# The loopback helpers of tests/support; configured here too when the tests are not.
if(NOT TARGET tovrin_test_support)
    add_subdirectory(${PROJECT_SOURCE_DIR}/tests/support ${PROJECT_BINARY_DIR}/tests/support)
endif()

# The link benchmark reaches into the layer; not built against an installed Player library.
if(TARGET tovrin_player_client_internal)
    add_executable(bench_system_link
        system/bench_link.cpp
        system/BenchPeer.cpp system/BenchPeer.h
        system/Ratios.h)
    target_link_libraries(bench_system_link PRIVATE
        tovrin_player_client_internal tovrin_sim tovrin_test_support benchmark::benchmark
        Threads::Threads)
endif()

# The yardstick for the console's start-up and memory: a bare QWidget program.
add_executable(bench-minimal-qt system/minimal_qt.cpp)
target_link_libraries(bench-minimal-qt PRIVATE Qt::Widgets)

find_package(X11)
add_executable(bench_system_console system/bench_console.cpp system/Ratios.h)
target_link_libraries(bench_system_console PRIVATE benchmark::benchmark)
if(X11_FOUND)
    target_link_libraries(bench_system_console PRIVATE X11::X11)
    target_compile_definitions(bench_system_console PRIVATE TOVRIN_BENCH_X11=1)
endif()
target_compile_definitions(bench_system_console PRIVATE
    TOVRIN_PROGRAM="$<TARGET_FILE:tovrin>"
    TOVRIN_MINIMAL_QT="$<TARGET_FILE:bench-minimal-qt>"
    TOVRIN_SIM_PROGRAM="$<TARGET_FILE:tovrin-sim>")
add_dependencies(bench_system_console tovrin tovrin-sim bench-minimal-qt)

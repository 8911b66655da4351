# Side by side against the real Player server with Stage (bench/interop/run.sh): the
# client library benchmarks built against the project's layer and against a real
# libplayerc++, the client workload of the server CPU comparison, and the Stage world
# with a 320x240 camera that uses the kit's room by path.

add_executable(bench_interop_layer interop/bench_player.cpp)
target_link_libraries(bench_interop_layer PRIVATE tovrin_player_client benchmark::benchmark)
add_executable(bench-interop-workload interop/workload.cpp)
target_link_libraries(bench-interop-workload PRIVATE tovrin_player_client)

if(TARGET tovrin_real_playercpp)
    add_executable(bench_interop_real interop/bench_player.cpp)
    target_link_libraries(bench_interop_real PRIVATE tovrin_real_playercpp benchmark::benchmark)
endif()

if(TOVRIN_INTEROP_KIT)
    set(TOVRIN_BENCH_KIT "${TOVRIN_INTEROP_KIT}")
    set(TOVRIN_BENCH_WORLD "${CMAKE_CURRENT_BINARY_DIR}/interop/camera320.world")
    configure_file(interop/camera320.world.in interop/camera320.world @ONLY)
    configure_file(interop/camera320.cfg.in interop/camera320.cfg @ONLY)
endif()

# Benchmarks of the robot side's camera compression: a raw 320x240 frame of tovrin-sim to
# its JPEG frame at several qualities (with the picture's PSNR and size), a frame passed
# unchanged, and the delivery-rate read that `auto` makes per frame.
find_package(JPEG REQUIRED)
add_executable(bench_robotside ${CMAKE_CURRENT_SOURCE_DIR}/robotside/bench_robotside.cpp)
target_link_libraries(bench_robotside PRIVATE tovrin_robotside tovrin_sim JPEG::JPEG
    benchmark::benchmark)

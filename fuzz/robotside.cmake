# libFuzzer target of the robot side: a server's camera frame through the JPEG
# compression of tovrin-guard --camera-jpeg. Seeds: the client's camera corpus (camera
# bodies) and two raw RGB888 frames it compresses.
add_executable(fuzz_robotside_camera ${CMAKE_CURRENT_SOURCE_DIR}/robotside/fuzz_camera_jpeg.cpp)
target_link_libraries(fuzz_robotside_camera PRIVATE tovrin_robotside)
target_link_options(fuzz_robotside_camera PRIVATE -fsanitize=fuzzer)
set(_work ${CMAKE_CURRENT_BINARY_DIR}/robotside-corpus-camera)
file(MAKE_DIRECTORY ${_work})
add_test(NAME robotside.fuzz_camera
    COMMAND fuzz_robotside_camera -runs=20000 -max_len=65536 ${_work}
            ${CMAKE_CURRENT_SOURCE_DIR}/robotside/corpus-camera
            ${CMAKE_CURRENT_SOURCE_DIR}/client/corpus-camera)

# The collision stop's model on any numbers from the input: footprint, velocity, scan.
add_executable(fuzz_robotside_collision ${CMAKE_CURRENT_SOURCE_DIR}/robotside/fuzz_collision.cpp)
target_link_libraries(fuzz_robotside_collision PRIVATE tovrin_robotside)
target_link_options(fuzz_robotside_collision PRIVATE -fsanitize=fuzzer)
set(_work ${CMAKE_CURRENT_BINARY_DIR}/robotside-corpus-collision)
file(MAKE_DIRECTORY ${_work})
add_test(NAME robotside.fuzz_collision
    COMMAND fuzz_robotside_collision -runs=50000 -max_len=8192 ${_work})

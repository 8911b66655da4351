# libFuzzer target of the codec: a server's ranger and laser bodies through their
# decoders, each decoded body encoded again and read back. Seeds: one body of each kind.
add_executable(fuzz_ranger_codec ${CMAKE_CURRENT_SOURCE_DIR}/protocol/fuzz_ranger_codec.cpp)
target_link_libraries(fuzz_ranger_codec PRIVATE tovrin_protocol)
target_link_options(fuzz_ranger_codec PRIVATE -fsanitize=fuzzer)
set(_work ${CMAKE_CURRENT_BINARY_DIR}/protocol-corpus-ranger)
file(MAKE_DIRECTORY ${_work})
add_test(NAME protocol.fuzz_ranger_codec
    COMMAND fuzz_ranger_codec -runs=200000 -max_len=4096 ${_work}
            ${CMAKE_CURRENT_SOURCE_DIR}/protocol/corpus-ranger)

# libFuzzer target of the guard: its relay in-process between a client and a server whose
# bytes come from the input, over loopback.
add_executable(fuzz_guard_relay ${CMAKE_CURRENT_SOURCE_DIR}/guard/fuzz_relay.cpp)
target_link_libraries(fuzz_guard_relay PRIVATE tovrin_guard)
target_link_options(fuzz_guard_relay PRIVATE -fsanitize=fuzzer)
set(_guard_work ${CMAKE_CURRENT_BINARY_DIR}/guard-corpus-relay)
file(MAKE_DIRECTORY ${_guard_work})
add_test(NAME guard.fuzz_relay
    COMMAND fuzz_guard_relay -runs=3000 -max_len=4096 ${_guard_work}
            ${CMAKE_CURRENT_SOURCE_DIR}/guard/corpus-relay)
set_tests_properties(guard.fuzz_relay PROPERTIES TIMEOUT 600)

# The validator of client messages: reads within the body, and what it calls valid decodes.
add_executable(fuzz_guard_validate ${CMAKE_CURRENT_SOURCE_DIR}/guard/fuzz_validate.cpp)
target_link_libraries(fuzz_guard_validate PRIVATE tovrin_protocol)
target_link_options(fuzz_guard_validate PRIVATE -fsanitize=fuzzer)
set(_validate_work ${CMAKE_CURRENT_BINARY_DIR}/guard-corpus-validate)
file(MAKE_DIRECTORY ${_validate_work})
add_test(NAME guard.fuzz_validate
    COMMAND fuzz_guard_validate -runs=200000 -max_len=512 ${_validate_work})
set_tests_properties(guard.fuzz_validate PROPERTIES TIMEOUT 600)

# libFuzzer targets of the client layer: the stream intake, the camera frame path and a
# session of calls answered by fuzzed bytes (timeouts, late and mismatched replies).
find_package(Threads REQUIRED)
# The session target waits up to 1 ms per call, so it gets fewer runs.
set(_runs_intake 200000)
set(_runs_camera 200000)
set(_runs_session 20000)
foreach(_target intake camera session)
    add_executable(fuzz_client_${_target} ${CMAKE_CURRENT_SOURCE_DIR}/client/fuzz_${_target}.cpp)
    target_link_libraries(fuzz_client_${_target} PRIVATE tovrin_player_client_internal Threads::Threads)
    target_link_options(fuzz_client_${_target} PRIVATE -fsanitize=fuzzer)
    # New inputs go to a scratch corpus in the build tree; the committed seeds stay as they are.
    set(_work ${CMAKE_CURRENT_BINARY_DIR}/client-corpus-${_target})
    file(MAKE_DIRECTORY ${_work})
    add_test(NAME client.fuzz_${_target}
        COMMAND fuzz_client_${_target} -runs=${_runs_${_target}} -max_len=65536 ${_work}
                ${CMAKE_CURRENT_SOURCE_DIR}/client/corpus-${_target})
endforeach()
# Inputs that once crashed a target, each run once. Files, not a directory: given a
# directory libFuzzer would start fuzzing into it.
foreach(_target intake camera session)
    file(GLOB _inputs ${CMAKE_CURRENT_SOURCE_DIR}/client/regressions-${_target}/*)
    if(_inputs)
        add_test(NAME client.fuzz_${_target}_regressions COMMAND fuzz_client_${_target} ${_inputs})
    endif()
endforeach()

# Optional libFuzzer build (clang only): cmake -DNVS_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
# Everything is instrumented; each fuzzer gets a ctest (label "fuzz") running a bounded number of inputs
# from its seed corpus.
option(NVS_FUZZ "Build the libFuzzer targets" OFF)
set(NVS_FUZZ_RUNS 20000 CACHE STRING "Inputs tried by each fuzz test")

if(NVS_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "NVS_FUZZ needs clang++ (CMAKE_CXX_COMPILER=clang++)")
  endif()
  # The g++ build keeps the warnings strict; here only clang's spelling of them.
  list(TRANSFORM NVS_WARNINGS REPLACE "^-Wshadow=local$" "-Wshadow-uncaptured-local")
  list(REMOVE_ITEM NVS_WARNINGS -Werror)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)

  # nvs_add_fuzzer(name source corpus_dir): `source` defines LLVMFuzzerTestOneInput under NVS_LIBFUZZER.
  add_custom_target(nvs_fuzzers)
  function(nvs_add_fuzzer name source corpus)
    add_executable(${name} ${source})
    add_dependencies(nvs_fuzzers ${name})
    target_compile_definitions(${name} PRIVATE NVS_LIBFUZZER)
    target_compile_options(${name} PRIVATE ${NVS_WARNINGS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE nivaloe_core)
    # New inputs go to a scratch folder in the build tree, never into the seed corpus.
    set(scratch ${CMAKE_BINARY_DIR}/fuzz/${name})
    add_test(NAME ${name}
             COMMAND sh -c "mkdir -p '${scratch}' && exec '$<TARGET_FILE:${name}>' -runs=${NVS_FUZZ_RUNS} -max_len=65536 -rss_limit_mb=2048 -timeout=20 '${scratch}' '${corpus}'")
    set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 900)
  endfunction()

  function(nvs_fuzz_targets)
    nvs_add_fuzzer(nvs_fuzz_xlsx ${CMAKE_SOURCE_DIR}/tests/fuzz/xlsx_fuzz_entry.cpp
                   ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/xlsx)
    foreach(reader xlsx_xml elitech_text delimited manual_entry detect args json_strict)
      nvs_add_fuzzer(nvs_fuzz_${reader} ${CMAKE_SOURCE_DIR}/tests/fuzz/${reader}_fuzz_entry.cpp
                     ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${reader})
    endforeach()
  endfunction()
  cmake_language(DEFER CALL nvs_fuzz_targets)
endif()

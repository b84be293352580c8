# quarvelle_add_fuzz_smoke(<target>...)
# One test per fuzz target: builds it with clang and libFuzzer (scripts/fuzz-build)
# and runs it once over its seeds. Registered only where clang++ really links a
# libFuzzer program with the sanitizers the fuzz build uses: clang without its
# compiler-rt runtime has no libFuzzer, and the tests would fail for that alone.
# The preset trees (build/default, build/asan) share one fuzz build, so the second
# run of the suite finds it made; any other tree gets its own.
function(quarvelle_add_fuzz_smoke)
  if(NOT DEFINED CACHE{QUARVELLE_FUZZER_LINKS})
    find_program(QUARVELLE_CLANGXX clang++)
    set(links OFF)
    if(QUARVELLE_CLANGXX)
      set(check_dir ${CMAKE_BINARY_DIR}/CMakeFiles/fuzzer-check)
      file(WRITE ${check_dir}/check.cpp
           "#include <cstddef>\n#include <cstdint>\n"
           "extern \"C\" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t)\n"
           "{\n    return 0;\n}\n")
      execute_process(
        COMMAND ${QUARVELLE_CLANGXX} -std=c++20 -fsanitize=fuzzer,address,undefined
                ${check_dir}/check.cpp -o ${check_dir}/check
        RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
      if(result EQUAL 0)
        set(links ON)
      endif()
    endif()
    set(QUARVELLE_FUZZER_LINKS ${links} CACHE BOOL "clang++ links libFuzzer programs")
    if(links)
      message(STATUS "Fuzz smoke tests: on (clang++ links libFuzzer)")
    else()
      message(STATUS "Fuzz smoke tests: off (no clang++ that links -fsanitize=fuzzer)")
    endif()
  endif()
  if(NOT QUARVELLE_FUZZER_LINKS)
    return()
  endif()

  get_filename_component(build_parent ${CMAKE_BINARY_DIR} DIRECTORY)
  if(build_parent STREQUAL "${CMAKE_SOURCE_DIR}/build")
    set(fuzz_dir ${build_parent}/fuzz)
  else()
    set(fuzz_dir ${CMAKE_BINARY_DIR}/fuzz)
  endif()
  foreach(target IN LISTS ARGN)
    add_test(NAME ${target}_smoke
             COMMAND ${CMAKE_SOURCE_DIR}/scripts/fuzz-smoke ${fuzz_dir} ${target})
    # One at a time: they share one build, and the first to run builds the
    # libraries for all of them.
    set_tests_properties(${target}_smoke PROPERTIES LABELS unit TIMEOUT 900
                         RESOURCE_LOCK quarvelle_fuzz_build)
  endforeach()
endfunction()

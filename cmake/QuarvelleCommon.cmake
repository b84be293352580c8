# Settings every target of ours shares.
add_library(quarvelle_common INTERFACE)
target_compile_features(quarvelle_common INTERFACE cxx_std_20)
target_compile_options(quarvelle_common INTERFACE -Wall -Wextra -Wpedantic -Wshadow=local
                                                  -Wnon-virtual-dtor -Wno-missing-field-initializers)
if(QUARVELLE_WERROR)
  target_compile_options(quarvelle_common INTERFACE -Werror)
endif()
target_compile_definitions(quarvelle_common INTERFACE
  QT_USE_QSTRINGBUILDER
  QT_NO_CAST_FROM_BYTEARRAY
  QT_DISABLE_DEPRECATED_BEFORE=0x060400
  QT_DISABLE_DEPRECATED_UP_TO=0x060400)
if(QUARVELLE_SANITIZE)
  target_compile_options(quarvelle_common INTERFACE -fsanitize=address,undefined
                                                    -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(quarvelle_common INTERFACE -fsanitize=address,undefined)
endif()

# quarvelle_add_test(NAME <name> SOURCES <files...> LIBS <targets...> LABELS <labels...>)
# One QtTest executable per subsystem; windows run offscreen so a plain ctest works.
function(quarvelle_add_test)
  cmake_parse_arguments(ARG "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE quarvelle_common Qt6::Test ${ARG_LIBS})
  add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  if(WIN32)
    # Test programs end right after their results there (see the header).
    target_compile_options(${ARG_NAME} PRIVATE -include
                           ${PROJECT_SOURCE_DIR}/tests/support/WindowsTestMain.h)
  endif()
  # Under Wine every process start, thread and socket costs several times more.
  if(CMAKE_CROSSCOMPILING AND WIN32)
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 3")
  endif()
  set_tests_properties(${ARG_NAME} PROPERTIES
    LABELS "${ARG_LABELS}"
    TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QUARVELLE_TEST_OUTPUT=${CMAKE_BINARY_DIR}/test-output;ASAN_OPTIONS=detect_leaks=1:abort_on_error=1;UBSAN_OPTIONS=print_stacktrace=1;HOME=${CMAKE_BINARY_DIR}/test-home/${ARG_NAME};XDG_RUNTIME_DIR=${CMAKE_BINARY_DIR}/test-home/${ARG_NAME}/run")
  # Each suite gets a home of its own: suites run in parallel and each one clears
  # its settings folder.
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/test-home/${ARG_NAME}/run)
  file(CHMOD ${CMAKE_BINARY_DIR}/test-home/${ARG_NAME}/run DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endfunction()

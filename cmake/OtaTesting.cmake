# ota_add_test(NAME <exe> SOURCES <files...> [LIBS <targets...>] [PORTS <port libraries...>]
#              [LABELS <labels...>] [DEFINITIONS <name=value...>] [DEPENDS <targets...>])
# LIBS names the main as well: GTest::gtest_main, or ota_sandbox_main for sandboxed tests.
# PORTS are guiport libraries, linked whole (ota_link_port) so that they install themselves.
# DEFINITIONS are compile definitions of the test's sources; DEPENDS are targets built first
# (programs and files the test runs or reads).
#
# Builds a GoogleTest executable and registers its cases with CTest, named
# "${OTA_TEST_PREFIX}<case>". Labels, each a label of its own (`ctest -L '^root$'`):
#   tsan  - the executable also runs in the ThreadSanitizer build (threads, GUI core);
#           in that build, executables without it are not registered at all.
#   root  - the cases need root or namespaces (they skip themselves without them).
#   font  - the font engine and its unpacker.
# The fuzz flavour (OTA_FUZZ) registers no test executables: it runs the fuzz targets alone.
find_package(GTest REQUIRED)
include(GoogleTest)

# The emulator program alone (cross builds: "qemu-arm"; else empty), for tests that start the
# sandbox runner and the program under test themselves.
if(CMAKE_CROSSCOMPILING_EMULATOR)
  list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 OTA_RUNNER_EMULATOR)
else()
  set(OTA_RUNNER_EMULATOR "")
endif()

function(ota_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;PORTS;LABELS;DEFINITIONS;DEPENDS" ${ARGN})
  if(OTA_SANITIZE STREQUAL "thread" AND NOT "tsan" IN_LIST T_LABELS)
    return()
  endif()
  if(OTA_FUZZ)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock Threads::Threads)
  if(T_PORTS)
    ota_link_port(${T_NAME} PRIVATE ${T_PORTS})
  endif()
  if(T_DEFINITIONS)
    target_compile_definitions(${T_NAME} PRIVATE ${T_DEFINITIONS})
  endif()
  if(T_DEPENDS)
    add_dependencies(${T_NAME} ${T_DEPENDS})
  endif()
  gtest_discover_tests(${T_NAME}
    TEST_PREFIX "${OTA_TEST_PREFIX}"
    TEST_LIST ${T_NAME}_TESTS
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
  # gtest_discover_tests flattens a list value among its PROPERTIES, so the labels are set by a
  # file of our own that CTest reads after the discovered tests, one label each. The flavour
  # label comes from the top-level directory.
  if(T_LABELS)
    set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_labels.cmake")
    file(WRITE "${labels_file}"
      "if(${T_NAME}_TESTS)\n"
      "  set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
  endif()
endfunction()

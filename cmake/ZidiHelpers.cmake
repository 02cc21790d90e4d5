# One place to declare a library or a test with its explicit dependencies,
# so the dependency graph between our libraries stays visible and acyclic.

# zidi_library(NAME <target> [DIR <dir>] [EXCLUDE <subdir>...] [DEPS <target>...])
# Builds every .cpp below DIR (default: the calling directory), except the
# listed subdirectories, which belong to other targets.
function(zidi_library)
  cmake_parse_arguments(L "" "NAME;DIR" "EXCLUDE;DEPS" ${ARGN})
  if(NOT L_DIR)
    set(L_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${L_DIR}/*.cpp)
  foreach(ex ${L_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "^${L_DIR}/${ex}/")
  endforeach()
  if(NOT srcs)
    # Headers only (so far): still a target others can depend on.
    add_library(${L_NAME} INTERFACE)
    target_include_directories(${L_NAME} INTERFACE ${CMAKE_SOURCE_DIR}/src/lib)
    target_link_libraries(${L_NAME} INTERFACE ${L_DEPS} Threads::Threads)
    return()
  endif()
  add_library(${L_NAME} STATIC ${srcs})
  target_include_directories(${L_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/src/lib)
  target_link_libraries(${L_NAME} PUBLIC ${L_DEPS} Threads::Threads)
endfunction()

# zidi_tests(LIB <library> DEPS <target>...)
# Every *_test.cpp in the calling directory becomes one test program, so a
# broken test file never stops the others from building. End-to-end tests
# (LIB e2e), the daemon's tests (LIB libqvsrv), the client's tests run
# against a real daemon (LIB libqvsd) and the engine's (LIB libcdir) also
# get ZIDI_BIN and
# VOZO_BIN, the paths of the built zidi and vozo binaries.
function(zidi_tests)
  cmake_parse_arguments(T "" "LIB" "DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(src ${tests})
    get_filename_component(base ${src} NAME_WE)
    set(exe ${T_LIB}_${base})
    add_executable(${exe} ${src})
    target_link_libraries(${exe} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main)
    target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_compile_definitions(${exe} PRIVATE ZIDI_TEST_SRC_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
    if(T_LIB STREQUAL "e2e" OR T_LIB STREQUAL "libqvsrv" OR T_LIB STREQUAL "libqvsd" OR T_LIB STREQUAL "libcdir")
      target_compile_definitions(${exe} PRIVATE ZIDI_BIN="$<TARGET_FILE:zidi>" VOZO_BIN="$<TARGET_FILE:vozo>")
      add_dependencies(${exe} zidi vozo)
    endif()
    add_test(NAME ${exe} COMMAND ${exe})
    set_tests_properties(${exe} PROPERTIES TIMEOUT 300)
  endforeach()
endfunction()

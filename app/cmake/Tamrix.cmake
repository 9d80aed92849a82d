# Build helpers of the desktop application, the same shape as the engine's:
# one directory is one unit with one static library, its tests beside it and
# fuzz targets for its parsers of outside input. The application has its own
# precompiled header and its own Asio translation unit.

add_library(tamrix_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch_dummy.cpp)
target_include_directories(tamrix_pch PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tamrix_pch PUBLIC Boost::headers Boost::json fmt::fmt)
target_precompile_headers(tamrix_pch PUBLIC ${CMAKE_CURRENT_LIST_DIR}/pch.h)
# The application's test programs: the same and GoogleTest.
if(VELTRANE_TESTS)
  add_library(tamrix_test_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch_dummy.cpp)
  target_include_directories(tamrix_test_pch PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(tamrix_test_pch PUBLIC Boost::headers Boost::json fmt::fmt GTest::gtest GTest::gmock)
  target_precompile_headers(tamrix_test_pch PUBLIC ${CMAKE_CURRENT_LIST_DIR}/pch_test.h)
endif()

if(BUILD_SHARED_LIBS AND TARGET veltrane_asio)
  # Shared, two copies of Asio in one test program (one that drives both the
  # application's units and the engine's) would be one symbol defined twice.
  add_library(tamrix_asio INTERFACE)
  target_link_libraries(tamrix_asio INTERFACE veltrane_asio)
else()
  add_library(tamrix_asio ${CMAKE_CURRENT_LIST_DIR}/asio_impl.cpp)
  target_link_libraries(tamrix_asio PUBLIC Boost::headers Threads::Threads)
endif()

# tamrix_unit(<name> SOURCES ... DEPS ... [TESTS ...] [TEST_DEPS ...])
# Makes the static library tamrix_<name>; TESTS become the executable
# app_<name>_test registered with CTest.
function(tamrix_unit name)
  cmake_parse_arguments(U "" "" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  set(lib tamrix_${name})
  if(U_SOURCES)
    add_library(${lib} ${U_SOURCES})
    target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${lib} PUBLIC ${U_DEPS} tamrix_asio Boost::headers Boost::json fmt::fmt Threads::Threads)
    target_precompile_headers(${lib} REUSE_FROM tamrix_pch)
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${lib} INTERFACE ${U_DEPS} tamrix_asio Boost::headers Boost::json fmt::fmt Threads::Threads)
  endif()
  if(VELTRANE_TESTS AND U_TESTS)
    set(t app_${name}_test)
    add_executable(${t} ${U_TESTS})
    target_link_libraries(${t} PRIVATE ${lib} ${U_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    add_test(NAME ${t} COMMAND ${t})
    set_tests_properties(${t} PROPERTIES TIMEOUT 300 LABELS "unit;app")
  endif()
endfunction()

# tamrix_fuzz(<name> SOURCE file DEPS ...): a libFuzzer target fuzz_<name>
# in the same place and list as the engine's, so scripts/fuzz.sh runs it.
function(tamrix_fuzz name)
  cmake_parse_arguments(F "" "SOURCE" "DEPS" ${ARGN})
  if(VELTRANE_FUZZ)
    add_executable(fuzz_${name} ${F_SOURCE})
    set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
    target_link_libraries(fuzz_${name} PRIVATE ${F_DEPS})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY VELTRANE_FUZZ_TARGETS fuzz_${name})
  endif()
endfunction()

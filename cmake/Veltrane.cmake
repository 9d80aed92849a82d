# Shared build helpers: one directory is one unit with one static library,
# its tests beside it, and fuzz targets for its parsers of outside input.

set(VELTRANE_WARNINGS -Wall -Wextra -Wno-unused-parameter)
if(VELTRANE_WERROR)
  # Only our own code: Debian's headers come in as system includes, whose
  # warnings the compiler does not report.
  list(APPEND VELTRANE_WARNINGS -Werror)
endif()
add_compile_options(${VELTRANE_WARNINGS})
# lld links several times faster than ld.bfd; the check build links some
# 600 programs and libraries.
find_program(VELTRANE_LLD NAMES ld.lld ld.lld-14)
if(VELTRANE_LLD)
  add_link_options(-fuse-ld=lld)
endif()
# Asio is compiled once (see core/common/runtime/asio_impl.cpp) instead of in every file.
# Coroutine frames come from malloc at their own size: Asio's per-thread
# cache would hand a handshake's large frame to a small frame that then
# lasts as long as its connection.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED
                        BOOST_ASIO_DISABLE_BOOST_ARRAY BOOST_ASIO_DISABLE_BOOST_DATE_TIME
                        BOOST_ASIO_DISABLE_BOOST_REGEX BOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING)

# The engine's allocator: mimalloc, whose per-thread free lists serve the
# connection path's many short-lived blocks (coroutine frames above 1 KiB
# among them, which glibc's per-thread cache does not hold) for 2-5 % less
# CPU per connection. The sanitizers bring allocators of their own, so
# their builds keep glibc's.
set(VELTRANE_ALLOCATOR_LIBRARY "")
if(NOT (VELTRANE_SANITIZE OR VELTRANE_TSAN OR VELTRANE_FUZZ))
  find_library(VELTRANE_MIMALLOC_LIBRARY NAMES mimalloc)
  if(VELTRANE_MIMALLOC_LIBRARY)
    set(VELTRANE_ALLOCATOR_LIBRARY ${VELTRANE_MIMALLOC_LIBRARY})
  else()
    message(WARNING "mimalloc not found (libmimalloc-dev): the engine runs on glibc's allocator")
  endif()
endif()

# The sanitizer build's optimisation level: -O1 by default; the CI check
# builds at -O0 with line tables only, which compiles several times faster.
set(VELTRANE_SANITIZE_OPT "-O1" CACHE STRING "Optimisation flags of the sanitizer build")
if(VELTRANE_SANITIZE)
  separate_arguments(_veltrane_sanitize_opt UNIX_COMMAND "${VELTRANE_SANITIZE_OPT}")
  add_compile_options(${_veltrane_sanitize_opt} -fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined -fno-sanitize=function)
  add_link_options(-fsanitize=address,undefined)
endif()
if(VELTRANE_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(VELTRANE_FUZZ)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=function -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
# UndefinedBehaviorSanitizer checks a build leaves out (none by default).
# The CI check build leaves out null and alignment: unoptimised, those two
# are 40% of the code it compiles, AddressSanitizer reports a null
# dereference itself, and the developers' -O1 sanitizer build and the fuzz
# build keep them.
set(VELTRANE_UBSAN_SKIP "" CACHE STRING "UndefinedBehaviorSanitizer checks left out, e.g. alignment,null")
if(VELTRANE_UBSAN_SKIP AND (VELTRANE_SANITIZE OR VELTRANE_FUZZ))
  add_compile_options(-fno-sanitize=${VELTRANE_UBSAN_SKIP})
endif()
# Flags for the test programs' own files only (none by default). The CI
# check build gives them -mllvm -asan-stack=0: the stack checks of test
# code are a sixth of what those files compile to; the code under test
# keeps them.
set(VELTRANE_TEST_FLAGS "" CACHE STRING "Compile flags of the test programs' own files")
separate_arguments(_veltrane_test_flags UNIX_COMMAND "${VELTRANE_TEST_FLAGS}")
# The coverage libFuzzer needs, for the code fuzz targets run: libraries and
# the fuzz programs (veltrane_finish_targets adds it), not the test programs,
# which never run under libFuzzer and compile and run faster without it.
# clang 14 cannot instrument coroutines at -O0 with the stack-depth tracing
# that -fsanitize=fuzzer-no-link adds, so the kinds are named one by one.
set(VELTRANE_COVERAGE_FLAGS -fsanitize-coverage=inline-8bit-counters,indirect-calls,trace-cmp,pc-table)

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS json url)
find_package(fmt REQUIRED)
find_package(OpenSSL REQUIRED)

if(VELTRANE_PCH_CODEGEN AND NOT CMAKE_DISABLE_PRECOMPILE_HEADERS)
  list(APPEND CMAKE_CXX_COMPILE_OPTIONS_CREATE_PCH -fpch-codegen)
  # That code is every inline function of the headers, used or not: some
  # call what no library defines (GoogleTest's char8_t printers) or what the
  # engine's libraries define (the errors, buffers and log the header
  # holds); the libraries cannot link it back without a cycle, and the
  # programs' loader resolves it.
  add_link_options(-Wl,--allow-shlib-undefined)
endif()
# Precompiled headers shared by every engine target (cmake/pch.h), and by
# every engine test program (cmake/pch_test.h: the same and GoogleTest).
add_library(veltrane_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_dummy.cpp)
target_include_directories(veltrane_pch PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(veltrane_pch PUBLIC Boost::headers fmt::fmt)
target_precompile_headers(veltrane_pch PUBLIC ${PROJECT_SOURCE_DIR}/cmake/pch.h)
if(VELTRANE_TESTS)
  add_library(veltrane_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_dummy.cpp)
  target_include_directories(veltrane_test_pch PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(veltrane_test_pch PUBLIC Boost::headers fmt::fmt GTest::gtest GTest::gmock)
  target_precompile_headers(veltrane_test_pch PUBLIC ${PROJECT_SOURCE_DIR}/cmake/pch_test.h)
endif()

# Asio compiled once; every engine unit links it.
add_library(veltrane_asio ${PROJECT_SOURCE_DIR}/cmake/asio_impl.cpp)
target_link_libraries(veltrane_asio PUBLIC Boost::headers Threads::Threads)

# With VELTRANE_SHARED every unit also gets a static twin <target>_static
# from the same objects, which only the engine program links: a process
# that loads ~200 shared libraries spends seconds in the dynamic loader
# under load, and the application gives the engine 3 s to answer.
# A twin links the twins of the veltrane_ targets it depends on; outside
# libraries as they are. kind: STATIC (the target's objects), INTERFACE (no
# code of its own) or ALIAS (links the target itself: a library of outside
# code, built once).
function(veltrane_static_twin target kind)
  if(NOT BUILD_SHARED_LIBS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "DEPS" ${ARGN})
  set(mapped "")
  foreach(d ${T_DEPS})
    if(d MATCHES "^\\$<LINK_LIBRARY:WHOLE_ARCHIVE,(.*)>$")
      list(APPEND mapped "$<LINK_LIBRARY:WHOLE_ARCHIVE,${CMAKE_MATCH_1}_static>")
    elseif(d MATCHES "^veltrane_[A-Za-z0-9_]+$")
      list(APPEND mapped ${d}_static)
    else()
      list(APPEND mapped ${d})
    endif()
  endforeach()
  if(kind STREQUAL "STATIC")
    add_library(${target}_static STATIC $<TARGET_OBJECTS:${target}>)
    target_include_directories(${target}_static PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target}_static PUBLIC ${mapped})
  elseif(kind STREQUAL "ALIAS")
    add_library(${target}_static INTERFACE)
    target_link_libraries(${target}_static INTERFACE ${target})
  else()
    add_library(${target}_static INTERFACE)
    target_include_directories(${target}_static INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target}_static INTERFACE ${mapped})
  endif()
endfunction()
veltrane_static_twin(veltrane_asio STATIC DEPS Boost::headers Threads::Threads)

# veltrane_unit(<name> [REGISTERS] SOURCES ... DEPS ... [TESTS ...] [TEST_DEPS ...])
# Makes the library veltrane_<name> (static, or shared with VELTRANE_SHARED); TESTS become the executable
# unit_<name>_test registered with CTest.
# REGISTERS marks a unit that fills a registry with VELTRANE_REGISTER lines
# (core/common/registry): its code is then the static library
# veltrane_<name>_objs, and veltrane_<name> links it whole, so that no
# registration is dropped by the linker. Every such unit is also a member of
# veltrane_registered, which the engine links.
function(veltrane_unit name)
  cmake_parse_arguments(U "REGISTERS" "" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  set(lib veltrane_${name})
  set_property(GLOBAL APPEND PROPERTY VELTRANE_UNITS ${lib})
  set_property(GLOBAL PROPERTY VELTRANE_UNIT_DIR_${lib} ${CMAKE_CURRENT_SOURCE_DIR})
  if(U_SOURCES)
    set(code ${lib})
    if(U_REGISTERS)
      set(code ${lib}_objs)
    endif()
    add_library(${code} ${U_SOURCES})
    target_include_directories(${code} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${code} PUBLIC ${U_DEPS} veltrane_asio Boost::headers fmt::fmt Threads::Threads)
    target_precompile_headers(${code} REUSE_FROM veltrane_pch)
    veltrane_static_twin(${code} STATIC DEPS ${U_DEPS} veltrane_asio Boost::headers fmt::fmt Threads::Threads)
    if(U_REGISTERS)
      add_library(${lib} INTERFACE)
      if(BUILD_SHARED_LIBS)
        # A shared library keeps every object; none needs pulling in whole.
        target_link_libraries(${lib} INTERFACE ${code})
        veltrane_static_twin(${lib} INTERFACE DEPS "$<LINK_LIBRARY:WHOLE_ARCHIVE,${code}>")
      else()
        target_link_libraries(${lib} INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${code}>")
      endif()
      set_property(GLOBAL APPEND PROPERTY VELTRANE_REGISTERING_UNITS ${lib})
    endif()
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${lib} INTERFACE ${U_DEPS} veltrane_asio Boost::headers fmt::fmt Threads::Threads)
    veltrane_static_twin(${lib} INTERFACE DEPS ${U_DEPS} veltrane_asio Boost::headers fmt::fmt Threads::Threads)
  endif()
  if(VELTRANE_TESTS AND U_TESTS)
    set(t unit_${name}_test)
    add_executable(${t} ${U_TESTS})
    target_link_libraries(${t} PRIVATE ${lib} ${U_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    add_test(NAME ${t} COMMAND ${t})
    set_tests_properties(${t} PROPERTIES TIMEOUT 300 LABELS unit)
  endif()
endfunction()

# veltrane_fuzz(<name> SOURCE file DEPS ...): a libFuzzer target fuzz_<name>.
function(veltrane_fuzz name)
  cmake_parse_arguments(F "" "SOURCE" "DEPS" ${ARGN})
  if(VELTRANE_FUZZ)
    add_executable(fuzz_${name} ${F_SOURCE})
    set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
    target_link_libraries(fuzz_${name} PRIVATE ${F_DEPS})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY VELTRANE_FUZZ_TARGETS fuzz_${name})
  endif()
endfunction()

# veltrane_peer_test(<name> SOURCES ... DEPS ...): a gtest program in tests/
# that drives real peers; labelled "peer".
function(veltrane_peer_test name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  if(VELTRANE_TESTS)
    set(t peer_${name}_test)
    add_executable(${t} ${P_SOURCES})
    target_link_libraries(${t} PRIVATE ${P_DEPS} veltrane_testing GTest::gtest GTest::gmock GTest::gtest_main)
    add_test(NAME ${t} COMMAND ${t})
    set_tests_properties(${t} PROPERTIES TIMEOUT 600 LABELS peer)
  endif()
endfunction()

# veltrane_slow_tests(<test> <seconds> ...): tests of this directory that
# run for a minute or more (mostly waiting on peers and timers), with about
# how long; CTest starts the costliest first, so a fresh build's run does
# not end with one of them running alone.
function(veltrane_slow_tests)
  set(args ${ARGN})
  while(args)
    list(POP_FRONT args t seconds)
    if(TEST ${t})
      set_tests_properties(${t} PROPERTIES COST ${seconds})
    endif()
  endwhile()
endfunction()

# The engine's layers, lowest first, by directory below core/. A unit may
# link units of its own layer and of lower ones, never of a higher one:
# an arrow up would make the foundation depend on what builds on it.
set(VELTRANE_LAYERS
  "common/"
  "log"
  "constant"
  "context"
  "component/ transport/"
  "tunnel rules dns ntp"
  "adapter/"
  "listener/"
  "config"
  "hub"
  "cmd"
  "testing")

function(_veltrane_layer_of dir out)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/core ${dir})
  set(i 0)
  foreach(layer ${VELTRANE_LAYERS})
    separate_arguments(prefixes UNIX_COMMAND "${layer}")
    foreach(p ${prefixes})
      if(p MATCHES "/$")
        string(FIND "${rel}/" "${p}" at)
      else()
        string(FIND "${rel}/" "${p}/" at)
      endif()
      if(at EQUAL 0)
        set(${out} ${i} PARENT_SCOPE)
        return()
      endif()
    endforeach()
    math(EXPR i "${i} + 1")
  endforeach()
  set(${out} -1 PARENT_SCOPE)
endfunction()

# Fails the configuration when a unit links a unit of a higher layer.
function(veltrane_check_layers)
  get_property(units GLOBAL PROPERTY VELTRANE_UNITS)
  set(errors "")
  foreach(u ${units})
    get_property(dir GLOBAL PROPERTY VELTRANE_UNIT_DIR_${u})
    _veltrane_layer_of(${dir} mine)
    if(mine LESS 0)
      continue()
    endif()
    set(code ${u})
    if(TARGET ${u}_objs)
      set(code ${u}_objs)
    endif()
    get_target_property(type ${code} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(deps ${code} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(deps ${code} LINK_LIBRARIES)
    endif()
    if(NOT deps)
      continue()
    endif()
    foreach(d ${deps})
      get_property(ddir GLOBAL PROPERTY VELTRANE_UNIT_DIR_${d})
      if(NOT ddir)
        continue()
      endif()
      _veltrane_layer_of(${ddir} theirs)
      if(theirs GREATER mine)
        file(RELATIVE_PATH a ${PROJECT_SOURCE_DIR} ${dir})
        file(RELATIVE_PATH b ${PROJECT_SOURCE_DIR} ${ddir})
        string(APPEND errors "\n  ${a} (${u}) links ${b} (${d})")
      endif()
    endforeach()
  endforeach()
  if(errors)
    message(FATAL_ERROR "A unit links a unit of a higher layer (see VELTRANE_LAYERS in cmake/Veltrane.cmake):${errors}")
  endif()
endfunction()

function(_veltrane_all_targets dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d IN LISTS subdirs)
    _veltrane_all_targets(${d} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# The targets that target list links, directly or through others.
function(_veltrane_link_closure out)
  set(todo ${ARGN})
  set(done "")
  while(todo)
    list(POP_FRONT todo t)
    if(t MATCHES "^\\$<(LINK_ONLY:|LINK_LIBRARY:[A-Z_]+,)(.*)>$")
      set(t ${CMAKE_MATCH_2})
    endif()
    if(NOT TARGET ${t} OR t IN_LIST done)
      continue()
    endif()
    list(APPEND done ${t})
    foreach(p LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(l ${t} ${p})
      if(l)
        list(APPEND todo ${l})
      endif()
    endforeach()
  endwhile()
  set(${out} ${done} PARENT_SCOPE)
endfunction()

# With VELTRANE_PCH_CODEGEN: the library <pch>_code holds the code of the
# precompiled header of target pch, compiled from the header itself with
# that target's flags; every target using the header links it, but for the
# libraries that define what the header's own code calls (DEPS, and what
# they link), which <pch>_code links instead.
function(_veltrane_pch_code pch)
  cmake_parse_arguments(P "" "" "DEPS" ${ARGN})
  get_target_property(bin ${pch} BINARY_DIR)
  set(header ${bin}/CMakeFiles/${pch}.dir/cmake_pch.hxx.pch)
  set(obj ${bin}/CMakeFiles/${pch}_code.dir/pch_code.o)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" cfg)
  separate_arguments(flags UNIX_COMMAND "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${cfg}}")
  add_custom_command(OUTPUT ${obj}
    COMMAND ${CMAKE_CXX_COMPILER} ${flags} "$<TARGET_PROPERTY:${pch},COMPILE_OPTIONS>"
            -std=c++${CMAKE_CXX_STANDARD} -c ${header} -o ${obj}
    DEPENDS ${header} COMMENT "Compiling the code of ${pch}'s header" COMMAND_EXPAND_LISTS VERBATIM)
  _veltrane_link_closure(base ${P_DEPS})
  set_property(GLOBAL PROPERTY _VELTRANE_PCH_BASE_${pch} ${base})
  add_library(${pch}_code SHARED ${obj})
  set_target_properties(${pch}_code PROPERTIES LINKER_LANGUAGE CXX)
  # Not the static GoogleTest: the programs using the header link it (all
  # of it that the header's code calls), so that each holds one copy.
  get_target_property(libs ${pch} LINK_LIBRARIES)
  set(gtest ${libs})
  list(FILTER gtest INCLUDE REGEX "^GTest::")
  set_property(GLOBAL PROPERTY _VELTRANE_PCH_USERS_LINK_${pch} ${gtest})
  list(FILTER libs EXCLUDE REGEX "^GTest::")
  target_link_libraries(${pch}_code PRIVATE ${libs} ${P_DEPS} veltrane_asio)
  add_dependencies(${pch}_code ${pch})
  # For the static twins (the engine program): the same object, with the
  # twins of what it calls, so that the program holds one copy of each.
  set(twins "")
  foreach(d ${P_DEPS} veltrane_asio)
    if(TARGET ${d}_static)
      list(APPEND twins ${d}_static)
    endif()
  endforeach()
  add_library(${pch}_code_static STATIC ${obj})
  set_target_properties(${pch}_code_static PROPERTIES LINKER_LANGUAGE CXX)
  target_link_libraries(${pch}_code_static INTERFACE ${libs} ${twins})
  add_dependencies(${pch}_code_static ${pch})
endfunction()

# Run once every target exists. Each compiled target gets its precompiled
# header: a test program (one that links GoogleTest) the test header of its
# family, any other program without one (but the application's own) the
# family's header; the family is the application's when the target's name
# or libraries say tamrix, the engine's otherwise. Libraries and fuzz
# programs get the fuzzing coverage.
function(veltrane_finish_targets)
  _veltrane_all_targets(${PROJECT_SOURCE_DIR} targets)
  if(VELTRANE_PCH_CODEGEN AND NOT CMAKE_DISABLE_PRECOMPILE_HEADERS)
    # What the headers' own code calls (cmake/pch.h, cmake/pch_test.h,
    # app/cmake/pch.h).
    _veltrane_pch_code(veltrane_pch DEPS veltrane_buf veltrane_contextutils veltrane_errors veltrane_net
                       veltrane_netip veltrane_pool veltrane_runtime veltrane_textfmt veltrane_log)
    if(TARGET veltrane_test_pch)
      _veltrane_pch_code(veltrane_test_pch DEPS veltrane_pch_code veltrane_testing)
    endif()
    if(TARGET tamrix_pch)
      _veltrane_pch_code(tamrix_pch DEPS tamrix_errors tamrix_json tamrix_logging tamrix_result tamrix_runtime)
      if(TARGET tamrix_test_pch)
        _veltrane_pch_code(tamrix_test_pch DEPS tamrix_pch_code)
      endif()
    endif()
  endif()
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(own ${t} PRECOMPILE_HEADERS)
    get_target_property(reuse ${t} PRECOMPILE_HEADERS_REUSE_FROM)
    get_target_property(libs ${t} LINK_LIBRARIES)
    if(NOT libs)
      set(libs "")
    endif()
    set(family veltrane)
    if(t MATCHES "^(tamrix|app)_" OR libs MATCHES "(^|;)tamrix_")
      set(family tamrix)
    endif()
    set(test OFF)
    if(type STREQUAL "EXECUTABLE" AND libs MATCHES "GTest::(gtest|gmock)")
      set(test ON)
    endif()
    # A program linking none of the family's libraries (a peer's oracle on
    # its own library, a build tool with flags of its own) keeps its
    # sources as they are: the header brings Asio, whose error categories
    # it would then have to link.
    if(NOT libs MATCHES "(^|;)(veltrane|tamrix)_")
      set(own ON)
    endif()
    if(NOT own)
      if(test AND TARGET ${family}_test_pch)
        set_property(TARGET ${t} PROPERTY PRECOMPILE_HEADERS_REUSE_FROM ${family}_test_pch)
        add_dependencies(${t} ${family}_test_pch)
      elseif(NOT reuse AND type STREQUAL "EXECUTABLE" AND TARGET ${family}_pch
             AND (family STREQUAL "veltrane" OR t MATCHES "^fuzz_"))
        # (The application's program takes GTK's -pthread, which its
        # header was not built with; it is one file.)
        target_precompile_headers(${t} REUSE_FROM ${family}_pch)
      endif()
    endif()
    if(VELTRANE_PCH_CODEGEN)
      # A static twin holds its target's objects.
      set(user ${t})
      if(type STREQUAL "STATIC_LIBRARY" AND t MATCHES "^(.*)_static$")
        if(TARGET ${CMAKE_MATCH_1})
          set(user ${CMAKE_MATCH_1})
        endif()
      endif()
      get_target_property(from ${user} PRECOMPILE_HEADERS_REUSE_FROM)
      if(from AND TARGET ${from}_code)
        get_property(base GLOBAL PROPERTY _VELTRANE_PCH_BASE_${from})
        if(type STREQUAL "STATIC_LIBRARY")
          set_property(TARGET ${t} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${from}_code_static)
        elseif(libs MATCHES "_static(;|$)")
          # A program of static twins (the engine's): its twins bring it.
        elseif(t IN_LIST base)
          # The process loads the header's code through the others.
        else()
          get_property(also GLOBAL PROPERTY _VELTRANE_PCH_USERS_LINK_${from})
          set_property(TARGET ${t} APPEND PROPERTY LINK_LIBRARIES ${from}_code ${also})
        endif()
      endif()
    endif()
    if(_veltrane_test_flags AND (test OR t MATCHES "_test_pch$"))
      target_compile_options(${t} PRIVATE ${_veltrane_test_flags})
    endif()
    if(VELTRANE_FUZZ AND NOT test AND NOT t MATCHES "_test_pch$"
       AND (NOT type STREQUAL "EXECUTABLE" OR t MATCHES "^fuzz_"))
      target_compile_options(${t} PRIVATE ${VELTRANE_COVERAGE_FLAGS})
    endif()
  endforeach()
endfunction()

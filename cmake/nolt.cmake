# Adds every child folder that has a CMakeLists.txt, so a new module needs no edit elsewhere.
macro(nolt_add_subdirectories)
  file(GLOB _nolt_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _nolt_children)
  foreach(_child IN LISTS _nolt_children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_child}/CMakeLists.txt
       AND NOT _child MATCHES "^(build|node_modules|\\..*)$")
      if(_child STREQUAL "bench" AND NOT NOLT_BUILD_BENCH)
        continue()
      endif()
      if(_child STREQUAL "tests" AND NOT NOLT_BUILD_TESTS)
        continue()
      endif()
      add_subdirectory(${_child})
    endif()
  endforeach()
endmacro()

# The sanitizers this build compiles in, read once from the flags its preset sets.
set(NOLT_ASAN OFF)
set(NOLT_TSAN OFF)
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*address")
  set(NOLT_ASAN ON)
endif()
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*thread")
  set(NOLT_TSAN ON)
endif()

# nolt_unity_build(TARGET...): the targets' sources compile in units of NOLT_UNITY_BATCH_SIZE
# files each. A cold build's cost is the template instantiation and code generation of the headers
# every source includes, done once per unit instead of once per file. A source shares its
# anonymous namespace and using-directives with the rest of its batch: the names there must differ
# from file to file. Sources with compile options of their own (chart numerics, generated code)
# stay units of their own.
option(NOLT_UNITY_BUILD "Compile the larger targets in unity batches" ON)
set(NOLT_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity batch")
function(nolt_unity_build)
  if(NOT NOLT_UNITY_BUILD)
    return()
  endif()
  foreach(target IN LISTS ARGN)
    if(TARGET ${target})
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                                                 UNITY_BUILD_BATCH_SIZE ${NOLT_UNITY_BATCH_SIZE})
      # gcc takes a batched source for a header, and warns of its anonymous-namespace types in a
      # template or coroutine frame of another file as if several units could see them.
      target_compile_options(${target} PRIVATE
                             $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-subobject-linkage>)
    endif()
  endforeach()
endfunction()

# nolt_library(NAME SOURCES... [LIBS...] [PRIVATE_LIBS...] [DEFINITIONS...] [PUBLIC_DEFINITIONS...]
#              [UNITY])
# A static library whose includes start at the repository root. LIBS are public: its headers
# include theirs. UNITY: its sources compile in unity batches (nolt_unity_build).
function(nolt_library name)
  cmake_parse_arguments(PARSE_ARGV 1 L "UNITY" ""
                        "SOURCES;LIBS;PRIVATE_LIBS;DEFINITIONS;PUBLIC_DEFINITIONS")
  add_library(${name} STATIC ${L_SOURCES})
  if(L_UNITY)
    nolt_unity_build(${name})
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${L_LIBS} PRIVATE ${L_PRIVATE_LIBS})
  if(L_DEFINITIONS OR L_PUBLIC_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${L_DEFINITIONS} PUBLIC ${L_PUBLIC_DEFINITIONS})
  endif()
endfunction()

# Where the ctest fixture `pg` (tests/fixtures) keeps the state of its PostgreSQL cluster.
set(NOLT_TEST_PG_STATE ${CMAKE_BINARY_DIR}/tests/fixtures/pg-cluster)
# Where the ctest fixture `stack_engine` (local-runtime) links the engine library for the tests
# that run the real programs: it sits below root's home, which `postgres` cannot enter.
set(NOLT_TEST_ENGINE_LINK_DIR ${CMAKE_BINARY_DIR}/local-runtime/stack-engine)
# The test build's artifacts (local-runtime) and the port of the server that publishes them.
if(NOLT_BUILD_TESTS OR NOLT_BUILD_BENCH)
  set(NOLT_TEST_ARTIFACT_PORT 28431 CACHE STRING "Port of the test artifact server")
  set(NOLT_TEST_ARTIFACTS ${CMAKE_BINARY_DIR}/test-artifacts)
endif()

# The ctest properties of a test that names FIXTURES: the `pg` cluster's state folder joins ENV.
macro(_nolt_fixture_env env_var fixtures_var)
  if("pg" IN_LIST ${fixtures_var})
    list(APPEND ${env_var} "NOLT_TEST_PG_STATE=${NOLT_TEST_PG_STATE}")
  endif()
endmacro()

# LABELS asan: the test is one of the set scripts/test runs under the asan preset, which builds
# only them (the target nolt_asan_tests).
if(NOLT_BUILD_TESTS)
  add_custom_target(nolt_asan_tests)
endif()

# nolt_test(NAME SOURCES... LIBS... [DEFINITIONS...] [DEPENDS...] [FIXTURES...] [STANDIN] [ENGINE]
#           [LABELS...] [ENV...] [TIMEOUT s] [RESOURCE_LOCK...] [FILTER gtest-filter] [UNITY]
#           [WHOLE [AS_POSTGRES [UNSET var...]]] [RUNTIME_DIR dir [BESIDE program...]])
# A gtest binary and all it needs. Each case becomes a ctest test; WHOLE makes the binary one
# ctest test named NAME (its cases run the real programs in order, in one process).
#   DEFINITIONS: its compile definitions (where it finds its data, scripts and programs).
#   DEPENDS: targets built before it (the programs and data it uses).
#   FIXTURES pg: the private PostgreSQL cluster, which ctest starts first;
#     nolt::testing::fresh_database() finds it.
#   STANDIN: it runs the ClickHouse stand-in (common/testing/clickhouse_standin.h finds it beside
#     the test), which is built first.
#   ENGINE: it runs the engine library through its link in the build tree (fixture stack_engine).
#   AS_POSTGRES: runs as `postgres` (PostgreSQL refuses root) with HOME and TMPDIR on /tmp, the
#     engine link on LD_LIBRARY_PATH and the UNSET variables removed.
#   RUNTIME_DIR: the binary lands in that folder of this build folder, with a link to each BESIDE
#     program, for code that finds a program beside its own executable.
#   FILTER: a gtest filter when only some of a file's tests belong to this binary's set.
#   UNITY: its sources compile in unity batches (nolt_unity_build).
function(nolt_test name)
  if(NOT NOLT_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 T "STANDIN;ENGINE;WHOLE;AS_POSTGRES;UNITY"
                        "FILTER;TIMEOUT;RUNTIME_DIR"
                        "SOURCES;LIBS;DEFINITIONS;DEPENDS;FIXTURES;LABELS;ENV;RESOURCE_LOCK;UNSET;BESIDE")
  if(T_AS_POSTGRES AND NOT T_WHOLE)
    message(FATAL_ERROR "nolt_test(${name}): AS_POSTGRES wraps the whole binary: it needs WHOLE")
  endif()
  add_executable(${name} ${T_SOURCES})
  if(T_UNITY)
    nolt_unity_build(${name})
  endif()
  if("asan" IN_LIST T_LABELS)
    add_dependencies(nolt_asan_tests ${name})
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  if(T_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${T_DEFINITIONS})
  endif()
  if(T_STANDIN)
    list(APPEND T_DEPENDS clickhouse-standin)
  endif()
  list(APPEND T_DEPENDS ${T_BESIDE})
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  if(T_RUNTIME_DIR)
    set_target_properties(${name} PROPERTIES
                          RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${T_RUNTIME_DIR})
  endif()
  foreach(program IN LISTS T_BESIDE)
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:${program}>
              $<TARGET_FILE_DIR:${name}>/$<TARGET_FILE_NAME:${program}> VERBATIM)
  endforeach()
  # nolt_test_per_source leaves out the sources declared here.
  foreach(src IN LISTS T_SOURCES)
    get_filename_component(src ${src} ABSOLUTE)
    set_property(DIRECTORY APPEND PROPERTY NOLT_TEST_SOURCES ${src})
  endforeach()

  if(T_ENGINE)
    list(APPEND T_FIXTURES stack_engine)
  endif()
  _nolt_fixture_env(T_ENV T_FIXTURES)
  # The properties as bracket arguments: set_tests_properties takes each as one value, lists too.
  set(props "")
  foreach(p IN ITEMS LABELS:T_LABELS FIXTURES_REQUIRED:T_FIXTURES ENVIRONMENT:T_ENV
                     TIMEOUT:T_TIMEOUT RESOURCE_LOCK:T_RESOURCE_LOCK)
    string(REPLACE ":" ";" p "${p}")
    list(GET p 0 prop)
    list(GET p 1 var)
    if(${var})
      string(APPEND props " ${prop} [==[${${var}}]==]")
    endif()
  endforeach()

  if(T_WHOLE)
    set(command $<TARGET_FILE:${name}>)
    if(T_AS_POSTGRES)
      list(TRANSFORM T_UNSET PREPEND "-u;")
      set(ld_path "")
      if(T_ENGINE)
        set(ld_path LD_LIBRARY_PATH=${NOLT_TEST_ENGINE_LINK_DIR})
      endif()
      set(command /usr/sbin/runuser -u postgres -- env ${T_UNSET} HOME=/tmp TMPDIR=/tmp ${ld_path}
                  ${command})
    endif()
    add_test(NAME ${name} COMMAND ${command})
    if(props)
      cmake_language(EVAL CODE "set_tests_properties(${name} PROPERTIES${props})")
    endif()
    return()
  endif()

  # Tests are listed when ctest starts, while scripts/test's sanitizer builds still compile and
  # link beside it: on a loaded two-core machine one listing outlasted the default 5 s and failed
  # the whole run.
  if(T_FILTER)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 TEST_FILTER ${T_FILTER})
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120)
  endif()
  # Properties go through a script that runs after the discovered tests are declared:
  # gtest_discover_tests(PROPERTIES) flattens lists, so a second label, fixture or variable
  # would be read as a property name.
  if(props)
    set(file ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
    file(WRITE ${file}
         "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES${props})\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
  endif()
endfunction()

# nolt_test_per_source(PREFIX GLOB pattern [nolt_test options]): a nolt_test PREFIX<stem> for
# each file GLOB matches that no earlier nolt_test of this folder declared, with the options given.
function(nolt_test_per_source prefix)
  cmake_parse_arguments(PARSE_ARGV 1 P "" "GLOB" "")
  file(GLOB sources CONFIGURE_DEPENDS ${P_GLOB})
  get_property(declared DIRECTORY PROPERTY NOLT_TEST_SOURCES)
  if(sources AND declared)
    list(REMOVE_ITEM sources ${declared})
  endif()
  foreach(src IN LISTS sources)
    get_filename_component(stem ${src} NAME_WE)
    nolt_test(${prefix}${stem} SOURCES ${src} ${P_UNPARSED_ARGUMENTS})
  endforeach()
endfunction()

# nolt_python_test(NAME MODULE module [DIRECTORY dir] [PYTHONPATH dir...] [ENV...] [FIXTURES...]
#                  [LABELS...])
# A unittest module run by Debian's Python (the one that sees Debian's Python packages) in
# DIRECTORY (default: this source folder), with tests/fixtures and PYTHONPATH on its path. Each
# module starts real servers, hence the long time-out.
function(nolt_python_test name)
  if(NOT NOLT_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 T "" "MODULE;DIRECTORY" "PYTHONPATH;ENV;FIXTURES;LABELS")
  if(NOT T_DIRECTORY)
    set(T_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  list(PREPEND T_PYTHONPATH ${PROJECT_SOURCE_DIR}/tests/fixtures)
  list(JOIN T_PYTHONPATH ":" pythonpath)
  set(env "PYTHONDONTWRITEBYTECODE=1" "PYTHONPATH=${pythonpath}" ${T_ENV})
  _nolt_fixture_env(env T_FIXTURES)
  add_test(NAME ${name} COMMAND /usr/bin/python3 -m unittest -v ${T_MODULE}
           WORKING_DIRECTORY ${T_DIRECTORY})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}" TIMEOUT 600)
  if(T_FIXTURES)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED "${T_FIXTURES}")
  endif()
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# nolt_fuzz_target(NAME SOURCES... [SEEDS...] [CORPUS dir] [ITERATIONS n] [LIBS...]
#                   [FROM library SOURCES_OF_IT...])
# A libFuzzer target: SOURCES define LLVMFuzzerTestOneInput; CORPUS (default corpus/NAME of
# this folder) is its seed corpus in the repository, one input per file. Code under test that
# lives in a large library is named twice, FROM the library and by the few SOURCES_OF_IT the
# target needs: the fuzz preset compiles those sources alone (it builds no library of the
# programs), every other build links the library it has built anyway. Every build runs it as
# the ctest test NAME_fuzz_corpus over the corpus:
#  - with NOLT_FUZZ (the fuzz preset, clang) it is the libFuzzer program NAME_fuzzer, one of the
#    target nolt_fuzzers, listed with its corpus in fuzz_targets.txt of the build folder for
#    scripts/fuzz;
#  - otherwise NAME_fuzz_driver runs it without libFuzzer (common/testing/fuzz_driver.h) over the
#    corpus, the seeds SEEDS' main makes (when given) and a bounded number of random mutations
#    (ITERATIONS, for a target whose runs are slow; else the driver's default).
option(NOLT_FUZZ "Build the fuzz targets as libFuzzer programs (clang only)" OFF)
if(NOLT_FUZZ)
  add_custom_target(nolt_fuzzers)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz_targets.txt "")
endif()
function(nolt_fuzz_target name)
  if(NOT NOLT_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 F "" "CORPUS;ITERATIONS;FROM" "SOURCES;SEEDS;LIBS;SOURCES_OF_IT")
  if(NOT F_CORPUS)
    set(F_CORPUS corpus/${name})
  endif()
  get_filename_component(corpus ${F_CORPUS} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "nolt_fuzz_target(${name}): no seed corpus at ${corpus}")
  endif()
  if(NOLT_FUZZ)
    add_executable(${name}_fuzzer ${F_SOURCES} ${F_SOURCES_OF_IT})
    target_link_libraries(${name}_fuzzer PRIVATE ${F_LIBS})
    target_link_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
    add_dependencies(nolt_fuzzers ${name}_fuzzer)
    file(APPEND ${CMAKE_BINARY_DIR}/fuzz_targets.txt "${name} ${corpus}\n")
    # -runs=0: the corpus only, no mutations.
    add_test(NAME ${name}_fuzz_corpus COMMAND ${name}_fuzzer -runs=0 ${corpus})
    return()
  endif()
  if(NOT F_SEEDS)
    set(F_SEEDS ${PROJECT_SOURCE_DIR}/common/testing/fuzz_main.cpp)
  endif()
  add_executable(${name}_fuzz_driver ${F_SOURCES} ${F_SEEDS})
  target_link_libraries(${name}_fuzz_driver PRIVATE ${F_FROM} ${F_LIBS} nolt_testing)
  add_test(NAME ${name}_fuzz_corpus COMMAND ${name}_fuzz_driver ${corpus})
  if(F_ITERATIONS)
    set_tests_properties(${name}_fuzz_corpus PROPERTIES
                         ENVIRONMENT NOLT_FUZZ_ITERATIONS=${F_ITERATIONS})
  endif()
endfunction()

# nolt_grpcpp_stubs(TARGET PROTOS file... [MESSAGES])
# A library of grpc++ stubs for the services in PROTOS (paths relative to the repo root), for
# tests and benchmarks that use grpc++ as a peer. MESSAGES also generates the message classes
# (for protos that nolt_proto does not already hold).
function(nolt_grpcpp_stubs target)
  cmake_parse_arguments(S "MESSAGES" "" "PROTOS" ${ARGN})
  set(out_dir ${CMAKE_BINARY_DIR}/grpcpp)
  set(sources "")
  foreach(proto IN LISTS S_PROTOS)
    string(REGEX REPLACE "\\.proto$" "" stem ${proto})
    set(outputs ${out_dir}/${stem}.grpc.pb.cc ${out_dir}/${stem}.grpc.pb.h)
    set(args --grpc_out=${out_dir} --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN})
    if(S_MESSAGES)
      list(APPEND outputs ${out_dir}/${stem}.pb.cc ${out_dir}/${stem}.pb.h)
      list(APPEND args --cpp_out=${out_dir})
      list(APPEND sources ${out_dir}/${stem}.pb.cc)
    endif()
    add_custom_command(
      OUTPUT ${outputs}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
      COMMAND protobuf::protoc ${args} -I${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/${proto}
      DEPENDS ${PROJECT_SOURCE_DIR}/${proto} protobuf::protoc
      COMMENT "grpc++ stubs of ${proto}"
      VERBATIM)
    list(APPEND sources ${out_dir}/${stem}.grpc.pb.cc)
  endforeach()
  set_source_files_properties(${sources} PROPERTIES COMPILE_OPTIONS "-w")
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} SYSTEM PUBLIC ${out_dir})
  target_link_libraries(${target} PUBLIC PkgConfig::GRPCPP protobuf::libprotobuf)
endfunction()

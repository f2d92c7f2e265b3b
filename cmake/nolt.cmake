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
      target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
    endif()
  endforeach()
endfunction()

# Where the ctest fixture `pg` (tests/fixtures) keeps the state of its PostgreSQL cluster.
set(NOLT_TEST_PG_STATE ${CMAKE_BINARY_DIR}/tests/fixtures/pg-cluster)

# nolt_test(NAME SOURCES... LIBS ... [FILTER gtest-filter] [LABELS ...] [FIXTURES ...] [ENV ...])
# One gtest binary; each case becomes a ctest test. FIXTURES pg: the test needs the private
# PostgreSQL cluster, which ctest starts first; nolt::test::fresh_database() finds it.
function(nolt_test name)
  if(NOT NOLT_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "FILTER" "SOURCES;LIBS;LABELS;FIXTURES;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  if("pg" IN_LIST T_FIXTURES)
    list(APPEND T_ENV "NOLT_TEST_PG_STATE=${NOLT_TEST_PG_STATE}")
  endif()
  # FILTER: a gtest filter when only some of a file's tests belong to this binary's set.
  if(T_FILTER)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_FILTER ${T_FILTER})
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST)
  endif()
  # Properties go through a script that runs after the discovered tests are declared:
  # gtest_discover_tests(PROPERTIES) flattens lists, so a second label, fixture or variable
  # would be read as a property name.
  set(_props "")
  foreach(_p IN ITEMS LABELS:T_LABELS FIXTURES_REQUIRED:T_FIXTURES ENVIRONMENT:T_ENV)
    string(REPLACE ":" ";" _p "${_p}")
    list(GET _p 0 _prop)
    list(GET _p 1 _var)
    if(${_var})
      string(APPEND _props " ${_prop} [==[${${_var}}]==]")
    endif()
  endforeach()
  if(_props)
    set(_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
    file(WRITE ${_file}
         "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES${_props})\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_file})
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

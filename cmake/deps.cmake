# Every third-party library comes from Debian's packages (scripts/install-deps), but the ClickHouse
# engine the stand-in embeds, which scripts/fetch-engine keeps in a cache outside the tree.
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(OpenSSL 3 REQUIRED)
find_package(LibArchive REQUIRED)
find_package(Protobuf REQUIRED)
find_package(PostgreSQL REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
# nolt-server's allocator (see nolt-server/bin/nolt_server.cpp); the libraries and tests keep glibc's.
pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
if(NOLT_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
# grpc++ is an independent peer of our gRPC transport in tests and benchmarks, never linked into
# the programs.
if(NOLT_BUILD_TESTS OR NOLT_BUILD_BENCH)
  pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
  find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
endif()
if(NOLT_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/fetch-engine --print-dir
                OUTPUT_VARIABLE _engine_dir OUTPUT_STRIP_TRAILING_WHITESPACE)
set(NOLT_CLICKHOUSE_ENGINE_DIR "${_engine_dir}" CACHE PATH "Where libchdb.so is")
if(NOT EXISTS "${NOLT_CLICKHOUSE_ENGINE_DIR}/libchdb.so")
  message(FATAL_ERROR "The ClickHouse engine is not in ${NOLT_CLICKHOUSE_ENGINE_DIR}: run "
                      "scripts/install-deps (or scripts/fetch-engine)")
endif()
add_library(nolt::clickhouse_engine SHARED IMPORTED)
set_target_properties(nolt::clickhouse_engine PROPERTIES
                      IMPORTED_LOCATION "${NOLT_CLICKHOUSE_ENGINE_DIR}/libchdb.so"
                      IMPORTED_NO_SONAME TRUE)

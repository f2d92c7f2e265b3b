// The few functions of the embedded engine's C interface the stand-in calls (libchdb.so ships no
// header). A connection runs one statement at a time; every result is freed by its caller.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

struct chdb_connection_ {
  void* internal_data;
};
using chdb_connection = chdb_connection_*;

struct chdb_result_ {
  void* internal_data;
};
using chdb_result = chdb_result_;

// argv as the engine's local command line ("clickhouse", "--path=DIR", ...); null on failure.
chdb_connection* chdb_connect(int argc, char** argv);
void chdb_close_conn(chdb_connection* conn);

// Runs one statement; the result holds either an answer in `format` or an error.
chdb_result* chdb_query_n(chdb_connection conn, const char* query, size_t query_len,
                          const char* format, size_t format_len);
void chdb_destroy_query_result(chdb_result* result);

char* chdb_result_buffer(chdb_result* result);
size_t chdb_result_length(chdb_result* result);
const char* chdb_result_error(chdb_result* result);  // null on success
uint64_t chdb_result_rows_read(chdb_result* result);
uint64_t chdb_result_bytes_read(chdb_result* result);
uint64_t chdb_result_rows_written(chdb_result* result);
uint64_t chdb_result_bytes_written(chdb_result* result);
}

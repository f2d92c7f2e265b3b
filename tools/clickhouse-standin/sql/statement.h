// What the front makes of one request's statement before the engine sees it. The engine runs one
// connection for every client, so a request's URL settings must travel inside its own statement
// (a SETTINGS clause where the grammar takes one), never as SET; and an INSERT's data never goes
// inline (the engine ends inline data at the first empty line), but as a file the statement
// names with FROM INFILE.
//
// Only the statement's outline is read: where an INSERT's data begins, its FORMAT, the trailing
// FORMAT and SETTINGS clauses, a second statement. Everything else is the engine's to judge; a
// statement whose outline cannot be read goes to the engine as it came, to fail there.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace clickhouse_standin {

// URL settings in request order (a later one wins).
using Settings = std::vector<std::pair<std::string, std::string>>;
// Values of {name:Type} placeholders, from param_<name>.
using QueryParameters = std::map<std::string, std::string, std::less<>>;

struct Plan {
  enum class Route {
    engine,       // run on the engine
    empty,        // answered with an empty body without the engine (SET and USE outside a
                  // session change nothing)
    flush_async,  // SYSTEM FLUSH ASYNC INSERT QUEUE: inserts are stored when answered
    shutdown,     // SYSTEM SHUTDOWN
  };
  Route route = Route::engine;
  std::string kind;    // "Select", "Insert", "Create", ... as system.processes names them
  std::string text;    // the statement without an INSERT's data: for faults and the log
  std::string format;  // the answer's format
  bool read_only = false;
  // An INSERT whose data follows the statement in the request: where the data begins and its
  // format ("Values" for VALUES).
  std::optional<size_t> data_offset;
  std::string input_format;

  // The engine's statement is head, then (for an INSERT with data) FROM INFILE, then one
  // SETTINGS clause holding the URL settings followed by the statement's own (which win, as in
  // ClickHouse), then tail.
  std::string head;
  std::string own_settings;
  std::string tail;
  bool settings_allowed = true;  // false where the statement has no place for them (SYSTEM)
  // URL settings need a FORMAT clause before them (the engine's `format` argument names the
  // answer's format otherwise).
  bool needs_format = false;
};

// Reads the outline of `text`, which is the whole request when `complete`, else only its
// beginning: then a plan comes only for an INSERT whose data has begun (nullopt: read more).
// Throws SqlError for what the HTTP interface refuses before running anything (a second
// statement, INTO OUTFILE, FROM INFILE, an empty query).
std::optional<Plan> plan_statement(std::string_view text, bool complete,
                                   std::string_view default_format);

// The statement the engine runs: `infile` names the file holding an INSERT's data. Throws
// SqlError for a setting name that is not an identifier and for a placeholder without a value.
std::string engine_statement(const Plan& plan, const Settings& settings,
                             const QueryParameters& params, std::string_view infile);

}  // namespace clickhouse_standin

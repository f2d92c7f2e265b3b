#include "nolt-server/src/pg/connection.h"

#include <libpq-fe.h>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "common/async/recheck.h"
#include "common/core/error.h"
#include "common/core/log.h"

namespace nolt_server::pg {

using nolt::Error;
using nolt::ErrorKind;
using nolt::Result;

namespace {

using Wait = asio::posix::descriptor_base::wait_type;

// Waits for the socket without ever throwing; cancellation comes back as operation_aborted. Each
// report is rechecked: after a stale one, libpq would take a connect still in progress for one
// that is done.
asio::awaitable<boost::system::error_code> wait_on(asio::posix::stream_descriptor& d, Wait w) {
  try {
    co_return co_await nolt::async::wait_ready(d, w);
  } catch (const boost::system::system_error& e) {
    co_return e.code();
  }
}

// Watches a socket that libpq owns: never closes it.
struct Watch {
  Watch(asio::any_io_executor executor, int fd) : d(executor, fd) {}
  ~Watch() { d.release(); }
  asio::posix::stream_descriptor d;
};

Error wait_error(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) {
    return Error("PostgreSQL statement abandoned", ErrorKind::cancelled);
  }
  return Error(fmt::format("waiting for the PostgreSQL socket: {}", ec.message()), ErrorKind::io);
}

bool is_sqlstate(std::string_view s) {
  if (s.size() != 5) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

// libpq reports a refused login only as text. Verbose errors put the SQLSTATE after the
// severity ("FATAL:  28P01: password authentication failed ..."); this takes it out again.
Error connect_error(std::string_view text) {
  std::string message;
  std::string sqlstate;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    std::string_view line = text.substr(pos, eol == std::string_view::npos ? text.npos : eol - pos);
    pos = eol == std::string_view::npos ? text.size() : eol + 1;
    if (line.starts_with("LOCATION:")) continue;
    std::string kept(line);
    for (std::string_view sev : {"FATAL:  ", "ERROR:  ", "PANIC:  "}) {
      size_t at = kept.find(sev);
      if (at == std::string::npos) continue;
      size_t code_at = at + sev.size();
      std::string_view code = std::string_view(kept).substr(code_at, 5);
      if (is_sqlstate(code) && kept.compare(code_at + 5, 2, ": ") == 0) {
        if (sqlstate.empty()) sqlstate = code;
        kept.erase(code_at, 7);
      }
    }
    if (!message.empty() && !kept.empty()) message += '\n';
    message += kept;
  }
  if (!sqlstate.empty()) {
    return Error(clean_libpq_message(message), ErrorKind::sqlstate, sqlstate);
  }
  return Error(clean_libpq_message(message), ErrorKind::io);
}

Error server_error(const PGresult* r) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  std::string message = primary ? primary : clean_libpq_message(PQresultErrorMessage(r));
  if (state == nullptr) return Error(std::move(message), ErrorKind::io);  // lost link
  return Error(std::move(message), ErrorKind::sqlstate, state);
}

void log_notice(void*, const char* message) {
  NOLT_LOG(debug, "nolt_server::pg", "PostgreSQL notice",
           {"message", clean_libpq_message(message)});
}

}  // namespace

std::string clean_libpq_message(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  for (std::string_view sev : {"ERROR:  ", "FATAL:  "}) {
    if (text.starts_with(sev)) text.remove_prefix(sev.size());
  }
  return std::string(text);
}

Result<ConnectOptions> parse_connect_options(std::string_view url) {
  char* err = nullptr;
  std::string text(url);
  PQconninfoOption* opts = PQconninfoParse(text.c_str(), &err);
  if (opts == nullptr) {
    std::string why = err ? clean_libpq_message(err) : "out of memory";
    PQfreemem(err);
    return std::unexpected(Error(fmt::format("invalid PostgreSQL connection URL: {}", why)));
  }
  ConnectOptions parsed;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val != nullptr) parsed.settings.emplace_back(o->keyword, o->val);
  }
  PQconninfoFree(opts);
  return parsed;
}

Connection::Connection(pg_conn* conn, asio::any_io_executor executor)
    : conn_(conn), socket_(executor, PQsocket(conn)) {}

Connection::~Connection() {
  if (conn_ == nullptr) return;
  socket_.release();  // libpq owns the socket
  PQfinish(conn_);
}

pg_conn* Connection::release() {
  socket_.release();
  return std::exchange(conn_, nullptr);
}

bool Connection::reusable() const {
  return !broken_ && conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK &&
         PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

asio::awaitable<Result<std::unique_ptr<Connection>>> Connection::open(
    const ConnectOptions& options) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<const char*> keys, values;
  bool has_encoding = false;
  for (const auto& [k, v] : options.settings) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
    has_encoding |= k == "client_encoding";
  }
  if (!has_encoding) {  // every text crosses as UTF-8
    keys.push_back("client_encoding");
    values.push_back("UTF8");
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);

  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(
      PQconnectStartParams(keys.data(), values.data(), 0), &PQfinish);
  if (!conn) co_return std::unexpected(Error("out of memory opening a PostgreSQL connection"));
  if (PQstatus(conn.get()) == CONNECTION_BAD) {
    co_return std::unexpected(connect_error(PQerrorMessage(conn.get())));
  }
  PQsetErrorVerbosity(conn.get(), PQERRORS_VERBOSE);
  PQsetNoticeProcessor(conn.get(), &log_notice, nullptr);

  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  while (status != PGRES_POLLING_OK) {
    if (status == PGRES_POLLING_FAILED) {
      co_return std::unexpected(connect_error(PQerrorMessage(conn.get())));
    }
    // libpq may switch sockets while it tries addresses or encryption modes, so each step
    // watches the socket of the moment.
    Watch watch(executor, PQsocket(conn.get()));
    auto ec = co_await wait_on(
        watch.d, status == PGRES_POLLING_READING ? Wait::wait_read : Wait::wait_write);
    if (ec) co_return std::unexpected(wait_error(ec));
    status = PQconnectPoll(conn.get());
  }
  PQsetErrorVerbosity(conn.get(), PQERRORS_DEFAULT);
  if (PQsetnonblocking(conn.get(), 1) != 0) {
    co_return std::unexpected(
        Error(clean_libpq_message(PQerrorMessage(conn.get())), ErrorKind::io));
  }
  co_return std::unique_ptr<Connection>(new Connection(conn.release(), executor));
}

Error Connection::link_error(std::string_view what) {
  broken_ = true;
  return Error(clean_libpq_message(PQerrorMessage(conn_)), ErrorKind::io)
      .context(std::string(what));
}

asio::awaitable<Result<void>> Connection::wait_readable() {
  auto ec = co_await wait_on(socket_, Wait::wait_read);
  if (ec) {
    broken_ = true;
    co_return std::unexpected(wait_error(ec));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Connection::flush() {
  while (true) {
    int pending = PQflush(conn_);
    if (pending == 0) co_return Result<void>{};
    if (pending < 0) co_return std::unexpected(link_error("sending to PostgreSQL"));
    auto ec = co_await wait_on(socket_, Wait::wait_write);
    if (ec) {
      broken_ = true;
      co_return std::unexpected(wait_error(ec));
    }
    // Whatever the server sent meanwhile must be taken in, or both sides could stall.
    if (!PQconsumeInput(conn_)) co_return std::unexpected(link_error("reading from PostgreSQL"));
  }
}

asio::awaitable<Result<Rows>> Connection::read_results() {
  std::shared_ptr<PGresult> last, failed;
  while (true) {
    if (!PQconsumeInput(conn_)) co_return std::unexpected(link_error("reading from PostgreSQL"));
    while (!PQisBusy(conn_)) {
      PGresult* raw = PQgetResult(conn_);
      if (raw == nullptr) {
        if (failed) {
          Error e = server_error(failed.get());
          if (e.kind() == ErrorKind::io) broken_ = true;
          co_return std::unexpected(std::move(e));
        }
        co_return Rows(std::move(last));
      }
      std::shared_ptr<PGresult> result(raw, &PQclear);
      switch (PQresultStatus(raw)) {
        case PGRES_TUPLES_OK:
        case PGRES_COMMAND_OK:
        case PGRES_EMPTY_QUERY:
          last = std::move(result);
          break;
        case PGRES_FATAL_ERROR:
        case PGRES_NONFATAL_ERROR:
          if (!failed) failed = std::move(result);
          break;
        default:  // COPY and pipeline states are never started here
          broken_ = true;
          co_return std::unexpected(Error(fmt::format("unexpected PostgreSQL result status {}",
                                                      PQresStatus(PQresultStatus(raw))),
                                          ErrorKind::io));
      }
    }
    NOLT_CO_CHECK(wait_readable());
  }
}

asio::awaitable<Result<Rows>> Connection::query(std::string_view sql, const Params& params,
                                                Format results) {
  if (broken_ || conn_ == nullptr) {
    co_return std::unexpected(Error("PostgreSQL connection is no longer usable", ErrorKind::io));
  }
  NOLT_CO_TRY(params.check());
  std::vector<Oid> types;
  std::vector<const char*> values;
  for (const Param& p : params.items()) {
    types.push_back(p.type);
    values.push_back(p.text ? p.text->c_str() : nullptr);
  }
  std::string statement(sql);
  broken_ = true;  // until the whole exchange is read
  if (!PQsendQueryParams(conn_, statement.c_str(), static_cast<int>(types.size()), types.data(),
                         values.data(), nullptr, nullptr, static_cast<int>(results))) {
    co_return std::unexpected(link_error("sending a statement to PostgreSQL"));
  }
  NOLT_CO_CHECK(flush());
  auto rows = co_await read_results();
  if (rows || rows.error().kind() == ErrorKind::sqlstate)
    broken_ = PQstatus(conn_) != CONNECTION_OK;
  co_return rows;
}

asio::awaitable<Result<void>> Connection::ping() {
  if (broken_ || conn_ == nullptr) {
    co_return std::unexpected(Error("PostgreSQL connection is no longer usable", ErrorKind::io));
  }
  broken_ = true;
  if (!PQsendQuery(conn_, "")) co_return std::unexpected(link_error("pinging PostgreSQL"));
  NOLT_CO_CHECK(flush());
  NOLT_CO_CHECK(read_results());
  broken_ = false;
  co_return Result<void>{};
}

}  // namespace nolt_server::pg

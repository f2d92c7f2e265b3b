/*
 * Turns a phase limit into short text and puts that text into the timeout error that
 * with_phase_deadline returns. duration_text picks the largest unit that gives a nonzero whole
 * part, and with_fraction prints the remainder.
 */
#include "nolt-server/src/deletion/phase_deadline.h"

#include <chrono>
#include <cstdint>

#include <fmt/format.h>

namespace nolt_server::deletion {

namespace {

// whole.fraction + suffix, the fraction written with `digits` digits and its trailing zeros
// dropped.
std::string with_fraction(std::uint64_t whole, std::uint64_t fraction, int digits,
                          std::string_view suffix) {
  if (fraction == 0) return fmt::format("{}{}", whole, suffix);
  // Zero padding keeps the place value: 1050 ns is whole 1, fraction 50, padded to "050", then cut
  // to "1.05µs". A zero fraction has already returned, so the trimming stops at a nonzero digit.
  std::string frac = fmt::format("{:0{}}", fraction, digits);
  while (frac.back() == '0') frac.pop_back();
  return fmt::format("{}.{}{}", whole, frac, suffix);
}

}  // namespace

std::string duration_text(nolt::async::Clock::duration d) {
  // A negative duration is clamped before the unsigned cast and prints as "0ns".
  auto ns = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()));
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "µs");
  return fmt::format("{}ns", ns);
}

nolt::Error phase_timeout_error(nolt::async::Clock::duration limit, std::string_view name) {
  return nolt::Error(fmt::format("timed out after {} while {}", duration_text(limit), name),
                     nolt::ErrorKind::timeout);
}

}  // namespace nolt_server::deletion

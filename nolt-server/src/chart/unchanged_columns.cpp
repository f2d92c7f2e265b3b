#include "nolt-server/src/chart/unchanged_columns.h"

#include <algorithm>
#include <bit>
#include <optional>

#include "nolt-server/src/chart/numeric.h"
#include "nolt-server/src/chart/smoothed_series.h"

namespace nolt_server::chart {
namespace {

bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Cursors over both layouts' exact_x lists.
struct ExactWalk {
  const std::vector<double>& a;
  const std::vector<double>& b;
  const std::vector<double>& extra;  // sorted by the total order
  std::size_t qa = 0;
  std::size_t qb = 0;

  bool touched(double x) const {
    return std::binary_search(extra.begin(), extra.end(), x, total_order_less);
  }
};

// Walks both lists in step while `inside` holds for their next values: each pair of equal bits
// not touched by a counting point is one more unchanged column. False at the first difference,
// including one list having a value there that the other lacks.
template <typename Inside>
bool count_matching_exact_columns(ExactWalk& w, Inside inside, std::uint64_t& count) {
  for (;;) {
    const bool in_a = w.qa < w.a.size() && inside(w.a[w.qa]);
    const bool in_b = w.qb < w.b.size() && inside(w.b[w.qb]);
    if (!in_a && !in_b) return true;
    if (in_a != in_b) return false;
    const double x = w.a[w.qa];
    if (!same_bits(x, w.b[w.qb]) || w.touched(x)) return false;
    ++count;
    ++w.qa;
    ++w.qb;
  }
}

}  // namespace

std::uint64_t count_unchanged_bucket_columns(const BucketEnvelopes& previous,
                                             const BucketEnvelopes& current, XArrays xs,
                                             MarkArrays change_marks,
                                             const std::vector<bool>& held) {
  const BucketSpec& spec = previous.spec;
  const bool log = spec.kind == BucketKind::log;
  const std::uint64_t shared = std::min({previous.spec.count, current.spec.count,
                                         static_cast<std::uint64_t>(previous.wide.size()),
                                         static_cast<std::uint64_t>(current.wide.size())});
  std::vector<std::uint8_t> changed(shared, 0);
  std::vector<double> extra;

  const std::size_t nseries = std::min({xs.size(), change_marks.size(), held.size()});
  for (std::size_t s = 0; s < nseries; ++s) {
    const auto x = xs[s];
    const auto marks = change_marks[s].first(std::min(x.size(), change_marks[s].size()));
    for (std::size_t i = skip_marks(marks, 0, mark_held); i < marks.size();
         i = skip_marks(marks, i + 1, mark_held)) {
      const bool counts = marks[i] == 1 || (marks[i] == 2 && held[s]);
      if (!counts) continue;
      const auto r = bucket_index(spec, x[i]);
      if (!r) {
        extra.push_back(x[i]);
        continue;
      }
      if (*r < 0 || static_cast<std::uint64_t>(*r) >= shared) continue;
      if (current.wide[*r] != 0) {
        changed[*r] = 1;
      } else {
        extra.push_back(x[i]);
      }
    }
  }
  std::sort(extra.begin(), extra.end(), total_order_less);

  std::uint64_t count = 0;
  ExactWalk walk{previous.exact_x, current.exact_x, extra};
  if (log) {
    const auto unplaceable = [&](double x) { return !bucket_index(spec, x).has_value(); };
    if (!count_matching_exact_columns(walk, unplaceable, count)) return count;
  }
  for (std::uint64_t r = 0; r < shared; ++r) {
    if (previous.wide[r] != current.wide[r]) return count;
    // An exact value left behind (below bucket r, or inside a wide one) would shift every later
    // column; valid layouts have none, and counting past one could count a changed column.
    const auto left_behind = [&](const std::vector<double>& exact, std::size_t q) {
      if (q >= exact.size()) return false;
      const auto idx = bucket_index(spec, exact[q]);
      const auto rr = static_cast<std::int64_t>(r);
      return !idx || *idx < rr || (previous.wide[r] != 0 && *idx == rr);
    };
    if (left_behind(walk.a, walk.qa) || left_behind(walk.b, walk.qb)) return count;
    if (previous.wide[r] != 0) {
      if (!same_bits(previous.env_min[r], current.env_min[r]) ||
          !same_bits(previous.env_max[r], current.env_max[r]) || changed[r] != 0) {
        return count;
      }
      if (std::isfinite(previous.env_min[r])) ++count;
      continue;
    }
    // A different number of exact values in bucket r is a difference too: the columns after
    // it would no longer line up.
    const auto in_bucket = [&](double x) {
      const auto idx = bucket_index(spec, x);
      return idx && *idx == static_cast<std::int64_t>(r);
    };
    if (!count_matching_exact_columns(walk, in_bucket, count)) return count;
  }
  return count;
}

}  // namespace nolt_server::chart

/*
 * Maps a metric name and label set to an atomic cell and renders every cell as text. A lookup
 * sorts and hashes the labels, then walks a hash chain without a lock; on a miss it takes the
 * mutex, looks again, validates the names and publishes a new series. Series stay in place until
 * the registry is destroyed, which is what lets readers walk chains and handles keep raw cell
 * pointers. Updates do not take the mutex, so a rendered page is not a single instant across all
 * values.
 */
#include "common/core/metrics.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <variant>

#include "common/core/enum_names.h"
#include "common/core/escape.h"

namespace nolt::metrics {
namespace detail {

using LabelPairs = std::vector<std::pair<std::string, std::string>>;

// Owns its series through unique_ptr, so their addresses hold when an insertion shifts the vector;
// chains and handles point straight at them.
struct Family {
  std::string name;
  Type type;
  std::vector<std::unique_ptr<Series>> series;  // sorted by labels
};

// Sits in two structures at once: the family's sorted vector, which owns it and gives the render
// order, and a hash chain linked by `next`, which serves lookups.
struct Series {
  template <typename Cell>
  Series(std::in_place_type_t<Cell> cell_type, std::uint64_t hash, Family* family,
         LabelPairs labels)
      : hash(hash), family(family), labels(std::move(labels)), cell(cell_type) {}

  // The full hash rather than the table index, so a chain walk can pass over a different key
  // without comparing strings.
  const std::uint64_t hash;
  Family* const family;
  const LabelPairs labels;  // sorted by name
  // Set before the series is published in the table and never changed after.
  Series* next = nullptr;
  // Built in place because the cells hold atomics and cannot be moved. The alternative must match
  // family->type, since the std::get calls depend on it.
  std::variant<CounterCell, GaugeCell, Sketch> cell;
};

namespace {

constexpr int kSubBuckets = 1 << Sketch::kSubBits;

void update_min(std::atomic<double>& slot, double v) {
  double cur = slot.load(std::memory_order_relaxed);
  // A failed exchange reloads `cur`, so the loop stops once another thread has stored a value at
  // least as small.
  while (v < cur && !slot.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

void update_max(std::atomic<double>& slot, double v) {
  double cur = slot.load(std::memory_order_relaxed);
  while (v > cur && !slot.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

// The value that represents bucket `sub` of the octave [2^e, 2^(e+1)): the point whose relative
// distance to both bucket edges is the same, (hi - lo) / (hi + lo) <= 1/129.
double representative(int exponent, int sub) {
  double lo = std::ldexp(1.0 + double(sub) / kSubBuckets, exponent);
  double hi = std::ldexp(1.0 + double(sub + 1) / kSubBuckets, exponent);
  // The harmonic mean of the edges. For exponent 0 and sub 0 they are 1 and 65/64, which gives
  // 130/129: 1/129 above the lower edge and the same fraction below the upper one.
  return 2 * lo * hi / (lo + hi);
}

}  // namespace

Sketch::~Sketch() {
  for (auto& o : positive_) delete o.load(std::memory_order_relaxed);
  for (auto& o : negative_) delete o.load(std::memory_order_relaxed);
}

void Sketch::record(double v) {
  if (!std::isnan(v)) {
    update_min(min_, v);
    update_max(max_, v);
    double magnitude = std::fabs(v);
    // Zero and subnormals stop here, so bucket() gets no exponent below kMinExponent and its array
    // index cannot go negative.
    if (magnitude < std::ldexp(1.0, kMinExponent)) {
      zero_.fetch_add(1, std::memory_order_relaxed);
    } else {
      bucket(magnitude, v < 0).fetch_add(1, std::memory_order_relaxed);
    }
  }
  sum_.fetch_add(v, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

std::atomic<std::uint64_t>& Sketch::bucket(double magnitude, bool negative) {
  auto bits = std::bit_cast<std::uint64_t>(magnitude);
  // The sign bit is clear because the caller passes a magnitude. For 3.0 = 1.5 * 2^1 the exponent
  // is 1, the top six mantissa bits are 100000, so sub is 32, and the octave index is 1 + 40 = 41.
  int exponent = int(bits >> 52) - 1023;
  int sub = int((bits >> (52 - kSubBits)) & (kSubBuckets - 1));
  if (exponent > kMaxExponent) {  // +Inf included
    exponent = kMaxExponent;
    sub = kSubBuckets - 1;
  }
  auto& slot = (negative ? negative_ : positive_)[exponent - kMinExponent];
  Octave* octave = slot.load(std::memory_order_acquire);
  if (octave == nullptr) {
    // Allocated before the exchange so that other threads find only zeroed counters. Once
    // published, a block stays until the destructor, which keeps the returned reference valid.
    auto* fresh = new Octave();
    if (slot.compare_exchange_strong(octave, fresh, std::memory_order_acq_rel)) {
      octave = fresh;
    } else {
      delete fresh;  // another thread published first; `octave` now holds its block
    }
  }
  return octave->n[sub];
}

Sketch::Snapshot Sketch::snapshot() const {
  Snapshot s;
  auto collect = [&](const std::atomic<Octave*>& slot, int octave, int sub, double sign) {
    const Octave* o = slot.load(std::memory_order_acquire);
    if (o == nullptr) return;
    std::uint64_t n = o->n[sub].load(std::memory_order_relaxed);
    if (n != 0) s.buckets.emplace_back(sign * representative(octave + kMinExponent, sub), n);
  };
  // Negative buckets go from the largest magnitude down, then zero, then positive ones upwards.
  // This yields the ascending order that quantile() needs for its running total.
  for (int o = kOctaves - 1; o >= 0; --o) {
    for (int sub = kSubBuckets - 1; sub >= 0; --sub) collect(negative_[o], o, sub, -1);
  }
  if (std::uint64_t z = zero_.load(std::memory_order_relaxed)) s.buckets.emplace_back(0.0, z);
  for (int o = 0; o < kOctaves; ++o) {
    for (int sub = 0; sub < kSubBuckets; ++sub) collect(positive_[o], o, sub, 1);
  }
  // Until a sample other than NaN arrives, these are still the initial +Inf and -Inf; quantile()
  // returns NaN for an empty bucket list before reading them.
  s.min = min_.load(std::memory_order_relaxed);
  s.max = max_.load(std::memory_order_relaxed);
  s.sum = sum_.load(std::memory_order_relaxed);
  s.count = count_.load(std::memory_order_relaxed);
  return s;
}

double Sketch::Snapshot::quantile(double q) const {
  // Adds up the buckets instead of using `count`, which includes NaN samples and can differ from
  // the buckets while other threads record.
  std::uint64_t total = 0;
  for (const auto& b : buckets) total += b.second;
  if (total == 0) return std::numeric_limits<double>::quiet_NaN();
  if (q <= 0) return min;
  if (q >= 1) return max;
  // Zero-based and rounded down: 10 samples and q = 0.9 give rank 8, the ninth smallest, found in
  // the first bucket where `seen` reaches 9.
  auto rank = std::uint64_t(q * double(total - 1));
  std::uint64_t seen = 0;
  for (const auto& [value, n] : buckets) {
    seen += n;
    // A bucket's representative may lie just outside the samples it holds.
    if (seen > rank) return std::fmin(std::fmax(value, min), max);
  }
  return max;
}

}  // namespace detail

using detail::Family;
using detail::LabelPairs;
using detail::Series;

namespace {

[[noreturn]] void misuse(std::string_view what, std::string_view name) {
  std::fprintf(stderr, "nolt::metrics: %.*s: \"%.*s\"\n", int(what.size()), what.data(),
               int(name.size()), name.data());
  std::abort();
}

// Explicit ASCII ranges, so the answer does not vary with the locale as std::isalpha can.
bool is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool valid_metric_name(std::string_view n) {
  if (n.empty() || !(is_name_start(n[0]) || n[0] == ':')) return false;
  return std::ranges::all_of(n, [](char c) { return is_name_start(c) || is_digit(c) || c == ':'; });
}

bool valid_label_name(std::string_view n) {
  // Unlike a metric name, a label name may not contain a colon, and Prometheus reserves a leading
  // double underscore for internal use.
  if (n.empty() || !is_name_start(n[0]) || n.starts_with("__")) return false;
  return std::ranges::all_of(n, [](char c) { return is_name_start(c) || is_digit(c); });
}

// The caller's labels sorted by name, without a heap allocation for the usual few.
class SortedLabels {
 public:
  explicit SortedLabels(std::span<const Label> labels) {
    if (labels.size() <= inline_.size()) {
      std::ranges::copy(labels, inline_.begin());
      view_ = std::span<Label>(inline_.data(), labels.size());
    } else {
      heap_.assign(labels.begin(), labels.end());
      view_ = heap_;
    }
    std::ranges::sort(view_, {}, &Label::name);
  }
  std::span<const Label> view() const { return view_; }

 private:
  std::array<Label, 8> inline_;
  std::vector<Label> heap_;
  // Points into this object's own array or vector, so use the object where it was built. The label
  // strings still belong to the caller.
  std::span<Label> view_;
};

// The result depends on the order of the calls, so labels must be sorted before hashing for {b,a}
// and {a,b} to meet in one slot.
std::uint64_t mix(std::uint64_t h, std::string_view s) {
  std::uint64_t v = std::hash<std::string_view>{}(s);
  return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 12) + (h >> 4));
}

std::uint64_t hash_key(std::string_view name, std::span<const Label> labels) {
  std::uint64_t h = mix(0, name);
  for (const Label& l : labels) h = mix(mix(h, l.name), l.value);
  return h;
}

bool same_key(const Series& s, std::string_view name, std::span<const Label> labels) {
  // Both label lists are sorted by name, so comparing them position by position is enough.
  if (s.family->name != name || s.labels.size() != labels.size()) return false;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (s.labels[i].first != labels[i].name || s.labels[i].second != labels[i].value) return false;
  }
  return true;
}

Series* find_in_chain(Series* head, std::uint64_t hash, std::string_view name,
                      std::span<const Label> labels) {
  // Needs no lock: series are added only at the head and `next` is fixed before publication, so a
  // reader sees a whole chain, at worst without the newest entries.
  for (Series* s = head; s != nullptr; s = s->next) {
    if (s->hash == hash && same_key(*s, name, labels)) return s;
  }
  return nullptr;
}

// The key does not include the type, so a counter lookup can hit a gauge. Without this check
// std::get in the caller would throw instead of aborting with a message.
Series* checked_type(Series* s, Type type) {
  if (s->family->type != type) misuse("metric used with two types", s->family->name);
  return s;
}

void validate(Type type, std::string_view name, std::span<const Label> sorted) {
  if (!valid_metric_name(name)) misuse("invalid metric name", name);
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (!valid_label_name(sorted[i].name)) misuse("invalid label name", sorted[i].name);
    // Sorting has put equal names next to each other, so checking the neighbour finds every
    // repeat.
    if (i > 0 && sorted[i].name == sorted[i - 1].name) misuse("label given twice", sorted[i].name);
    // append_summary() adds this label itself, so a caller's own would appear twice on one line.
    if (type == Type::histogram && sorted[i].name == "quantile") {
      misuse("histogram with a quantile label", name);
    }
  }
}

std::unique_ptr<Series> new_series(Type type, std::uint64_t hash, Family* family,
                                   std::span<const Label> sorted) {
  LabelPairs labels;
  labels.reserve(sorted.size());
  // Copies the text, because the series outlives the views the caller passed in.
  for (const Label& l : sorted) labels.emplace_back(l.name, l.value);
  switch (type) {
    case Type::counter:
      return std::make_unique<Series>(std::in_place_type<detail::CounterCell>, hash, family,
                                      std::move(labels));
    case Type::gauge:
      return std::make_unique<Series>(std::in_place_type<detail::GaugeCell>, hash, family,
                                      std::move(labels));
    case Type::histogram:
      break;
  }
  return std::make_unique<Series>(std::in_place_type<detail::Sketch>, hash, family,
                                  std::move(labels));
}

// --- Text exposition ---

void append_double(std::string& out, double v) {
  // std::to_chars spells these values differently from the exposition format, so they are written
  // by hand.
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);  // shortest form that reads back exactly
    out.append(buf, r.ptr);
  }
}

// The text format needs double quotes escaped within a label value but not in help text.
void append_escaped(std::string& out, std::string_view s, bool quotes) {
  (quotes ? escapers::metrics_label_value : escapers::metrics_help).append(out, s);
}

// name{labels[,quantile="q"]} (the braces only when there is a label)
void append_sample_name(std::string& out, std::string_view name, std::string_view suffix,
                        const LabelPairs& labels, const double* quantile = nullptr) {
  out += name;
  out += suffix;
  if (labels.empty() && quantile == nullptr) return;
  // The brace opens the list and a comma takes over after the first label, so a lone quantile
  // still gets its brace: {quantile="0.5"}.
  char sep = '{';
  for (const auto& [n, v] : labels) {
    out += sep;
    out += n;
    out += "=\"";
    append_escaped(out, v, true);
    out += '"';
    sep = ',';
  }
  if (quantile != nullptr) {
    out += sep;
    out += "quantile=\"";
    append_double(out, *quantile);
    out += '"';
  }
  out += '}';
}

constexpr double kQuantiles[] = {0, 0.5, 0.9, 0.95, 0.99, 0.999, 1};

void append_summary(std::string& out, const std::string& name, const Series& s) {
  // One snapshot feeds every line, so the quantiles all come from the same buckets and cannot
  // contradict each other.
  detail::Sketch::Snapshot snap = std::get<detail::Sketch>(s.cell).snapshot();
  for (const double& q : kQuantiles) {
    append_sample_name(out, name, "", s.labels, &q);
    out += ' ';
    append_double(out, snap.quantile(q));
    out += '\n';
  }
  append_sample_name(out, name, "_sum", s.labels);
  out += ' ';
  append_double(out, snap.sum);
  out += '\n';
  append_sample_name(out, name, "_count", s.labels);
  out += ' ';
  out += std::to_string(snap.count);
  out += '\n';
}

void append_series(std::string& out, const Family& f, const Series& s) {
  switch (f.type) {
    case Type::counter:
      append_sample_name(out, f.name, "", s.labels);
      out += ' ';
      out += std::to_string(
          std::get<detail::CounterCell>(s.cell).value.load(std::memory_order_relaxed));
      out += '\n';
      return;
    case Type::gauge:
      append_sample_name(out, f.name, "", s.labels);
      out += ' ';
      append_double(out, std::get<detail::GaugeCell>(s.cell).value.load(std::memory_order_relaxed));
      out += '\n';
      return;
    case Type::histogram:
      append_summary(out, f.name, s);
      return;
  }
}

std::string_view type_name(Type t) {
  // A histogram is exposed as a summary.
  static constexpr std::string_view kNames[] = {"counter", "gauge", "summary"};
  static_assert(std::size(kNames) == static_cast<std::size_t>(Type::histogram) + 1);
  return enum_name(t, kNames, "summary");
}

}  // namespace

void Histogram::record(std::chrono::nanoseconds elapsed) const {
  auto ns = elapsed.count();
  // Split so that whole seconds convert exactly; a nanosecond count above 2^53, about 104 days,
  // would already be rounded as a double. 1,500,000,000 ns gives 1 + 0.5, and a negative duration
  // keeps its sign in both parts.
  record(double(ns / 1'000'000'000) + double(ns % 1'000'000'000) / 1e9);
}

// Defined here because the header only declares Family, and destroying the unique_ptr map needs
// the complete type.
Registry::Registry() = default;
Registry::~Registry() = default;

Counter Registry::counter(std::string_view name, std::span<const Label> labels) {
  return Counter(&std::get<detail::CounterCell>(find_or_create(Type::counter, name, labels)->cell));
}

Gauge Registry::gauge(std::string_view name, std::span<const Label> labels) {
  return Gauge(&std::get<detail::GaugeCell>(find_or_create(Type::gauge, name, labels)->cell));
}

Histogram Registry::histogram(std::string_view name, std::span<const Label> labels) {
  return Histogram(&std::get<detail::Sketch>(find_or_create(Type::histogram, name, labels)->cell));
}

Series* Registry::find_or_create(Type type, std::string_view name, std::span<const Label> labels) {
  SortedLabels sorted(labels);
  std::uint64_t hash = hash_key(name, sorted.view());
  // The table never grows; keys that share a slot share a chain, so 2048 evenly spread series mean
  // chains of about two.
  std::atomic<Series*>& slot = table_[hash % kBuckets];
  // The acquire pairs with the release store at the end, making the series' fields visible along
  // with its pointer.
  if (Series* s = find_in_chain(slot.load(std::memory_order_acquire), hash, name, sorted.view())) {
    return checked_type(s, type);
  }

  std::lock_guard lock(mu_);
  // Another thread may have created it since the lock-free look.
  if (Series* s = find_in_chain(slot.load(std::memory_order_relaxed), hash, name, sorted.view())) {
    return checked_type(s, type);
  }
  // Done only on creation: a series already in the table has passed these checks, so hits skip
  // their cost.
  validate(type, name, sorted.view());
  auto it = families_.find(name);
  if (it == families_.end()) {
    auto family = std::make_unique<Family>(Family{std::string(name), type, {}});
    // The move hands over only the pointer while the Family stays put, so the reference to its
    // name remains good during the call.
    it = families_.emplace(family->name, std::move(family)).first;
  } else if (it->second->type != type) {
    misuse("metric used with two types", name);
  }
  Family& family = *it->second;
  auto series = new_series(type, hash, &family, sorted.view());
  Series* raw = series.get();
  // Labels compare pair by pair, name before value, so {a=1} precedes {a=2} and {b=1}. Equal sets
  // cannot occur, as the lookup under the lock has just missed.
  auto pos = std::ranges::upper_bound(family.series, raw->labels, std::less<>{},
                                      [](const auto& s) -> const LabelPairs& { return s->labels; });
  // Ownership is settled before publication: if this allocation throws, the table does not yet
  // point to the series being freed.
  family.series.insert(pos, std::move(series));
  // Slots are written only under the mutex, so a separate load and store cannot lose another
  // thread's insertion.
  raw->next = slot.load(std::memory_order_relaxed);
  slot.store(raw, std::memory_order_release);  // readers see the series only once it is whole
  return raw;
}

// The text is kept apart from the families, so it can be given before the first series exists.
void Registry::describe(std::string_view name, std::string_view help) {
  std::lock_guard lock(mu_);
  help_.insert_or_assign(std::string(name), std::string(help));
}

std::string Registry::render() const {
  // Keeps the maps and series lists still while they are walked. Updates through handles carry on,
  // but creating a series waits until rendering ends.
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& [name, family] : families_) {
    if (auto h = help_.find(name); h != help_.end()) {
      out += "# HELP ";
      out += name;
      out += ' ';
      append_escaped(out, h->second, false);
      out += '\n';
    }
    out += "# TYPE ";
    out += name;
    out += ' ';
    out += type_name(family->type);
    out += '\n';
    for (const auto& s : family->series) append_series(out, *family, *s);
  }
  return out;
}

// C++ runs the static's initializer once even when several threads make the first call together.
Registry& registry() {
  // Never destroyed: threads may still update metrics while the process exits.
  static Registry* const process_registry = new Registry();
  return *process_registry;
}

}  // namespace nolt::metrics

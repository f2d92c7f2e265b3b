/*
 * Tables of small setters through which a decoder can fill MetricsBatch and MetricPoint without
 * reflection. Each entry pairs a number with the one store that fits its value: bytes, varint,
 * fixed, or open, which adds a nested point and returns it to be filled in turn. filled_type()
 * finds the table for a message's descriptor.
 */
#include "common/protobuf/filled_types.h"

#include <cstring>

#include "proto/nolt.pb.h"

namespace nolt::protobuf {

namespace {

namespace pb = google::protobuf;
using Stores = std::pair<std::uint32_t, FieldStore>;

// Goes through memcpy because `p` need not be aligned for T. The caller must have sizeof(T) bytes
// there.
template <typename T>
T load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The cast is unchecked, so these stores may only be given a MetricPoint.
MetricPoint& point(pb::Message& m) {
  return static_cast<MetricPoint&>(m);
}

// Strings are assigned into the field's own: a message decoded into again keeps their memory.
const Stores kMetricPoint[] = {
    {1, {.bytes = [](pb::Message& m, std::string_view s) {
           point(m).mutable_metric_name()->assign(s);
         }}},
    {2, {.varint = [](pb::Message& m,
                      std::uint64_t v) { point(m).set_step(static_cast<std::int64_t>(v)); }}},
    {3, {.fixed = [](pb::Message& m,
                     const std::uint8_t* p) { point(m).set_value(load<float>(p)); }}},
    {4, {.bytes = [](pb::Message& m, std::string_view s) {
           point(m).mutable_cdn_key()->assign(s);
         }}},
    {5, {.bytes = [](pb::Message& m, std::string_view s) { point(m).mutable_tag()->assign(s); }}},
    {6, {.bytes = [](pb::Message& m, std::string_view s) {
           point(m).mutable_text_data()->assign(s);
         }}},
    {7, {.varint = [](pb::Message& m, std::uint64_t v) {
           point(m).set_timestamp_ms(static_cast<std::int64_t>(v));
         }}},
};

MetricsBatch& batch(pb::Message& m) {
  return static_cast<MetricsBatch&>(m);
}

const Stores kMetricsBatch[] = {
    {1, {.bytes = [](pb::Message& m,
                     std::string_view s) { batch(m).mutable_project_id()->assign(s); }}},
    {2, {.bytes = [](pb::Message& m, std::string_view s) { batch(m).mutable_run_id()->assign(s); }}},
    {3, {.open = [](pb::Message& m) -> pb::Message& { return *batch(m).add_points(); }}},
};

}  // namespace

// Compares descriptors by address, so a like-named type from another descriptor pool gets nullptr,
// as does a type without a table. The result points into static storage and stays valid.
const FilledType* filled_type(const pb::Descriptor& descriptor) {
  static const FilledType types[] = {
      {&MetricsBatch::default_instance(), kMetricsBatch},
      {&MetricPoint::default_instance(), kMetricPoint},
  };
  for (const FilledType& t : types) {
    if (t.prototype->GetDescriptor() == &descriptor) return &t;
  }
  return nullptr;
}

}  // namespace nolt::protobuf

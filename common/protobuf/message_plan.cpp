#include "common/protobuf/message_plan.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>

#include "common/core/enum_names.h"
#include "common/protobuf/filled_types.h"

namespace nolt::protobuf {

namespace pb = google::protobuf;

std::string_view wire_type_name(WireType type) {
  static constexpr std::string_view kNames[] = {"Varint",     "SixtyFourBit", "LengthDelimited",
                                                "StartGroup", "EndGroup",     "ThirtyTwoBit"};
  static_assert(std::size(kNames) == static_cast<std::size_t>(WireType::fixed32) + 1);
  return enum_name(type, kNames, "Unknown");
}

namespace {

WireType wire_type_of(FieldPlan::Kind kind) {
  using Kind = FieldPlan::Kind;
  switch (kind) {
    case Kind::varint:
      return WireType::varint;
    case Kind::fixed32:
      return WireType::fixed32;
    case Kind::fixed64:
      return WireType::fixed64;
    default:
      return WireType::length_delimited;
  }
}

// Field numbers up to this are kept in a dense table; larger ones are treated as unknown, which
// no schema of ours comes near.
constexpr int kMaxDenseNumber = 4096;

FieldPlan::Kind kind_of(const pb::FieldDescriptor& f) {
  using T = pb::FieldDescriptor;
  switch (f.type()) {
    case T::TYPE_INT32:
    case T::TYPE_INT64:
    case T::TYPE_UINT32:
    case T::TYPE_UINT64:
    case T::TYPE_SINT32:
    case T::TYPE_SINT64:
    case T::TYPE_BOOL:
    case T::TYPE_ENUM:
      return FieldPlan::Kind::varint;
    case T::TYPE_FIXED32:
    case T::TYPE_SFIXED32:
    case T::TYPE_FLOAT:
      return FieldPlan::Kind::fixed32;
    case T::TYPE_FIXED64:
    case T::TYPE_SFIXED64:
    case T::TYPE_DOUBLE:
      return FieldPlan::Kind::fixed64;
    case T::TYPE_STRING:
      // Only proto3 text must be UTF-8; proto2 strings are taken as they are.
      return f.file()->syntax() == pb::FileDescriptor::SYNTAX_PROTO3 ? FieldPlan::Kind::string
                                                                     : FieldPlan::Kind::bytes;
    case T::TYPE_BYTES:
      return FieldPlan::Kind::bytes;
    case T::TYPE_MESSAGE:
      return FieldPlan::Kind::message;
    case T::TYPE_GROUP:
      return FieldPlan::Kind::unknown;  // proto2 groups: not in our schemas
  }
  return FieldPlan::Kind::unknown;
}

// The store `filled` has for a field of this kind, or none.
FieldStore store_of(const FilledType& filled, std::uint32_t number, FieldPlan::Kind kind) {
  using K = FieldPlan::Kind;
  for (const auto& [n, store] : filled.stores) {
    if (n != number) continue;
    const bool fits = kind == K::varint       ? store.varint != nullptr
                      : kind == K::fixed32 || kind == K::fixed64 ? store.fixed != nullptr
                      : kind == K::string || kind == K::bytes    ? store.bytes != nullptr
                      : kind == K::message                       ? store.open != nullptr
                                                                 : false;
    if (fits) return store;
    break;
  }
  // A filled type's stores are written for its descriptor: one missing is a fault of ours.
  std::fprintf(stderr, "filled message type without the store of field %u\n", number);
  std::abort();
}

class PlanCache {
 public:
  const MessagePlan& get(const pb::Descriptor& d) {
    std::lock_guard lock(mutex_);
    if (auto it = plans_.find(&d); it != plans_.end()) return *it->second;
    MessagePlan& plan = build(d);
    mark_maps();
    mark_unfilled();
    return plan;
  }

 private:
  // Registers the plan before filling it, so recursive message types terminate.
  MessagePlan& build(const pb::Descriptor& d) {
    if (auto it = plans_.find(&d); it != plans_.end()) return *it->second;
    auto& plan = *plans_.emplace(&d, std::make_unique<MessagePlan>()).first->second;
    plan.name = d.name();
    plan.map_entry = d.options().map_entry();
    int max_number = 0;
    for (int i = 0; i < d.field_count(); ++i) {
      const int n = d.field(i)->number();
      if (n <= kMaxDenseNumber && n > max_number) max_number = n;
    }
    plan.fields.resize(static_cast<std::size_t>(max_number) + 1);
    const FilledType* filled = filled_type(d);
    if (filled) plan.filled_reflection = filled->prototype->GetReflection();
    for (int i = 0; i < d.field_count(); ++i) {
      const pb::FieldDescriptor& f = *d.field(i);
      if (f.number() > kMaxDenseNumber) continue;
      FieldPlan& fp = plan.fields[static_cast<std::size_t>(f.number())];
      fp.kind = kind_of(f);
      fp.wire = wire_type_of(fp.kind);
      fp.packable = f.is_repeated() &&
                    (fp.kind == FieldPlan::Kind::varint || fp.kind == FieldPlan::Kind::fixed32 ||
                     fp.kind == FieldPlan::Kind::fixed64);
      const pb::OneofDescriptor* oneof = f.real_containing_oneof();
      fp.path_name = oneof ? oneof->name() : f.name();
      if (filled && fp.kind != FieldPlan::Kind::unknown) {
        fp.store = store_of(*filled, static_cast<std::uint32_t>(f.number()), fp.kind);
      }
      if (fp.kind == FieldPlan::Kind::message) fp.sub = &build(*f.message_type());
      const std::uint32_t key = (static_cast<std::uint32_t>(f.number()) << 3) |
                                static_cast<std::uint32_t>(fp.wire);
      if (fp.kind != FieldPlan::Kind::unknown && key < plan.one_byte_keys.size()) {
        plan.one_byte_keys[key] = static_cast<std::uint8_t>(f.number());
      }
    }
    return plan;
  }

  // To a fixed point, so recursive message types are marked too.
  void mark_maps() {
    for (bool changed = true; changed;) {
      changed = false;
      for (auto& [d, plan] : plans_) {
        if (plan->holds_map) continue;
        for (const FieldPlan& f : plan->fields) {
          if (f.sub && (f.sub->map_entry || f.sub->holds_map)) {
            plan->holds_map = changed = true;
            break;
          }
        }
      }
    }
  }

  // A type is filled only when the types embedded in it are, to a fixed point.
  void mark_unfilled() {
    for (bool changed = true; changed;) {
      changed = false;
      for (auto& [d, plan] : plans_) {
        if (!plan->filled_reflection) continue;
        for (const FieldPlan& f : plan->fields) {
          if (f.sub && !f.sub->filled_reflection) {
            plan->filled_reflection = nullptr;
            changed = true;
            break;
          }
        }
      }
    }
  }

  std::mutex mutex_;
  std::unordered_map<const pb::Descriptor*, std::unique_ptr<MessagePlan>> plans_;
};

}  // namespace

const MessagePlan& plan_for(const pb::Descriptor& descriptor) {
  static PlanCache cache;
  // Callers decode one type many times in a row; spare them the lock.
  thread_local const pb::Descriptor* last = nullptr;
  thread_local const MessagePlan* last_plan = nullptr;
  if (&descriptor != last) {
    last_plan = &cache.get(descriptor);
    last = &descriptor;
  }
  return *last_plan;
}

}  // namespace nolt::protobuf

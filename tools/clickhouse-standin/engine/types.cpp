#include "tools/clickhouse-standin/engine/types.h"

#include <bit>
#include <cmath>

#include <fmt/format.h>

namespace clickhouse_standin {

std::string type_name(const Type& t) {
  std::string inner;
  switch (t.id) {
    case TypeId::Nothing:
      inner = "Nothing";
      break;
    case TypeId::Bool:
      inner = "Bool";
      break;
    case TypeId::UInt8:
      inner = "UInt8";
      break;
    case TypeId::UInt16:
      inner = "UInt16";
      break;
    case TypeId::UInt32:
      inner = "UInt32";
      break;
    case TypeId::UInt64:
      inner = "UInt64";
      break;
    case TypeId::Int8:
      inner = "Int8";
      break;
    case TypeId::Int16:
      inner = "Int16";
      break;
    case TypeId::Int32:
      inner = "Int32";
      break;
    case TypeId::Int64:
      inner = "Int64";
      break;
    case TypeId::Float32:
      inner = "Float32";
      break;
    case TypeId::Float64:
      inner = "Float64";
      break;
    case TypeId::String:
      inner = "String";
      break;
    case TypeId::Date:
      inner = "Date";
      break;
    case TypeId::DateTime:
      inner = t.timezone.empty() ? "DateTime" : fmt::format("DateTime('{}')", t.timezone);
      break;
    case TypeId::DateTime64:
      inner = t.timezone.empty() ? fmt::format("DateTime64({})", t.scale)
                                 : fmt::format("DateTime64({}, '{}')", t.scale, t.timezone);
      break;
    case TypeId::Tuple: {
      inner = "Tuple(";
      for (size_t i = 0; i < t.elements.size(); ++i) {
        if (i) inner += ", ";
        inner += type_name(t.elements[i]);
      }
      inner += ")";
      break;
    }
  }
  if (t.nullable) inner = "Nullable(" + inner + ")";
  if (t.low_cardinality) inner = "LowCardinality(" + inner + ")";
  return inner;
}

bool is_unsigned(TypeId id) {
  return id == TypeId::Bool || id == TypeId::UInt8 || id == TypeId::UInt16 ||
         id == TypeId::UInt32 || id == TypeId::UInt64;
}
bool is_signed_int(TypeId id) {
  return id == TypeId::Int8 || id == TypeId::Int16 || id == TypeId::Int32 || id == TypeId::Int64;
}
bool is_integer(TypeId id) {
  return is_unsigned(id) || is_signed_int(id);
}
bool is_float(TypeId id) {
  return id == TypeId::Float32 || id == TypeId::Float64;
}
bool is_numeric(TypeId id) {
  return is_integer(id) || is_float(id);
}
bool is_time(TypeId id) {
  return id == TypeId::Date || id == TypeId::DateTime || id == TypeId::DateTime64;
}
bool is_number_like(TypeId id) {
  return is_numeric(id) || is_time(id);
}

int fixed_width(TypeId id) {
  switch (id) {
    case TypeId::Bool:
    case TypeId::UInt8:
    case TypeId::Int8:
      return 1;
    case TypeId::UInt16:
    case TypeId::Int16:
    case TypeId::Date:
      return 2;
    case TypeId::UInt32:
    case TypeId::Int32:
    case TypeId::Float32:
    case TypeId::DateTime:
      return 4;
    case TypeId::UInt64:
    case TypeId::Int64:
    case TypeId::Float64:
    case TypeId::DateTime64:
      return 8;
    default:
      return 0;
  }
}

int64_t f32_to_stored(float f) {
  return static_cast<int64_t>(std::bit_cast<uint32_t>(f));
}
float stored_to_f32(int64_t v) {
  return std::bit_cast<float>(static_cast<uint32_t>(v));
}
int64_t f64_to_stored(double d) {
  return std::bit_cast<int64_t>(d);
}
double stored_to_f64(int64_t v) {
  return std::bit_cast<double>(v);
}

long double stored_to_long_double(TypeId id, int64_t v) {
  switch (id) {
    case TypeId::UInt64:
      return static_cast<long double>(static_cast<uint64_t>(v));
    case TypeId::Float32:
      return stored_to_f32(v);
    case TypeId::Float64:
      return stored_to_f64(v);
    default:
      return static_cast<long double>(v);
  }
}

int compare_stored_numbers(TypeId id, int64_t a, int64_t b) {
  if (id == TypeId::UInt64) {
    auto ua = static_cast<uint64_t>(a), ub = static_cast<uint64_t>(b);
    return ua < ub ? -1 : ua > ub ? 1 : 0;
  }
  if (is_float(id)) {
    long double x = stored_to_long_double(id, a), y = stored_to_long_double(id, b);
    bool nx = std::isnan(x), ny = std::isnan(y);
    if (nx || ny) return nx == ny ? 0 : (nx ? 1 : -1);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  return a < b ? -1 : a > b ? 1 : 0;
}

int64_t wrap_integer(TypeId id, int64_t v) {
  switch (id) {
    case TypeId::Bool:
      return v != 0;
    case TypeId::UInt8:
      return static_cast<uint8_t>(v);
    case TypeId::UInt16:
      return static_cast<uint16_t>(v);
    case TypeId::UInt32:
      return static_cast<uint32_t>(v);
    case TypeId::Int8:
      return static_cast<int8_t>(v);
    case TypeId::Int16:
      return static_cast<int16_t>(v);
    case TypeId::Int32:
      return static_cast<int32_t>(v);
    default:
      return v;
  }
}

}  // namespace clickhouse_standin

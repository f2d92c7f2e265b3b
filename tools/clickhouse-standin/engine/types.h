// ClickHouse data types as far as the stand-in stores and computes them, and how their values
// live inside SQLite.
//
// Every value is kept in SQLite as one of three storage classes: NULL, INTEGER or TEXT.
// Integers, Bool, Date, DateTime and DateTime64 are their own number (UInt64 keeps its 64 bits
// in a signed integer); Float32 and Float64 keep their IEEE bits as an integer, because SQLite
// turns NaN into NULL; String and LowCardinality(String) are TEXT holding arbitrary bytes.
// Ordering and arithmetic that depend on the type go through the type, never through SQLite.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace clickhouse_standin {

enum class TypeId : uint8_t {
  Nothing,  // the type of a bare NULL
  Bool,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  Int8,
  Int16,
  Int32,
  Int64,
  Float32,
  Float64,
  String,
  Date,
  DateTime,
  DateTime64,
  Tuple,
};

struct Type {
  TypeId id = TypeId::Nothing;
  bool nullable = false;
  bool low_cardinality = false;
  int scale = 0;               // DateTime64 precision, 0..9
  std::string timezone;        // DateTime / DateTime64; empty: the server's (UTC)
  std::vector<Type> elements;  // Tuple

  static Type of(TypeId id) {
    Type t;
    t.id = id;
    return t;
  }
  static Type datetime64(int scale) {
    Type t = of(TypeId::DateTime64);
    t.scale = scale;
    return t;
  }
  Type non_nullable() const {
    Type t = *this;
    t.nullable = false;
    return t;
  }
  Type with_nullable(bool n) const {
    Type t = *this;
    t.nullable = n;
    return t;
  }
  // The type without LowCardinality and Nullable wrappers.
  Type bare() const {
    Type t = *this;
    t.nullable = false;
    t.low_cardinality = false;
    return t;
  }
  bool operator==(const Type&) const = default;
};

// Canonical text, as system.columns shows it: "LowCardinality(String)", "Nullable(Float32)",
// "DateTime64(3)".
std::string type_name(const Type& t);

bool is_unsigned(TypeId id);  // Bool, UInt8..UInt64
bool is_signed_int(TypeId id);
bool is_integer(TypeId id);  // signed or unsigned, Bool included
bool is_float(TypeId id);
bool is_numeric(TypeId id);  // integer or float
bool is_time(TypeId id);     // Date, DateTime, DateTime64
// Integers, floats and times: everything stored as a number.
bool is_number_like(TypeId id);
// Bytes of the fixed-width RowBinary encoding (0 for String, Tuple, Nothing).
int fixed_width(TypeId id);

// IEEE bits as SQLite integers and back.
int64_t f32_to_stored(float f);
float stored_to_f32(int64_t v);
int64_t f64_to_stored(double d);
double stored_to_f64(int64_t v);

// Numeric value of a stored number, for conversions and comparisons across types.
long double stored_to_long_double(TypeId id, int64_t v);

// Three-way comparison of two stored numbers of the same type, by value (NaN after everything).
int compare_stored_numbers(TypeId id, int64_t a, int64_t b);

// Wraps a two's complement integer into the range of an integer type (toUInt8(300) = 44).
int64_t wrap_integer(TypeId id, int64_t v);

}  // namespace clickhouse_standin

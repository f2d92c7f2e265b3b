#include "tools/clickhouse-standin/engine/formats.h"

#include <cstring>

#include <fmt/format.h>

#include "tools/clickhouse-standin/engine/error.h"
#include "tools/clickhouse-standin/engine/lexer.h"
#include "tools/clickhouse-standin/engine/sql_functions.h"

namespace clickhouse_standin {
namespace {

class Reader {
 public:
  explicit Reader(std::string_view d) : d_(d) {}
  bool done() const { return at_ >= d_.size(); }
  std::string_view take(size_t n, size_t row) {
    if (d_.size() - at_ < n)
      raise(code::CANNOT_READ_ALL_DATA,
            "Cannot read all data. Bytes read: {}. Bytes expected: {}.: (at row {})",
            d_.size() - at_, n, row + 1);
    std::string_view v = d_.substr(at_, n);
    at_ += n;
    return v;
  }
  uint64_t leb128(size_t row) {
    uint64_t v = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      auto b = static_cast<uint8_t>(take(1, row)[0]);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
    raise(code::INCORRECT_DATA, "Cannot read a variable-length size: too many bytes (at row {})",
          row + 1);
  }
  int64_t fixed(int width, bool sign, size_t row) {
    std::string_view b = take(static_cast<size_t>(width), row);
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i)
      v = (v << 8) | static_cast<uint8_t>(b[static_cast<size_t>(i)]);
    if (sign && width < 8 && (v >> (width * 8 - 1)) & 1) v |= ~0ULL << (width * 8);
    return static_cast<int64_t>(v);
  }

 private:
  std::string_view d_;
  size_t at_ = 0;
};

void put_fixed(std::string& out, uint64_t v, int width) {
  char b[8];
  for (int i = 0; i < width; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  out.append(b, static_cast<size_t>(width));
}

void put_leb128(std::string& out, uint64_t v) {
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (v);
}

void put_value(std::string& out, const Type& t, bool null, int64_t i, std::string_view s) {
  if (t.nullable) {
    out.push_back(null ? 1 : 0);
    if (null) return;
  } else if (null) {
    raise(code::LOGICAL_ERROR, "NULL in a non-Nullable {} result column", type_name(t));
  }
  if (t.id == TypeId::String) {
    put_leb128(out, s.size());
    out.append(s);
    return;
  }
  int w = fixed_width(t.id);
  if (w == 0)
    raise(code::NOT_IMPLEMENTED, "RowBinary of {} is not supported by the stand-in", type_name(t));
  put_fixed(out, static_cast<uint64_t>(i), w);
}

std::string tsv_escape(std::string_view s) {
  return escape_backslashed(s);
}

std::string tsv_value(const Type& t, const Stmt& s, int col) {
  if (s.null_at(col)) return "\\N";
  if (t.id == TypeId::String) return tsv_escape(s.text_at(col));
  int64_t v = s.int_at(col);
  switch (t.id) {
    case TypeId::DateTime64:
      return datetime64_text(v, t.scale);
    case TypeId::DateTime:
      return datetime_text(v);
    case TypeId::Date:
      return date_text(v);
    default:
      return number_text(v, t.id);
  }
}

class RowBinaryWriter : public ResultWriter {
 public:
  RowBinaryWriter(const std::vector<std::string>& names, const std::vector<Type>& types,
                  bool with_names, bool with_types)
      : types_(types) {
    for (const auto& t : types) widths_.push_back(t.id == TypeId::String ? 0 : fixed_width(t.id));
    if (with_names) {
      put_leb128(out_, names.size());
      for (const auto& n : names) {
        put_leb128(out_, n.size());
        out_ += n;
      }
    }
    if (with_types)
      for (const auto& t : types) {
        std::string n = type_name(t);
        put_leb128(out_, n.size());
        out_ += n;
      }
  }
  void row(const Stmt& s) override {
    for (size_t c = 0; c < types_.size(); ++c) {
      int col = static_cast<int>(c);
      const Type& t = types_[c];
      if (t.id == TypeId::Nothing) {
        out_.push_back(1);
        continue;
      }
      bool null = s.null_at(col);
      if (t.nullable) {
        out_.push_back(null ? 1 : 0);
        if (null) continue;
      } else if (null) {
        raise(code::LOGICAL_ERROR, "NULL in a non-Nullable {} result column", type_name(t));
      }
      if (widths_[c] > 0) {
        put_fixed(out_, static_cast<uint64_t>(s.int_at(col)), widths_[c]);
      } else if (t.id == TypeId::String) {
        std::string_view v = s.text_at(col);
        put_leb128(out_, v.size());
        out_.append(v);
      } else {
        raise(code::NOT_IMPLEMENTED, "RowBinary of {} is not supported by the stand-in",
              type_name(t));
      }
    }
  }
  std::string finish() override { return std::move(out_); }

 private:
  std::vector<Type> types_;
  std::vector<int> widths_;
  std::string out_;
};

class TsvWriter : public ResultWriter {
 public:
  TsvWriter(const std::vector<std::string>& names, const std::vector<Type>& types, bool with_names,
            bool with_types)
      : types_(types) {
    auto line = [&](const std::vector<std::string>& cells) {
      for (size_t i = 0; i < cells.size(); ++i) out_ += (i ? "\t" : "") + tsv_escape(cells[i]);
      out_ += '\n';
    };
    if (with_names) line(names);
    if (with_types) {
      std::vector<std::string> tn;
      for (const auto& t : types) tn.push_back(type_name(t));
      line(tn);
    }
  }
  void row(const Stmt& s) override {
    for (size_t c = 0; c < types_.size(); ++c) {
      if (c) out_ += '\t';
      out_ +=
          types_[c].id == TypeId::Nothing ? "\\N" : tsv_value(types_[c], s, static_cast<int>(c));
    }
    out_ += '\n';
  }
  std::string finish() override { return std::move(out_); }

 private:
  std::vector<Type> types_;
  std::string out_;
};

}  // namespace

Block read_rowbinary(std::string_view data, const std::vector<std::string>& names,
                     const std::vector<Type>& types) {
  Block b = Block::with_columns(names, std::vector<Type>(types));
  b.bytes = data.size();
  Reader r(data);
  size_t row = 0;
  while (!r.done()) {
    for (auto& col : b.cols) {
      const Type& t = col.type;
      if (t.nullable) {
        auto flag = static_cast<uint8_t>(r.take(1, row)[0]);
        if (flag > 1)
          raise(code::INCORRECT_DATA, "Invalid Nullable flag {} (at row {})", flag, row + 1);
        col.nulls.push_back(flag);
        if (flag) {
          if (col.is_text())
            col.strs.emplace_back();
          else
            col.ints.push_back(0);
          continue;
        }
      }
      if (t.id == TypeId::String) {
        uint64_t n = r.leb128(row);
        if (n > (1ULL << 30))
          raise(code::TOO_LARGE_STRING_SIZE, "Too large string size: {} (at row {})", n, row + 1);
        col.strs.push_back(r.take(n, row));
        continue;
      }
      int w = fixed_width(t.id);
      if (w == 0)
        raise(code::NOT_IMPLEMENTED, "RowBinary of {} is not supported by the stand-in",
              type_name(t));
      int64_t v = r.fixed(w, is_signed_int(t.id), row);
      if (t.id == TypeId::Bool && (v & ~1LL))
        raise(code::CANNOT_PARSE_BOOL, "Invalid Bool value {} (at row {})", v, row + 1);
      col.ints.push_back(v);
    }
    ++row;
  }
  b.rows = row;
  return b;
}

std::string canonical_format(std::string_view f) {
  if (f == "TSV") return "TabSeparated";
  if (f == "TSVWithNames") return "TabSeparatedWithNames";
  if (f == "TSVWithNamesAndTypes") return "TabSeparatedWithNamesAndTypes";
  return std::string(f);
}

std::unique_ptr<ResultWriter> make_writer(std::string_view format,
                                          const std::vector<std::string>& names,
                                          const std::vector<Type>& types) {
  std::string f = canonical_format(format);
  if (f == "RowBinary") return std::make_unique<RowBinaryWriter>(names, types, false, false);
  if (f == "RowBinaryWithNames")
    return std::make_unique<RowBinaryWriter>(names, types, true, false);
  if (f == "RowBinaryWithNamesAndTypes")
    return std::make_unique<RowBinaryWriter>(names, types, true, true);
  if (f == "TabSeparated") return std::make_unique<TsvWriter>(names, types, false, false);
  if (f == "TabSeparatedWithNames") return std::make_unique<TsvWriter>(names, types, true, false);
  if (f == "TabSeparatedWithNamesAndTypes")
    return std::make_unique<TsvWriter>(names, types, true, true);
  static constexpr std::string_view kKnown[] = {"JSON",
                                                "JSONEachRow",
                                                "JSONCompact",
                                                "CSV",
                                                "CSVWithNames",
                                                "Pretty",
                                                "PrettyCompact",
                                                "Values",
                                                "Native",
                                                "Parquet",
                                                "Arrow",
                                                "ORC",
                                                "Null",
                                                "Vertical",
                                                "XML",
                                                "Markdown",
                                                "TabSeparatedRaw",
                                                "TSVRaw",
                                                "JSONCompactEachRow",
                                                "RowBinaryWithDefaults"};
  for (auto k : kKnown)
    if (k == f)
      raise(code::NOT_IMPLEMENTED, "output format {} is not supported by the stand-in", f);
  raise(code::UNKNOWN_FORMAT, "Unknown format {}", f);
}

std::string content_type_of(std::string_view format) {
  std::string f = canonical_format(format);
  if (f.starts_with("TabSeparated")) return "text/tab-separated-values; charset=UTF-8";
  return "application/octet-stream";
}

void append_rowbinary(std::string& out, const Type& t, const Value& v) {
  put_value(out, t, v.is_null(), v.i, v.s);
}

}  // namespace clickhouse_standin

#pragma once
// The row mapping of declared records (base/record): a record's columns are found by name once for
// all the rows of a statement (extra columns are ignored), and each column is read by its member's
// kind: a text, a real, an integer, a flag (true for any non-zero integer), or an std::optional of
// one (none for NULL). A NULL in a required field or a value of the wrong storage class fails as
// the statement's readers do. A field marked `record::Unstored` is no column and keeps its value.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/record.h"
#include "store/db.h"

namespace halvesta::store {

template <class M>
M column_value(const Statement& st, int at) {
  if constexpr (record::is_optional<M>::value) {
    return st.is_null_at(at) ? M() : M(column_value<typename M::value_type>(st, at));
  } else if constexpr (std::is_same_v<M, std::string>) {
    return st.text_at(at);
  } else if constexpr (std::is_same_v<M, bool>) {
    return st.int64_at(at) != 0;
  } else if constexpr (std::is_floating_point_v<M>) {
    return st.real_at(at);
  } else {
    static_assert(std::is_integral_v<M>, "a column holds a text, a real or an integer");
    return static_cast<M>(st.int64_at(at));
  }
}

// The member kinds a column holds.
template <class M>
constexpr bool column_kind() {
  if constexpr (record::is_optional<M>::value) return column_kind<typename M::value_type>();
  else return std::is_same_v<M, std::string> || std::is_arithmetic_v<M>;
}

// Whether every field of R is a column kind or marked unstored.
template <record::Declared R>
constexpr bool row_mappable() {
  bool ok = true;
  record::declared<R>().each([&](const auto& f) {
    using M = std::decay_t<decltype(std::declval<R&>().*f.member)>;
    if (!column_kind<M>() && !(f.rules & record::Unstored)) ok = false;
  });
  return ok;
}

template <record::Declared R>
class RowMap {
  static_assert(row_mappable<R>(), "a field that is no column kind is marked record::Unstored");

 public:
  explicit RowMap(const Statement& st) {
    std::size_t i = 0;
    record::declared<R>().each([&](const auto& f) {
      at_[i++] = f.rules & record::Unstored ? -1 : st.column_index(f.column_name());
    });
  }
  void into(const Statement& st, R& r) const {
    std::size_t i = 0;
    record::declared<R>().each([&](const auto& f) {
      auto& m = r.*f.member;
      using M = std::decay_t<decltype(m)>;
      const int at = at_[i++];
      if constexpr (column_kind<M>())
        if (at >= 0) m = column_value<M>(st, at);
    });
  }
  R operator()(const Statement& st) const {
    R r;
    into(st, r);
    return r;
  }

 private:
  std::array<int, record::declared<R>().size> at_{};
};

template <record::Declared R>
R row_of(const Statement& st) {
  return RowMap<R>(st)(st);
}

// Every row a statement yields.
template <record::Declared R>
std::vector<R> rows_of(Statement& st) {
  std::vector<R> out;
  const RowMap<R> map(st);
  while (st.step()) out.push_back(map(st));
  return out;
}

// Every row a statement yields, mapped into one record that is reused for each row.
template <record::Declared R>
void each_row_of(Statement& st, const std::function<void(const R&)>& each) {
  const RowMap<R> map(st);
  R record;
  while (st.step()) {
    map.into(st, record);
    each(record);
  }
}

}  // namespace halvesta::store

#pragma once
// The row mapping of declared records (base/record): a record's columns are found by name once for
// all the rows of a statement (extra columns are ignored), and each column is read by its member's
// kind: a text, a real, an integer, a flag (true for any non-zero integer), or an std::optional of
// one (none for NULL). A NULL in a required field or a value of the wrong storage class fails as
// the statement's readers do.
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

template <record::Declared R>
class RowMap {
 public:
  explicit RowMap(const Statement& st) {
    constexpr auto columns = record::declared<R>().columns();
    for (std::size_t i = 0; i < columns.size(); ++i) at_[i] = st.column_index(columns[i]);
  }
  void into(const Statement& st, R& r) const {
    std::size_t i = 0;
    record::declared<R>().each([&](const auto& f) {
      auto& m = r.*f.member;
      m = column_value<std::decay_t<decltype(m)>>(st, at_[i++]);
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

// The entry points of the shared library, the one list of them: the
// functions q binds with 2: (`name; rank), and the only symbols the library
// exports. src/front/kdbqmxpex.cpp defines them (and checks each against
// this list as it compiles), the host harness resolves and calls them by it;
// the export map (cmake/qmx.map), the q script (q/qmx.q) and the built
// library's dynamic symbols are checked against it by the harness's tests.
//
// A new entry point is a row here, its definition in kdbqmxpex.cpp, a line
// of the export map and its binding in the q script.
#pragma once

#include <cstring>
#include <type_traits>

#include "front/KdbHost.h"

// X(name, rank) for each entry point: rank is the number of arguments q
// passes it.
#define QMX_Q_ENTRY_POINTS(X) \
  X(init, 1)                  \
  X(sub, 1)                   \
  X(usub, 1)                  \
  X(ssub, 2)                  \
  X(ussub, 2)

namespace qmx {
namespace front {

// The C type of an entry point of rank 1 or 2.
template <int Rank>
struct QEntryType;
template <>
struct QEntryType<1> {
  using type = K (*)(K);
};
template <>
struct QEntryType<2> {
  using type = K (*)(K, K);
};
template <int Rank>
using QEntryFn = typename QEntryType<Rank>::type;

struct QEntryPoint {
  const char* name;
  int rank;
};

#define QMX_Q_ENTRY_ROW(name, rank) {#name, rank},
inline constexpr QEntryPoint kQEntryPoints[] = {QMX_Q_ENTRY_POINTS(QMX_Q_ENTRY_ROW)};
#undef QMX_Q_ENTRY_ROW

// A library that defines the entry points checks them against the list
// after their definitions, at namespace scope:
//   QMX_Q_ENTRY_POINTS(QMX_CHECK_Q_ENTRY_POINT)
// A row without a definition, or defined with another rank, does not
// compile.
#define QMX_CHECK_Q_ENTRY_POINT(name, rank)                                           \
  static_assert(std::is_same<decltype(&::name), ::qmx::front::QEntryFn<rank>>::value, \
                #name " is defined with the rank the entry point list gives it");

// The entry point called `name`, or null when there is none.
inline const QEntryPoint* findQEntryPoint(const char* name) {
  for (const QEntryPoint& e : kQEntryPoints)
    if (strcmp(e.name, name) == 0) return &e;
  return nullptr;
}

}  // namespace front
}  // namespace qmx

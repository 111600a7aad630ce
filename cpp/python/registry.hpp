#pragma once
// Each binding file registers itself, so that adding an engine never edits the module file.
//
//   static void bind_json_stream(pybind11::module_& m) { ... }
//   VARNU_NATIVE_BINDING(bind_json_stream);        // in cpp/python/native/
//   VARNU_INTERCHANGE_BINDING(bind_reader);        // in cpp/python/interchange/
//
// Binders run in name order of their functions, so the result does not depend on link order.

#include <pybind11/pybind11.h>

#include "common/bindings.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnu::pybind {

using Binder = void (*)(pybind11::module_&);

struct NativeModule {};
struct InterchangeModule {};

template <class Module>
std::vector<std::pair<std::string_view, Binder>>& binders() {
  static std::vector<std::pair<std::string_view, Binder>> list;
  return list;
}

template <class Module>
struct Registrar {
  Registrar(std::string_view name, Binder binder) { binders<Module>().emplace_back(name, binder); }
};

template <class Module>
void run_binders(pybind11::module_& m) {
  auto list = binders<Module>();
  std::sort(list.begin(), list.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& entry : list) entry.second(m);
}

}  // namespace varnu::pybind

#define VARNU_NATIVE_BINDING(fn)                                                   \
  static const ::varnu::pybind::Registrar<::varnu::pybind::NativeModule> fn##_reg{ \
      #fn, &fn}
#define VARNU_INTERCHANGE_BINDING(fn)                                                   \
  static const ::varnu::pybind::Registrar<::varnu::pybind::InterchangeModule> fn##_reg{ \
      #fn, &fn}

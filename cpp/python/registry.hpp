#pragma once
// Each binding file registers itself, so that adding an engine never edits the module file.
//
//   static void bind_json_stream(pybind11::module_& m) { ... }
//   VARNU_NATIVE_BINDING(bind_json_stream);        // in cpp/python/native/
//   VARNU_INTERCHANGE_BINDING(bind_reader);        // in cpp/python/interchange/
//
// Binders run in name order of their functions, so the result does not depend on link order.

#include <pybind11/pybind11.h>

#include <algorithm>
#include <stdexcept>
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

// Binds a member function so that calling it on an object whose __init__ never ran (made by
// `cls.__new__(cls)`) raises instead of running on unconstructed memory: pybind11 would hand
// such an object to a bare member-function binding as freshly allocated, unbuilt storage.
template <class C>
C& initialised(pybind11::handle self) {
  if (!pybind11::isinstance<C>(self)) {
    throw pybind11::type_error("descriptor requires a " +
                               std::string(pybind11::detail::get_type_info(typeid(C))->type->tp_name) +
                               " object");
  }
  auto* inst = reinterpret_cast<pybind11::detail::instance*>(self.ptr());
  auto holder = inst->get_value_and_holder(pybind11::detail::get_type_info(typeid(C)));
  if (!holder.holder_constructed()) {
    throw std::runtime_error("native object used before its __init__ ran");
  }
  return *holder.template value_ptr<C>();
}

template <class C, class R, class... A>
auto method(R (C::*f)(A...)) {
  return [f](pybind11::handle self, A... args) -> R {
    return (initialised<C>(self).*f)(std::forward<A>(args)...);
  };
}

template <class C, class R, class... A>
auto method(R (C::*f)(A...) const) {
  return [f](pybind11::handle self, A... args) -> R {
    return (initialised<C>(self).*f)(std::forward<A>(args)...);
  };
}

}  // namespace varnu::pybind

#define VARNU_NATIVE_BINDING(fn)                                                   \
  static const ::varnu::pybind::Registrar<::varnu::pybind::NativeModule> fn##_reg{ \
      #fn, &fn}
#define VARNU_INTERCHANGE_BINDING(fn)                                                   \
  static const ::varnu::pybind::Registrar<::varnu::pybind::InterchangeModule> fn##_reg{ \
      #fn, &fn}

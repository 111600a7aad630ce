#pragma once
// Native classes whose every method, property and special method refuses an object whose
// __init__ never ran.
//
// pybind11 hands an object made by `cls.__new__(cls)` to a bound member as freshly allocated,
// unbuilt storage. Every binding of a native class therefore goes through NativeClass, whose
// def / def_property_readonly / def_readonly take `self` as Self<C>: converting the first
// argument checks that the object was built, before any other argument is read.
//
//   varnu::pybind::NativeClass<Reader>(m, "Reader", "doc")
//       .def(py::init<std::string>(), py::arg("path"))
//       .def("read", &Reader::read)                          // member functions
//       .def("__enter__", [](py::object self) { return self; })  // callables: first argument
//       .def_property_readonly("closed", &Reader::closed)    //   is the object or the C++ value
//       .def_readonly("name", &Reader::name);

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace varnu::pybind {

inline constexpr const char* kUnbuiltMessage = "native object used before its __init__ ran";

// The C++ value of `self`; raises when `self` is not a C or was never built.
template <class C>
C& initialised(pybind11::handle self) {
  // Looked up once: a registered type lives as long as its module, and the lookup hashes the
  // type's name, which costs more than most calls it would guard.
  static const pybind11::detail::type_info* const registered = pybind11::detail::get_type_info(typeid(C));
  const auto* info = registered != nullptr ? registered : pybind11::detail::get_type_info(typeid(C));
  if (info == nullptr || !PyObject_TypeCheck(self.ptr(), info->type)) {
    if (info == nullptr) throw pybind11::type_error("descriptor requires an object of an unregistered type");
    throw pybind11::type_error("descriptor requires a " + std::string(info->type->tp_name) +
                               " object");
  }
  auto* inst = reinterpret_cast<pybind11::detail::instance*>(self.ptr());
  auto holder = inst->get_value_and_holder(info);
  if (!holder.holder_constructed()) throw std::runtime_error(kUnbuiltMessage);
  return *holder.template value_ptr<C>();
}

// The first argument of a guarded binding: the Python object and its built C++ value.
template <class C>
struct Self {
  pybind11::handle object;
  C* value = nullptr;
  C& operator*() const { return *value; }
  C* operator->() const { return value; }
};

namespace guard_detail {

template <class F>
struct signature : signature<decltype(&F::operator())> {};
template <class R, class... A>
struct signature<R (*)(A...)> {
  using type = R (*)(A...);
};
template <class T, class R, class... A>
struct signature<R (T::*)(A...)> {
  using type = R (*)(A...);
};
template <class T, class R, class... A>
struct signature<R (T::*)(A...) const> {
  using type = R (*)(A...);
};

template <class C, class F, class R, class First, class... Rest>
auto with_self(F f, R (*)(First, Rest...)) {
  using Given = std::decay_t<First>;
  static_assert(std::is_base_of_v<pybind11::handle, Given> || std::is_same_v<Given, C>,
                "the first argument of a bound callable is the object or its C++ value");
  return [f = std::move(f)](Self<C> self, Rest... rest) -> R {
    if constexpr (std::is_base_of_v<pybind11::handle, Given>) {
      return f(pybind11::reinterpret_borrow<Given>(self.object), std::forward<Rest>(rest)...);
    } else {
      return f(*self, std::forward<Rest>(rest)...);
    }
  };
}

}  // namespace guard_detail

// `f` (a member function or a callable taking the object first) with its object checked.
template <class C, class R, class... A>
auto guarded(R (C::*f)(A...)) {
  return [f](Self<C> self, A... args) -> R { return ((*self).*f)(std::forward<A>(args)...); };
}
template <class C, class R, class... A>
auto guarded(R (C::*f)(A...) const) {
  return [f](Self<C> self, A... args) -> R { return ((*self).*f)(std::forward<A>(args)...); };
}
template <class C, class F, class = std::enable_if_t<!std::is_member_function_pointer_v<F>>>
auto guarded(F f) {
  using Sig = typename guard_detail::signature<std::decay_t<F>>::type;
  return guard_detail::with_self<C>(std::move(f), Sig{});
}

// Kept for bindings written before NativeClass: a guarded member function.
template <class C, class R, class... A>
auto method(R (C::*f)(A...)) {
  return guarded<C>(f);
}
template <class C, class R, class... A>
auto method(R (C::*f)(A...) const) {
  return guarded<C>(f);
}

// py::class_ whose attributes all go through the guard. Constructors and static members, which
// have no object yet, pass straight through.
template <class C, class... Options>
class NativeClass {
 public:
  template <class... Extra>
  NativeClass(pybind11::handle scope, const char* name, const Extra&... extra)
      : cls_(scope, name, extra...) {}

  template <class... Args, class... Extra>
  NativeClass& def(pybind11::detail::initimpl::constructor<Args...> init, const Extra&... extra) {
    cls_.def(std::move(init), extra...);
    return *this;
  }

  template <class F, class... Extra>
  NativeClass& def(const char* name, F&& f, const Extra&... extra) {
    cls_.def(name, guarded<C>(std::forward<F>(f)), extra...);
    return *this;
  }

  template <class F, class... Extra>
  NativeClass& def_static(const char* name, F&& f, const Extra&... extra) {
    cls_.def_static(name, std::forward<F>(f), extra...);
    return *this;
  }

  template <class F, class... Extra>
  NativeClass& def_property_readonly(const char* name, F&& getter, const Extra&... extra) {
    cls_.def_property_readonly(name, pybind11::cpp_function(guarded<C>(std::forward<F>(getter))),
                               extra...);
    return *this;
  }

  template <class D, class... Extra>
  NativeClass& def_readonly(const char* name, const D C::*member, const Extra&... extra) {
    cls_.def_property_readonly(
        name,
        pybind11::cpp_function([member](Self<C> self) -> const D& { return (*self).*member; },
                               pybind11::return_value_policy::reference_internal),
        extra...);
    return *this;
  }

  // The Python class, for constants set on it.
  pybind11::handle type() const { return cls_; }

 private:
  pybind11::class_<C, Options...> cls_;
};

}  // namespace varnu::pybind

namespace pybind11::detail {

template <class C>
struct type_caster<varnu::pybind::Self<C>> {
  PYBIND11_TYPE_CASTER(varnu::pybind::Self<C>, make_caster<C>::name);

  // Raises (rather than declining the overload) so that a blank object is named as such.
  bool load(handle src, bool) {
    value.value = &varnu::pybind::initialised<C>(src);
    value.object = src;
    return true;
  }
};

}  // namespace pybind11::detail

#pragma once
// Python objects a binding looks up once and keeps for the life of the process.

#include <Python.h>

namespace varnu::pybind {

// A value loaded on first use and never freed (the interpreter may be finalising when static
// destructors run). Guarded by the GIL rather than a C++ static guard: loading may import, which
// may let the GIL go, and a static guard held across that could deadlock with another caller. A
// second thread that loads meanwhile just drops its own copy; a failed load is tried again.
template <class T>
class Once {
 public:
  constexpr Once() = default;
  Once(const Once&) = delete;
  Once& operator=(const Once&) = delete;

  // `load(T&)` fills a fresh value and returns false with a Python error set on failure; the
  // result is nullptr then (what was taken so far stays with the process).
  template <class Load>
  T* get(Load&& load) {
    if (loaded_ != nullptr) return loaded_;
    auto* made = new T();
    if (!load(*made)) {
      delete made;
      return nullptr;
    }
    if (loaded_ == nullptr) {
      loaded_ = made;
    } else {
      delete made;
    }
    return loaded_;
  }

 private:
  T* loaded_ = nullptr;
};

// `module.name` (a new reference kept by the caller), or nullptr with the error set.
inline PyObject* import_attribute(const char* module, const char* name) {
  PyObject* m = PyImport_ImportModule(module);
  if (m == nullptr) return nullptr;
  PyObject* value = PyObject_GetAttrString(m, name);
  Py_DECREF(m);
  return value;
}

}  // namespace varnu::pybind

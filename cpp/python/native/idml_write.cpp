// The IDML package writer for Python callers: the replacement store that the planning fills and
// the package writes read, and the package write itself. Python keeps the planning, the outputs'
// names, the atomic commits and the temporary directory; the copies and story passes run here
// without the GIL, the cancellation event polled between chunks.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/busy.hpp"
#include "common/cancel.hpp"
#include "common/errors.hpp"
#include "common/native_class.hpp"
#include "common/path.hpp"
#include "common/text.hpp"
#include "core/formats/idml/package.hpp"
#include "core/io/sink.hpp"
#include "registry.hpp"

namespace py = pybind11;
namespace vb = varnu::pybind;
namespace vi = varnu::idml;

namespace {

constexpr const char* kBusy = "IDML replacement store is in use by another thread";

std::string_view text_view(py::handle value) {
  if (!PyUnicode_Check(value.ptr())) vb::raise_type_error("str", value);
  return vb::utf8_view(value);
}

using vb::CancelFlag;
using vb::Cancelled;

class StoreObject {
 public:
  explicit StoreObject(const py::object& path) : store_(vb::fs_path(path).native) {}

  // `range_texts`: a list of (style, text) pairs, or None for a plain plan.
  void put(const py::handle& locale, const py::handle& story, std::uint64_t paragraph_index,
           const py::handle& target_text, const py::object& range_texts, const py::object& plain_text) {
    vb::Busy busy(busy_, kBusy);
    put_plan(locale, story, paragraph_index, target_text, range_texts, plain_text);
  }
  // Rows of put's arguments, in order: one crossing for a batch of paragraphs.
  void put_many(const py::list& rows) {
    vb::Busy busy(busy_, kBusy);
    for (const py::handle row : rows) {
      if (!PyTuple_Check(row.ptr()) || PyTuple_GET_SIZE(row.ptr()) != 6) vb::raise_type_error("tuple", row);
      const auto item = py::reinterpret_borrow<py::tuple>(row);
      put_plan(item[0], item[1], item[2].cast<std::uint64_t>(), item[3], item[4], item[5]);
    }
  }

 private:
  void put_plan(const py::handle& locale, const py::handle& story, std::uint64_t paragraph_index,
                const py::handle& target_text, const py::object& range_texts, const py::object& plain_text) {
    vi::Plan plan;
    plan.paragraph_index = paragraph_index;
    plan.target_text = std::string(text_view(target_text));
    if (!range_texts.is_none()) {
      plan.tagged = true;
      for (const py::handle pair : py::reinterpret_borrow<py::iterable>(range_texts)) {
        const py::tuple item = py::reinterpret_borrow<py::tuple>(pair);
        plan.range_texts.emplace_back(std::string(text_view(item[0])), std::string(text_view(item[1])));
      }
    }
    if (!plain_text.is_none()) plan.plain_text = std::string(text_view(plain_text));
    store_.put(text_view(locale), text_view(story), plan);
  }

 public:
  void finish() {
    vb::Busy busy(busy_, kBusy);
    store_.finish();
  }
  void rollback() {
    vb::Busy busy(busy_, kBusy);
    store_.rollback();
  }
  bool has_story(const py::handle& locale, const py::handle& story) {
    vb::Busy busy(busy_, kBusy);
    return store_.has_story(text_view(locale), text_view(story));
  }
  // The plans of paragraphs 0 up to `below` as (index, target text, range texts or None, plain
  // text or None), read through the rewriter's own cursor.
  py::list plans(const py::handle& locale, const py::handle& story, std::uint64_t below) {
    vb::Busy busy(busy_, kBusy);
    py::list out;
    auto cursor = store_.plans(text_view(locale), text_view(story));
    for (std::uint64_t i = 0; i < below; ++i) {
      const vi::Plan* plan = cursor->take(i);
      if (plan == nullptr) continue;
      py::object ranges = py::none();
      if (plan->tagged) {
        py::list r;
        for (const auto& [style, text] : plan->range_texts) r.append(py::make_tuple(py::str(style), py::str(text)));
        ranges = r;
      }
      out.append(py::make_tuple(plan->paragraph_index, py::str(plan->target_text), ranges,
                                plan->plain_text ? py::object(py::str(*plan->plain_text)) : py::object(py::none())));
    }
    return out;
  }
  void close() {
    vb::Busy busy(busy_, kBusy);
    store_.close();
  }
  vi::ReplacementStore& store() { return store_; }
  vb::BusyFlag& busy() { return busy_; }

 private:
  vi::ReplacementStore store_;
  vb::BusyFlag busy_;
};

class PackageObject {
 public:
  explicit PackageObject(const py::object& path) {
    const std::string native = vb::fs_path(path).native;
    py::gil_scoped_release release;
    package_.emplace(native);
  }
  std::size_t member_count() { return open().directory().records.size(); }

  // Writes the package for `locale` through the descriptor `fd`, which the caller commits.
  void write(int fd, StoreObject& store, const py::handle& locale, const py::object& cancellation) {
    vb::Busy busy(busy_, "IDML package is in use by another thread");
    vb::Busy store_busy(store.busy(), kBusy);
    const std::string key(text_view(locale));
    CancelFlag cancel(cancellation);
    vi::SourcePackage& package = open();
    try {
      py::gil_scoped_release release;
      varnu::io::FdSink sink(fd, false);
      vi::write_package(package, sink, store.store(), key, [&] { cancel.poll(); });
    } catch (const Cancelled&) {
      cancel.raise();
    }
  }
  void close() { package_.reset(); }

 private:
  vi::SourcePackage& open() {
    if (!package_) throw py::value_error("IDML package is closed");
    return *package_;
  }
  std::optional<vi::SourcePackage> package_;
  vb::BusyFlag busy_;
};

class BytesSource final : public vi::ByteSource {
 public:
  explicit BytesSource(std::string_view bytes) : bytes_(bytes) {}
  std::size_t read(char* out, std::size_t size) override {
    const std::size_t n = std::min(size, bytes_.size() - at_);
    bytes_.copy(out, n, at_);
    at_ += n;
    return n;
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

void bind_idml_write(py::module_& m) {
  m.def("idml_paragraph_units", [](const py::bytes& story) {
    const std::string_view bytes = story;
    BytesSource source(bytes);
    return vi::paragraph_units(source);
  }, py::arg("story"), "Whether each paragraph of a story yields a unit, in the order they end.");
  vb::NativeClass<StoreObject>(m, "IdmlReplacementStore", "The plans of an IDML export, by locale, story and paragraph.")
      .def(py::init<py::object>(), py::arg("path"))
      .def("put", &StoreObject::put, py::arg("locale"), py::arg("story"), py::arg("paragraph_index"),
           py::arg("target_text"), py::arg("range_texts"), py::arg("plain_text"))
      .def("put_many", &StoreObject::put_many, py::arg("rows"))
      .def("finish", &StoreObject::finish)
      .def("rollback", &StoreObject::rollback)
      .def("has_story", &StoreObject::has_story, py::arg("locale"), py::arg("story"))
      .def("plans", &StoreObject::plans, py::arg("locale"), py::arg("story"), py::arg("below"))
      .def("close", &StoreObject::close);
  vb::NativeClass<PackageObject>(m, "IdmlSourcePackage", "An IDML package opened to be written again.")
      .def(py::init<py::object>(), py::arg("path"))
      .def("member_count", &PackageObject::member_count)
      .def("write", &PackageObject::write, py::arg("fd"), py::arg("store"), py::arg("locale"),
           py::arg("cancellation"))
      .def("close", &PackageObject::close);
}

}  // namespace

VARNU_NATIVE_BINDING(bind_idml_write);

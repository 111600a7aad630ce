// The HTML page walk for the HTML reader: the caller hands in the page chunk by chunk and gets
// back, per chunk, the actions it caused as plain tuples (the reader builds the records and
// keeps the order of hand-out). The parse of each chunk runs without the GIL.

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/bindings.hpp"
#include "common/tag_set.hpp"
#include "core/formats/html/page_walk.hpp"
#include "core/formats/html/unit_numbering.hpp"
#include "registry.hpp"

namespace py = pybind11;
namespace vb = varnu::pybind;
namespace vh = varnu::html;

namespace {

py::object optional_text(const std::optional<std::string>& text) {
  return text ? py::object(vb::to_str(*text)) : py::object(py::none());
}

py::tuple block_tuple(const vh::Action& a) {
  const vh::Block& b = a.block;
  py::object parts = py::none();
  py::object codes = py::none();
  if (b.tagged) {
    py::list part_list(b.parts.size());
    for (std::size_t i = 0; i < b.parts.size(); ++i) {
      const vh::Part& p = b.parts[i];
      part_list[i] = p.code >= 0 ? py::object(py::int_(p.code)) : py::object(vb::to_str(p.text));
    }
    py::list code_list(b.codes.size());
    for (std::size_t i = 0; i < b.codes.size(); ++i) {
      const vh::Code& c = b.codes[i];
      py::dict attributes;
      for (const auto& [name, value] : c.attributes) attributes[vb::to_str(name)] = vb::to_str(value);
      code_list[i] = py::make_tuple(static_cast<int>(c.kind), vb::to_str(c.name), attributes,
                                    c.pair >= 0 ? py::object(py::int_(c.pair)) : py::object(py::none()));
    }
    parts = std::move(part_list);
    codes = std::move(code_list);
  }
  return py::make_tuple(static_cast<int>(a.kind), a.ordinal, a.in_head, vb::to_str("html:" + b.tag),
                        vb::to_str(b.source), parts, codes, a.element);
}

py::tuple action_tuple(const vh::Action& a) {
  const int kind = static_cast<int>(a.kind);
  switch (a.kind) {
    case vh::ActionKind::Language:
      return py::make_tuple(kind, optional_text(a.text));
    case vh::ActionKind::Block:
      return block_tuple(a);
    case vh::ActionKind::Meta:
      return py::make_tuple(kind, a.ordinal, optional_text(a.text), optional_text(a.second), a.element);
    case vh::ActionKind::Image:
      return py::make_tuple(kind, a.ordinal, optional_text(a.text), static_cast<int>(a.placement), a.element);
    case vh::ActionKind::PopBody:
      return py::make_tuple(kind, a.ordinal, a.stop);
    case vh::ActionKind::PopHead:
      break;
  }
  return py::make_tuple(kind);
}

class HtmlPageWalk {
 public:
  // `label` names the page in a refusal ("HTML file '/path'").
  explicit HtmlPageWalk(std::string label) : walk_(std::move(label)) {}

  py::list feed(const py::bytes& chunk, bool last) {
    vb::Busy busy(busy_, "HTML page walk is already in use");
    walk_chunk(chunk, last);
    py::list out(actions_.size());
    for (std::size_t i = 0; i < actions_.size(); ++i) out[i] = action_tuple(actions_[i]);
    actions_.clear();
    return out;
  }

  // The reader's road: the actions that carry a unit, and after each action that hands units
  // out, (6, waiting, start, stop, ids): where they waited (0 body, 1 head, 2 a direct image),
  // the ordinals the body pop covers, and the ids of the units handed out, in order.
  py::list feed_numbered(const py::bytes& chunk, bool last) {
    vb::Busy busy(busy_, "HTML page walk is already in use");
    walk_chunk(chunk, last);
    // Built in place: a list item per unit action, a release after each that hands units out.
    PyObject* out = PyList_New(0);
    if (out == nullptr) throw py::error_already_set();
    py::list result = py::reinterpret_steal<py::list>(out);
    const auto put = [&](py::object item) {
      if (PyList_Append(out, item.ptr()) != 0) throw py::error_already_set();
    };
    for (const vh::Action& action : actions_) {
      const vh::Numbered numbered = numbering_.take(action);
      if (action.kind == vh::ActionKind::Language ||
          (numbered != vh::Numbered::None && action.kind != vh::ActionKind::PopBody &&
           action.kind != vh::ActionKind::PopHead))
        put(action_tuple(action));
      if (numbered != vh::Numbered::Released) continue;
      const auto& units = numbering_.released();
      PyObject* ids = PyList_New(static_cast<Py_ssize_t>(units.size()));
      if (ids == nullptr) throw py::error_already_set();
      py::object kept = py::reinterpret_steal<py::object>(ids);
      for (std::size_t i = 0; i < units.size(); ++i)
        PyList_SET_ITEM(ids, static_cast<Py_ssize_t>(i), vb::to_str(units[i].id).release().ptr());
      put(py::make_tuple(6, static_cast<int>(numbering_.waiting()), action.ordinal, action.stop, kept));
    }
    actions_.clear();
    return result;
  }

  std::int64_t elements() const noexcept { return walk_.elements(); }

 private:
  // The chunk's actions into `actions_`, parsed without the GIL.
  void walk_chunk(const py::bytes& chunk, bool last) {
    if (ended_) throw std::runtime_error("HTML page walk has ended");
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(chunk.ptr(), &data, &size) != 0) throw py::error_already_set();
    actions_.clear();
    // A walk that failed has ended: it stays ended unless the chunk goes through.
    ended_ = true;
    {
      py::gil_scoped_release release;
      walk_.feed(std::string_view(data, static_cast<std::size_t>(size)), last, actions_);
    }
    ended_ = last;
  }

  vh::PageWalk walk_;
  vh::UnitNumbering numbering_;
  std::vector<vh::Action> actions_;
  vb::BusyFlag busy_;
  bool ended_ = false;
};

void bind_html_walk(py::module_& m) {
  // The tag set the reader's walk holds, for the reader's constant (the page writer's are bound
  // with it).
  m.attr("HTML_OPAQUE_TAGS") = vb::tag_set(vh::kOpaqueTags);
  vb::NativeClass<HtmlPageWalk>(m, "HtmlPageWalk",
                                "The units of one HTML page, from its bytes handed in chunk by chunk.")
      .def(py::init<std::string>(), py::arg("label") = "HTML page")
      .def("feed", &HtmlPageWalk::feed, py::arg("chunk"), py::arg("last"))
      .def("feed_numbered", &HtmlPageWalk::feed_numbered, py::arg("chunk"), py::arg("last"))
      .def_property_readonly("elements", &HtmlPageWalk::elements);
}

}  // namespace

VARNU_INTERCHANGE_BINDING(bind_html_walk);

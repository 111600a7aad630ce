// The content model's inline-code renderer (cpp/core/markup) for varnu.types.content: a
// segment's parts and codes read into the core's structs, rendered, and the text handed back.
// Lower case for names that are not ASCII is the host's str.lower, so that the markup matches
// what the host's own text rules would make of them.

#include <pybind11/pybind11.h>

#include <array>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bindings.hpp"
#include "core/markup/render.hpp"
#include "registry.hpp"

namespace py = pybind11;
namespace mk = varnu::markup;
namespace pb = varnu::pybind;

namespace {

constexpr pb::Surrogates kKeep = pb::Surrogates::Keep;

// What the renderer looks up once in the content model: its enumerations' members in the core's
// order, the record classes it reads, the error it raises and the expected-type texts it quotes.
struct Model {
  std::array<PyObject*, mk::kTagSyntaxCount> syntaxes{};
  std::array<PyObject*, mk::kCodeKindCount> kinds{};
  std::array<PyObject*, mk::kSemanticCount> semantics{};
  std::array<PyObject*, mk::kPolicyCount> policies{};
  PyObject* text_part = nullptr;
  PyObject* code_part = nullptr;
  PyObject* inline_code = nullptr;
  PyObject* tag_attribute = nullptr;
  PyObject* integrity_error = nullptr;
  PyObject* part_expected = nullptr;
  PyObject* code_expected = nullptr;
  PyObject* attribute_expected = nullptr;
};

// The members of `cls` in declaration order, each checked against the core's value at its index.
template <class E, std::size_t N>
bool load_enum(std::array<PyObject*, N>& out, const char* cls, std::string_view (*value)(E)) {
  PyObject* type = pb::import_attribute("varnu.types.content", cls);
  if (type == nullptr) return false;
  PyObject* members = PySequence_List(type);
  Py_DECREF(type);
  if (members == nullptr) return false;
  bool ok = PyList_GET_SIZE(members) == static_cast<Py_ssize_t>(N);
  for (std::size_t i = 0; ok && i < N; ++i) {
    PyObject* member = PyList_GET_ITEM(members, static_cast<Py_ssize_t>(i));
    const std::string_view v = value(static_cast<E>(i));
    Py_ssize_t size = 0;
    const char* data = PyUnicode_Check(member) ? PyUnicode_AsUTF8AndSize(member, &size) : nullptr;
    ok = data != nullptr && std::string_view(data, static_cast<std::size_t>(size)) == v;
    out[i] = Py_NewRef(member);  // members outlive every record
  }
  Py_DECREF(members);
  if (!ok && !PyErr_Occurred()) {
    PyErr_Format(PyExc_RuntimeError, "%s does not match the native renderer", cls);
  }
  return ok;
}

bool load_model(Model& m) {
  if (!load_enum(m.syntaxes, "TagSyntax", &mk::tag_syntax_value) ||
      !load_enum(m.kinds, "InlineCodeKind", &mk::code_kind_value) ||
      !load_enum(m.semantics, "InlineSemantic", &mk::semantic_value) ||
      !load_enum(m.policies, "UnsupportedTagPolicy", &mk::policy_value))
    return false;
  const std::pair<PyObject**, const char*> names[] = {
      {&m.inline_code, "InlineCode"},
      {&m.tag_attribute, "TagAttribute"},
      {&m.integrity_error, "TagIntegrityError"},
      {&m.part_expected, "_PART_EXPECTED"},
      {&m.code_expected, "_CODE_EXPECTED"},
      {&m.attribute_expected, "_ATTRIBUTE_EXPECTED"}};
  for (const auto& [slot, name] : names) {
    if ((*slot = pb::import_attribute("varnu.types.content", name)) == nullptr) return false;
  }
  m.text_part = pb::import_attribute("varnu.data.structure", "TextPart");
  m.code_part = pb::import_attribute("varnu.data.structure", "CodePart");
  return m.text_part != nullptr && m.code_part != nullptr;
}

const Model& model() {
  static pb::Once<Model> once;
  const Model* m = once.get(load_model);
  if (m == nullptr) throw py::error_already_set();
  return *m;
}

template <std::size_t N>
std::size_t member_index(const std::array<PyObject*, N>& members, PyObject* value) {
  for (std::size_t i = 0; i < N; ++i) {
    if (members[i] == value) return i;
  }
  throw py::type_error("not a member of the content model's enumeration");
}

py::object attr(PyObject* record, const char* name) {
  PyObject* v = PyObject_GetAttrString(record, name);
  if (v == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

bool is_instance(PyObject* value, PyObject* cls) {
  const int r = PyObject_IsInstance(value, cls);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

[[noreturn]] void raise_type_error(PyObject* expected, PyObject* value) {
  pb::set_type_error(expected, value);
  throw py::error_already_set();
}

// A segment's texts and codes read for the core; the objects it borrows are kept here.
class Reader {
 public:
  std::string_view text(const py::object& value) {
    kept_.push_back(value);
    return pb::utf8_kept(value, owned_);
  }

  std::optional<std::string_view> text_or_none(const py::object& value) {
    if (value.is_none()) return std::nullopt;
    return text(value);
  }

  // The code `value` (an InlineCode) read into a new Code; `attributes` keeps its attribute list.
  const mk::Code& code(PyObject* value, const Model& m) {
    mk::Code& c = codes_.emplace_back();
    c.id = text(attr(value, "id"));
    c.kind = static_cast<mk::CodeKind>(member_index(m.kinds, attr(value, "kind").ptr()));
    c.semantic = static_cast<mk::Semantic>(member_index(m.semantics, attr(value, "semantic").ptr()));
    c.pair_id = text_or_none(attr(value, "pair_id"));
    const py::object native = attr(value, "native");
    c.native.syntax =
        static_cast<mk::TagSyntax>(member_index(m.syntaxes, attr(native.ptr(), "syntax").ptr()));
    c.native.name = text(attr(native.ptr(), "name"));
    c.native.payload = text_or_none(attr(native.ptr(), "payload"));
    c.native.equivalent_text = text_or_none(attr(native.ptr(), "equivalent_text"));
    attributes(c, attr(native.ptr(), "attributes").ptr(), m);
    return c;
  }

  // A code's attribute list (a tuple or list) read into `c.native`.
  void attributes(mk::Code& c, PyObject* list, const Model& m) {
    const py::object items = py::reinterpret_steal<py::object>(PySequence_Tuple(list));
    if (!items) throw py::error_already_set();
    kept_.push_back(items);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.ptr()); ++i) {
      PyObject* a = PyTuple_GET_ITEM(items.ptr(), i);
      if (!is_instance(a, m.tag_attribute)) {
        c.native.foreign_attribute = static_cast<std::size_t>(i);
        foreign_.emplace_back(&c, py::reinterpret_borrow<py::object>(a));
        break;
      }
      c.native.attributes.push_back({text(attr(a, "name")), text(attr(a, "value"))});
    }
  }

  mk::Code& blank() { return codes_.emplace_back(); }

  // The element that stopped a code's attribute list.
  PyObject* foreign_of(const mk::Code* code) const {
    for (const auto& [c, element] : foreign_) {
      if (c == code) return element.ptr();
    }
    return Py_None;
  }

 private:
  std::list<py::object> kept_;
  std::list<std::string> owned_;
  std::list<mk::Code> codes_;  // never moves, so parts may point into it
  std::list<std::pair<const mk::Code*, py::object>> foreign_;
};

std::string host_lower(std::string_view utf8) {
  const py::str text = pb::to_str(utf8, kKeep);
  PyObject* low = PyObject_CallMethod(text.ptr(), "lower", nullptr);
  if (low == nullptr) throw py::error_already_set();
  const py::object held = py::reinterpret_steal<py::object>(low);
  return pb::to_utf8(held, kKeep);
}

// The core's message with its quoted values shown as the host's repr.
py::str host_message(const varnu::Message& message) {
  py::list pieces;
  for (const varnu::MessagePiece& piece : message) {
    if (piece.is_quoted) {
      pieces.append(py::repr(pb::to_str(piece.quoted)));
    } else {
      pieces.append(pb::to_str(piece.text));
    }
  }
  return py::str("").attr("join")(pieces);
}

// Runs `fn` (writing into `out`) and turns the core's errors into the model's: the type error
// for a non-attribute of `code`, else TagIntegrityError with the core's message.
template <class Fn>
void rendering(const Model& m, const Reader& reader, Fn&& fn,
               const mk::Code* (*code_of)(const mk::RenderError&, const void*), const void* context) {
  try {
    fn();
  } catch (const mk::RenderError& e) {
    if (e.reason() == mk::RenderError::Reason::ForeignAttribute) {
      raise_type_error(m.attribute_expected, reader.foreign_of(code_of(e, context)));
    }
    pb::raise(py::reinterpret_borrow<py::object>(m.integrity_error)(host_message(e.message())));
  }
}

const mk::Code* the_code(const mk::RenderError&, const void* code) {
  return static_cast<const mk::Code*>(code);
}

const mk::Code* code_of_part(const mk::RenderError& e, const void* parts) {
  return (*static_cast<const std::vector<mk::Part>*>(parts))[e.part()].code;
}

mk::TagSyntax syntax_of(const Model& m, py::handle syntax) {
  return static_cast<mk::TagSyntax>(member_index(m.syntaxes, syntax.ptr()));
}

mk::Policy policy_of(const Model& m, py::handle policy) {
  return static_cast<mk::Policy>(member_index(m.policies, policy.ptr()));
}

// One code (an InlineCode) in `syntax`, in one of the renderer's forms: "code" (a stored payload
// of the syntax as it stands), "syntax" (the syntax's own form), "unsupported" (what stands for
// a code the syntax cannot express) or "xml-attributes" (the attributes TMX and XLIFF write).
py::str render_code_markup(py::handle code, py::handle syntax, py::handle policy,
                           const std::string& form) {
  const Model& m = model();
  const mk::TagSyntax s = syntax_of(m, syntax);
  const mk::Policy p = policy_of(m, policy);
  Reader reader;
  const mk::Code& c = reader.code(code.ptr(), m);
  std::string out;
  rendering(m, reader, [&] {
    if (form == "code") mk::code_markup(out, c, s, p, &host_lower);
    else if (form == "syntax") mk::syntax_code_markup(out, c, s, p, &host_lower);
    else if (form == "unsupported") mk::unsupported_markup(out, c, s, p);
    else if (form == "xml-attributes") mk::xml_code_attributes(out, c);
    else throw py::value_error("unknown form: " + form);
  }, &the_code, &c);
  return pb::to_str(out, kKeep);
}

// An attribute list (a tuple or list) as the HTML form of a code writes it.
py::str render_html_attributes(py::handle attributes) {
  const Model& m = model();
  Reader reader;
  mk::Code& c = reader.blank();
  reader.attributes(c, attributes.ptr(), m);
  std::string out;
  rendering(m, reader, [&] { mk::html_attributes(out, c.native, &host_lower); }, &the_code, &c);
  return pb::to_str(out, kKeep);
}

py::str render_markup(py::handle parts, py::handle codes, py::handle syntax,
                      py::handle native_syntax, py::handle policy) {
  const Model& m = model();
  mk::RenderOptions options;
  options.syntax = syntax_of(m, syntax);
  options.native_syntax = syntax_of(m, native_syntax);
  options.policy = policy_of(m, policy);
  options.lower = &host_lower;
  const py::object get = py::reinterpret_borrow<py::object>(codes).attr("get");
  Reader reader;
  std::vector<mk::Part> in;
  // A part that cannot be read stops the parts there; what comes before it is rendered first, so
  // that an error of an earlier part is the one raised, as part by part rendering would.
  std::optional<py::error_already_set> unread;
  const py::object sequence = py::reinterpret_steal<py::object>(PySequence_Fast(parts.ptr(), "parts"));
  if (!sequence) throw py::error_already_set();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(sequence.ptr());
  PyObject** items = PySequence_Fast_ITEMS(sequence.ptr());
  try {
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* part = items[i];
      if (Py_TYPE(part) == reinterpret_cast<PyTypeObject*>(m.text_part) ||
          (Py_TYPE(part) != reinterpret_cast<PyTypeObject*>(m.code_part) &&
           is_instance(part, m.text_part))) {
        in.push_back({nullptr, reader.text(attr(part, "value"))});
        continue;
      }
      if (Py_TYPE(part) != reinterpret_cast<PyTypeObject*>(m.code_part) &&
          !is_instance(part, m.code_part))
        raise_type_error(m.part_expected, part);
      const py::object code = get(attr(part, "ref"));
      if (!is_instance(code.ptr(), m.inline_code)) raise_type_error(m.code_expected, code.ptr());
      in.push_back({&reader.code(code.ptr(), m), {}});
    }
  } catch (py::error_already_set& e) {
    unread.emplace(std::move(e));
  }
  std::string out;
  rendering(m, reader, [&] { mk::render(out, in, options); }, &code_of_part, &in);
  if (unread) throw std::move(*unread);
  return pb::to_str(out, kKeep);
}

void bind_markup_render(py::module_& mod) {
  mod.def("render_markup", &render_markup, py::arg("parts"), py::arg("codes"), py::arg("syntax"),
          py::arg("native_syntax"), py::arg("policy"),
          "The parts of a segment (text parts and code parts whose codes are in `codes`) written "
          "in `syntax` (NATIVE: `native_syntax`) under the unsupported-tag `policy`.");
  mod.def("render_code_markup", &render_code_markup, py::arg("code"), py::arg("syntax"),
          py::arg("policy"), py::arg("form"),
          "One inline code in `syntax`, in one of the renderer's forms: code, syntax, "
          "unsupported, xml-attributes.");
  mod.def("render_html_attributes", &render_html_attributes, py::arg("attributes"),
          "An attribute list as the HTML form of a code writes it: unsafe ones left out.");
  mod.def("markup_url_unsafe", [](const py::str& value) {
            Reader reader;
            return mk::unsafe_url(reader.text(value), &host_lower);
          }, py::arg("value"),
          "Whether a URL, lowered and stripped of white space and C0 controls, runs script.");
}

}  // namespace

VARNU_NATIVE_BINDING(bind_markup_render);

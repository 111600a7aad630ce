// Inline tags of projected units written as markup natively: each text that has tags has its part
// list and tag map read straight into the markup core's structs and rendered, and the markup is
// stored back in the unit. This is what the reader projection does for a unit with
// varnu.types.content's segment_from_legacy and render_segment; the codes' derivation from their
// tie types is that module's table, read once. A unit with anything those functions would refuse
// or treat unusually (a value of another type, a list that is not a segment, a code the syntax
// cannot express under the error policy) is left untouched and named to the caller, which renders
// it with those functions, so that what it raises stays theirs.

#include "interchange/projection_render.hpp"

#include <array>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/once.hpp"
#include "core/markup/render.hpp"
#include "interchange/placeholders.hpp"
#include "registry.hpp"

namespace varnu::pyplaceholders {

namespace mk = varnu::markup;

namespace {

// What the step looks up once in the content model.
struct RenderModel {
  std::array<PyObject*, mk::kTagSyntaxCount> syntaxes{};
  std::array<PyObject*, mk::kPolicyCount> policies{};
  // By tie type: (kind, semantic, default name), the content model's own derivation.
  struct Derived {
    mk::CodeKind kind;
    mk::Semantic semantic;
    PyObject* name;
  };
  std::unordered_map<PyObject*, Derived> derived;
  PyObject* attribute_prefix = nullptr;
  std::string prefix;
  // The names read on every part and tie, interned once.
  PyObject *ref = nullptr, *type = nullptr, *id = nullptr, *pair_id = nullptr, *position = nullptr,
           *order = nullptr, *attributes = nullptr, *original_name = nullptr, *original_text = nullptr,
           *xid = nullptr, *i = nullptr, *equiv_text = nullptr;
};

template <std::size_t N>
bool members(std::array<PyObject*, N>& out, const char* cls) {
  PyObject* type = pb::import_attribute("varnu.types.content", cls);
  if (type == nullptr) return false;
  PyObject* list = PySequence_List(type);
  Py_DECREF(type);
  if (list == nullptr) return false;
  const bool ok = PyList_GET_SIZE(list) == static_cast<Py_ssize_t>(N);
  for (std::size_t i = 0; ok && i < N; ++i) out[i] = Py_NewRef(PyList_GET_ITEM(list, i));
  Py_DECREF(list);
  if (!ok) PyErr_Format(PyExc_RuntimeError, "%s does not match the native renderer", cls);
  return ok;
}

template <std::size_t N>
std::optional<std::size_t> index_of(const std::array<PyObject*, N>& all, PyObject* value) {
  for (std::size_t i = 0; i < N; ++i) {
    if (all[i] == value) return i;
  }
  return std::nullopt;
}

bool load_render_model(RenderModel& m) {
  std::array<PyObject*, mk::kCodeKindCount> kinds{};
  std::array<PyObject*, mk::kSemanticCount> semantics{};
  if (!members(m.syntaxes, "TagSyntax") || !members(m.policies, "UnsupportedTagPolicy") ||
      !members(kinds, "InlineCodeKind") || !members(semantics, "InlineSemantic"))
    return false;
  PyObject* table = pb::import_attribute("varnu.types.content", "_DERIVED");
  if (table == nullptr) return false;
  const py::dict derived = py::reinterpret_steal<py::dict>(table);
  for (const auto item : derived) {
    const py::tuple t = py::reinterpret_borrow<py::tuple>(item.second);
    const auto kind = index_of(kinds, t[0].ptr());
    const auto semantic = index_of(semantics, t[1].ptr());
    if (!kind || !semantic || !PyUnicode_CheckExact(t[2].ptr())) {
      PyErr_SetString(PyExc_RuntimeError, "tie type table does not match the native renderer");
      return false;
    }
    m.derived.emplace(Py_NewRef(item.first.ptr()),
                      RenderModel::Derived{static_cast<mk::CodeKind>(*kind),
                                           static_cast<mk::Semantic>(*semantic),
                                           Py_NewRef(t[2].ptr())});
  }
  const std::pair<PyObject**, const char*> names[] = {
      {&m.ref, "ref"},           {&m.type, "type"},
      {&m.id, "id"},             {&m.pair_id, "pair_id"},
      {&m.position, "position"}, {&m.order, "order"},
      {&m.attributes, "attributes"}, {&m.original_name, "original_name"},
      {&m.original_text, "original_text"}, {&m.xid, "xid"},
      {&m.i, "i"},               {&m.equiv_text, "equiv-text"}};
  for (const auto& [slot, name] : names) {
    if ((*slot = PyUnicode_InternFromString(name)) == nullptr) return false;
  }
  m.attribute_prefix = pb::import_attribute("varnu._markup", "PLACEHOLDER_ATTRIBUTE_PREFIX");
  if (m.attribute_prefix == nullptr) return false;
  m.prefix = engine_string(m.attribute_prefix);
  return true;
}

const RenderModel& render_model() {
  static pb::Once<RenderModel> once;
  const RenderModel* m = once.get(load_render_model);
  if (m == nullptr) throw py::error_already_set();
  return *m;
}

// Lower case as the host's str.lower has it, for names that are not ASCII.
std::string host_lower(std::string_view utf8) {
  const py::str text = to_str(utf8);
  PyObject* low = PyObject_CallMethod(text.ptr(), "lower", nullptr);
  if (low == nullptr) throw py::error_already_set();
  return engine_string(py::reinterpret_steal<py::object>(low));
}

// Thrown where the content model's functions would do something other than render plainly.
struct Declined {};

PyObject* get(PyObject* record, PyObject* name) {
  PyObject* v = PyObject_GetAttr(record, name);
  if (v == nullptr) throw py::error_already_set();
  return v;
}

// One text's parts and codes, read; the objects whose texts it borrows are kept.
class SegmentReader {
 public:
  explicit SegmentReader(const RenderModel& m) : m_(m), classes_(pb::require_model_classes()) {}

  std::string_view text(PyObject* value) {
    if (!PyUnicode_CheckExact(value)) throw Declined{};
    kept_.push_back(py::reinterpret_borrow<py::object>(value));
    return engine_text(value, owned_);
  }

  std::optional<std::string_view> text_or_none(PyObject* value) {
    if (value == Py_None) return std::nullopt;
    return text(value);
  }

  // The parts of `text` as segment_from_legacy reads them with `parts` and `tag_map`.
  std::vector<mk::Part> read(PyObject* text_value, PyObject* parts, PyObject* tag_map,
                             mk::TagSyntax native_syntax) {
    const std::string_view whole = text(text_value);
    std::vector<mk::Part> out;
    const bool has_parts = parts != Py_None && (!PyList_CheckExact(parts) || PyList_GET_SIZE(parts) > 0);
    if (has_parts && !PyList_CheckExact(parts)) throw Declined{};
    if (!has_parts || !spelled(text_value, parts, tag_map)) {
      if (!whole.empty()) out.push_back({nullptr, whole});
      return out;
    }
    read_codes(tag_map, native_syntax);
    std::unordered_set<std::string_view> seen;
    std::unordered_map<std::string_view, std::uint8_t> pairs;  // bit 1: open, bit 2: other kinds
    const Py_ssize_t n = PyList_GET_SIZE(parts);
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* part = PyList_GET_ITEM(parts, i);
      if (is_exactly(part, classes_.TextPart)) {
        out.push_back({nullptr, text(steal(get(part, shared().value)))});
        continue;
      }
      if (!is_exactly(part, classes_.CodePart)) throw Declined{};
      PyObject* ref = steal(PyObject_GetAttr(part, m_.ref));
      if (!PyUnicode_CheckExact(ref)) throw Declined{};
      const std::string_view key = text(ref);
      const auto found = codes_.find(key);
      // A reference made twice, or to no code: an integrity error, the model's to raise.
      if (found == codes_.end() || !seen.insert(key).second) throw Declined{};
      const mk::Code& code = found->second;
      if (code.pair_id) {
        std::uint8_t& kinds = pairs[*code.pair_id];
        kinds |= code.kind == mk::CodeKind::Open ? 1 : code.kind == mk::CodeKind::Close ? 2 : 4;
      }
      out.push_back({&code, {}});
    }
    if (seen.size() != codes_.size()) throw Declined{};
    for (const auto& [pair, kinds] : pairs) {
      if (kinds == 1 || kinds == 2) throw Declined{};
    }
    return out;
  }

 private:
  PyObject* steal(PyObject* v) {
    if (v == nullptr) throw py::error_already_set();
    kept_.push_back(py::reinterpret_steal<py::object>(v));
    return v;
  }

  // Whether the part list spells its text: the content model's one test.
  bool spelled(PyObject* text_value, PyObject* parts, PyObject* tag_map) {
    PyObject* r = part_positions(text_value, parts, tag_map);
    if (r == nullptr) throw py::error_already_set();
    const bool yes = r != Py_None;
    Py_DECREF(r);
    return yes;
  }

  void read_codes(PyObject* tag_map, mk::TagSyntax native_syntax) {
    codes_.clear();
    if (tag_map == Py_None) return;
    if (!PyDict_CheckExact(tag_map)) throw Declined{};
    Py_ssize_t pos = 0;
    PyObject *key, *tie;
    while (PyDict_Next(tag_map, &pos, &key, &tie)) {
      if (!PyUnicode_CheckExact(key) || !is_exactly(tie, classes_.TieData)) throw Declined{};
      const std::string_view id_key = text(key);
      codes_.emplace(id_key, code(tie, native_syntax));
    }
  }

  mk::Code code(PyObject* tie, mk::TagSyntax native_syntax) {
    mk::Code c;
    const auto derived = m_.derived.find(steal(PyObject_GetAttr(tie, m_.type)));
    if (derived == m_.derived.end()) throw Declined{};
    c.kind = derived->second.kind;
    c.semantic = derived->second.semantic;
    c.id = text(steal(PyObject_GetAttr(tie, m_.id)));
    c.pair_id = text_or_none(steal(PyObject_GetAttr(tie, m_.pair_id)));
    for (PyObject* number : {m_.position, m_.order}) {
      if (!PyLong_CheckExact(steal(PyObject_GetAttr(tie, number)))) throw Declined{};
    }
    PyObject* attributes = steal(PyObject_GetAttr(tie, m_.attributes));
    if (!PyDict_CheckExact(attributes)) throw Declined{};
    // The alignment id the model reads (xid, else i) is not written, but must be text or None.
    PyObject* alignment = PyDict_GetItem(attributes, m_.xid);
    if (alignment == nullptr || alignment == Py_None ||
        (PyUnicode_CheckExact(alignment) && PyUnicode_GET_LENGTH(alignment) == 0))
      alignment = PyDict_GetItem(attributes, m_.i);
    if (alignment != nullptr) text_or_none(alignment);
    PyObject* equivalent = PyDict_GetItem(attributes, m_.equiv_text);
    if (equivalent != nullptr) c.native.equivalent_text = text_or_none(equivalent);
    Py_ssize_t pos = 0;
    PyObject *name, *value;
    while (PyDict_Next(attributes, &pos, &name, &value)) {
      if (!PyUnicode_CheckExact(name)) throw Declined{};
      const std::string_view n = text(name);
      if (n.substr(0, m_.prefix.size()) == m_.prefix) continue;
      c.native.attributes.push_back({n, text(value)});
    }
    c.native.syntax = native_syntax;
    PyObject* original = steal(PyObject_GetAttr(tie, m_.original_name));
    const bool named = original != Py_None && (!PyUnicode_CheckExact(original) ||
                                                PyUnicode_GET_LENGTH(original) > 0);
    c.native.name = text(named ? original : derived->second.name);
    c.native.payload = text_or_none(steal(PyObject_GetAttr(tie, m_.original_text)));
    return c;
  }

  const RenderModel& m_;
  const pb::ModelClasses& classes_;
  std::vector<py::object> kept_;
  std::list<std::string> owned_;
  std::unordered_map<std::string_view, mk::Code> codes_;
};

// One text rendered, or Declined.
py::str render_text(const RenderModel& m, PyObject* text, PyObject* parts, PyObject* tag_map,
                    const mk::RenderOptions& options) {
  SegmentReader reader(m);
  const std::vector<mk::Part> in = reader.read(text, parts, tag_map, options.native_syntax);
  std::string out;
  try {
    mk::render(out, in, options);
  } catch (const mk::RenderError&) {
    throw Declined{};
  }
  return to_str(out);
}

}  // namespace

std::optional<mk::RenderOptions> render_options(const py::handle& syntax,
                                                const py::handle& native_syntax,
                                                const py::handle& policy) {
  const RenderModel& m = render_model();
  const auto s = index_of(m.syntaxes, syntax.ptr());
  const auto n = index_of(m.syntaxes, native_syntax.ptr());
  const auto p = index_of(m.policies, policy.ptr());
  if (!s || !n || !p) return std::nullopt;
  mk::RenderOptions options;
  options.syntax = static_cast<mk::TagSyntax>(*s);
  options.native_syntax = static_cast<mk::TagSyntax>(*n);
  options.policy = static_cast<mk::Policy>(*p);
  options.lower = &host_lower;
  return options;
}

bool render_unit(PyObject* data, const mk::RenderOptions& options) {
  const RenderModel& m = render_model();
  const pb::ModelClasses& classes = pb::require_model_classes();
  const Shared& s = shared();
  if (!is_exactly(data, classes.Data)) return false;
  // Every text's markup is made before any is stored: a unit the model must render is left whole.
  struct Write {
    py::object record;
    PyObject* field;
    py::str value;
  };
  std::vector<Write> writes;
  try {
    const py::object tags = py::reinterpret_steal<py::object>(get(data, s.tags));
    const py::object targets = py::reinterpret_steal<py::object>(get(data, s.targets));
    if (!PyDict_CheckExact(targets.ptr())) return false;
    bool target_tags = false;
    Py_ssize_t pos = 0;
    PyObject *locale, *target;
    while (PyDict_Next(targets.ptr(), &pos, &locale, &target)) {
      if (!is_exactly(target, classes.TargetData)) return false;
      if (py::reinterpret_steal<py::object>(get(target, s.tags)).ptr() != Py_None) target_tags = true;
    }
    if (tags.is_none() && !target_tags) return true;
    const py::object unit = py::reinterpret_borrow<py::object>(data);
    if (!tags.is_none()) {
      if (!is_exactly(tags.ptr(), classes.Tags)) return false;
      const py::object source = py::reinterpret_steal<py::object>(get(data, s.source));
      writes.push_back({unit, s.source,
                        render_text(m, source.ptr(), attr(tags, s.source_parts).ptr(),
                                    attr(tags, s.source_tag_map).ptr(), options)});
      const py::object target_text = py::reinterpret_steal<py::object>(get(data, s.target));
      if (!target_text.is_none()) {
        writes.push_back({unit, s.target,
                          render_text(m, target_text.ptr(), attr(tags, s.target_parts).ptr(),
                                      attr(tags, s.target_tag_map).ptr(), options)});
      }
    }
    pos = 0;
    while (PyDict_Next(targets.ptr(), &pos, &locale, &target)) {
      const py::object text = py::reinterpret_steal<py::object>(get(target, s.text));
      const py::object ttags = py::reinterpret_steal<py::object>(get(target, s.tags));
      if (text.is_none() || ttags.is_none()) continue;
      if (!is_exactly(ttags.ptr(), classes.TargetTags)) return false;
      writes.push_back({py::reinterpret_borrow<py::object>(target), s.text,
                        render_text(m, text.ptr(), attr(ttags, s.parts).ptr(),
                                    attr(ttags, s.tag_map).ptr(), options)});
    }
  } catch (const Declined&) {
    return false;
  } catch (py::error_already_set&) {
    // The model's functions read the same values and raise what they raise.
    return false;
  }
  for (const Write& w : writes) {
    if (PyObject_SetAttr(w.record.ptr(), w.field, w.value.ptr()) != 0) throw py::error_already_set();
  }
  return true;
}

namespace {

void bind_projection_render(py::module_& mod) {
  mod.def(
      "render_projected_unit",
      [](py::handle data, py::handle syntax, py::handle native_syntax, py::handle policy) {
        const auto options = render_options(syntax, native_syntax, policy);
        return options && render_unit(data.ptr(), *options);
      },
      "Writes each text of a unit (varnu.data.structure.Data) that has tags as markup of `syntax` "
      "(NATIVE: `native_syntax`) under the unsupported-tag `policy`, in place, as the reader "
      "projection renders it. False, with the unit untouched, where the content model's own "
      "functions must render it (they raise what there is to raise).");
  mod.def(
      "render_markup_texts",
      [](const py::list& rows, py::handle syntax, py::handle native_syntax, py::handle policy) {
        const auto options = render_options(syntax, native_syntax, policy);
        const RenderModel& m = render_model();
        const Py_ssize_t n = PyList_GET_SIZE(rows.ptr());
        py::list out(n);
        for (Py_ssize_t i = 0; i < n; ++i) {
          PyObject* row = PyList_GET_ITEM(rows.ptr(), i);
          py::object rendered = py::none();
          // Parts that are not a list are the model's to copy (or refuse).
          if (options && PyTuple_CheckExact(row) && PyTuple_GET_SIZE(row) == 3 &&
              PyList_CheckExact(PyTuple_GET_ITEM(row, 1))) {
            try {
              rendered = render_text(m, PyTuple_GET_ITEM(row, 0), PyTuple_GET_ITEM(row, 1),
                                     PyTuple_GET_ITEM(row, 2), *options);
            } catch (const Declined&) {
            } catch (py::error_already_set&) {
              // The model's functions read the same values and raise what they raise.
            }
          }
          PyList_SET_ITEM(out.ptr(), i, rendered.release().ptr());
        }
        return out;
      },
      "Each (text, parts, tag map) row of `rows` rendered as markup of `syntax` (NATIVE: "
      "`native_syntax`) under the unsupported-tag `policy`, as the content model's "
      "segment_from_legacy and render_segment render it; None for a row those functions must "
      "render themselves (they raise what there is to raise), and for parts that are not a list.");
}

VARNU_INTERCHANGE_BINDING(bind_projection_render);

}  // namespace
}  // namespace varnu::pyplaceholders

// Resource-file walkers and the key index: leaves and units handed to Python in batches.
//
// Every pass over a file runs with the GIL released; Python objects are made afterwards, for a
// batch at a time. A batch stops early at a byte budget so that many large strings cannot pile
// up, and an error met after some leaves were collected is raised on the next call, after
// those leaves were handed out.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/formats/json_i18n/json_i18n.hpp"
#include "registry.hpp"

namespace py = pybind11;
namespace ji = varnu::json_i18n;
namespace vj = varnu::json;

namespace {

// Bytes of text a batch collects before it is handed over, whatever its count.
constexpr std::size_t kBatchByteBudget = std::size_t{8} << 20;

// Counterpart of `utf8_of`: both use "surrogatepass", so a lone U+D800 goes out as the bytes ED A0
// 80 and comes back as the same code point. A strict decode would raise on such text.
py::str text_object(std::string_view s) {
  // Lone surrogates from JSON escapes travel in their three-byte form.
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

std::string utf8_of(const py::handle& s) {
  Py_ssize_t size = 0;
  PyObject* bytes = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass");
  if (!bytes) throw py::error_already_set();
  // `owner` holds the one reference to the bytes object; `data` points into it, so it must live
  // until the string below has copied the bytes.
  py::object owner = py::reinterpret_steal<py::object>(bytes);
  char* data = nullptr;
  PyBytes_AsStringAndSize(bytes, &data, &size);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string checked_text(const py::handle& value) {
  if (!PyUnicode_Check(value.ptr())) {
    // The Python helper only builds the exception object; it is then raised here under its own
    // type, so callers see the same error as from the Python side.
    py::object error = py::module_::import("varnu._typecheck").attr("type_error")("str", value);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
  }
  return utf8_of(value);
}

// One `char32_t` per code point, not per byte. The macros used here do not check their argument,
// so the caller must have made sure that `s` is a str, as `normalize` does with `checked_text`.
std::u32string code_points(const py::handle& s) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
  std::u32string out(static_cast<std::size_t>(n), U'\0');
  for (Py_ssize_t i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = PyUnicode_READ_CHAR(s.ptr(), i);
  return out;
}

[[noreturn]] void raise_as(PyObject* type, const py::object& error) {
  PyErr_SetObject(type, error.ptr());
  throw py::error_already_set();
}

// The Python form of an engine failure; `chunk` is the reader's text for syntax errors.
[[noreturn]] void raise_failure(std::exception_ptr failure, const std::u32string& chunk,
                                const std::string& path) {
  try {
    // Rethrowing lets the catch clauses pick the form by type. A failure that matches none of them
    // leaves this function unchanged. The GIL must be held, since each branch makes Python
    // objects.
    std::rethrow_exception(failure);
  } catch (const vj::StreamError& e) {
    py::list parts;
    for (const auto& piece : e.message()) {
      if (piece.is_quoted) {
        std::string utf8;
        for (char32_t c : piece.quoted) {
          // Quoted pieces are single characters or literals of the input.
          PyObject* o = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, &c, 1);
          if (!o) throw py::error_already_set();
          utf8 += py::reinterpret_steal<py::str>(o).cast<std::string>();
        }
        // `repr` gives quoted input the host's own quoting and escapes: a newline shows as '\n'
        // within the message instead of breaking the line.
        parts.append(py::repr(py::str(utf8)));
      } else {
        parts.append(py::str(piece.text));
      }
    }
    parts.append(py::str(" at character offset " + std::to_string(e.offset())));
    py::str message = py::str("").attr("join")(parts);
    PyObject* doc = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chunk.data(),
                                              static_cast<Py_ssize_t>(chunk.size()));
    if (!doc) throw py::error_already_set();
    py::object decode_error = py::module_::import("json").attr("JSONDecodeError");
    const std::size_t position = std::min(e.position(), chunk.size());
    raise_as(decode_error.ptr(),
             decode_error(message, py::reinterpret_steal<py::str>(doc), position));
  } catch (const ji::NotObjectRoot& e) {
    throw py::type_error(e.what());
  } catch (const ji::RefusedLabel& e) {
    throw py::type_error(e.message);
  } catch (const ji::UndecodableString& e) {
    // The host decoder judges the string and raises its own error.
    py::module_::import("json").attr("loads")(text_object(e.raw));
    // Reached only if `json.loads` returned normally. Without this throw the failure would be lost
    // and a noreturn function would return.
    throw std::logic_error("a JSON string was refused that the host decoder accepts");
  } catch (const ji::InvalidUtf8& e) {
    // The bytes and the start and end go into the exception itself, so Python callers can read
    // them from its `object`, `start` and `end` attributes.
    PyObject* error = PyUnicodeDecodeError_Create(
        "utf-8", e.bytes.data(), static_cast<Py_ssize_t>(e.bytes.size()),
        static_cast<Py_ssize_t>(e.start), static_cast<Py_ssize_t>(e.end), e.reason);
    if (!error) throw py::error_already_set();
    raise_as(PyExc_UnicodeDecodeError, py::reinterpret_steal<py::object>(error));
  } catch (const varnu::probes::OsError& e) {
    // The call below reads the global `errno`, which may have changed since the failure, so the
    // stored value is put back first. It also selects the subclass: ENOENT arrives as
    // FileNotFoundError.
    errno = e.errno_value;
    py::str filename(path);
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    throw py::error_already_set();
  } catch (const ji::SqliteFailure& e) {
    py::object error_type = py::module_::import("sqlite3").attr("OperationalError");
    raise_as(error_type.ptr(), error_type(py::str(e.message)));
  }
}

// Refuses a second caller while a call runs (the GIL is let go inside).
class Busy {
 public:
  // When this throws, the object was never constructed and its destructor does not run, so the
  // first caller's flag stays set. A plain bool is enough because guards are made before the GIL
  // is released and destroyed after it is taken back.
  explicit Busy(bool& flag, const char* what) : flag_(flag) {
    if (flag_) throw std::runtime_error(std::string(what) + " is already in use");
    flag_ = true;
  }
  ~Busy() { flag_ = false; }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

 private:
  bool& flag_;
};

// Python str objects of a path, reusing those of the previous path's common prefix.
class PathObjects {
 public:
  py::tuple make(const std::vector<std::string>& path) {
    // After ["a", "b", "c"], the path ["a", "b", "d"] gives `same` = 2: two str objects are kept
    // and one is made. Leaves of one object follow each other, so most of a deep path is usually
    // shared.
    std::size_t same = 0;
    while (same < path.size() && same < names_.size() && names_[same] == path[same]) ++same;
    // Both vectors are cut to the same length, because `objects_[i]` must stay the str of
    // `names_[i]`.
    names_.resize(same);
    objects_.resize(same);
    for (std::size_t i = same; i < path.size(); ++i) {
      names_.push_back(path[i]);
      objects_.push_back(text_object(path[i]));
    }
    // The tuple is new for each leaf, so earlier results stay as they were; only the strings
    // inside are shared.
    py::tuple out(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) out[i] = objects_[i];
    return out;
  }

 private:
  std::vector<std::string> names_;
  std::vector<py::object> objects_;
};

ji::Selection selection_from(const py::handle& entries) {
  // (member name, occurrence, label or None, refusal message or None) per entry.
  ji::Selection selection;
  for (const py::handle entry : entries) {
    // Borrowed without conversion: each entry must already be a tuple of at least four items.
    const py::tuple t = py::reinterpret_borrow<py::tuple>(entry);
    ji::SelectionEntry value;
    if (!t[2].is_none()) value.label = checked_text(t[2]);
    if (!t[3].is_none()) value.refusal = checked_text(t[3]);
    // Name and occurrence together form the key, so ("en", 0) and ("en", 1) are separate entries,
    // while a later entry with the same pair replaces the earlier one.
    selection[{checked_text(t[0]), t[1].cast<std::int64_t>()}] = std::move(value);
  }
  return selection;
}

// Shared by both readers: `Leaves` fills path and text, plus the label when it has a selection;
// `Source` fills key, path and text, plus targets for `read_units`. Plain C++ strings, so it can
// be filled without the GIL.
struct Leaf {
  std::vector<std::string> path;
  std::string text;
  std::string label;
  std::string key;
  std::vector<std::pair<std::string, std::string>> targets;
};

// Collects up to `count` leaves from `advance` (which fills one Leaf and returns false at the
// end) with the GIL released; a failure after the first leaf waits in `pending`.
template <class Advance>
std::vector<Leaf> collect(std::size_t count, std::exception_ptr& pending, bool& ended,
                          Advance&& advance) {
  std::vector<Leaf> leaves;
  // Covers calls after the end, after a failure and after `close`: the source is not touched
  // again, and the empty result is what lets the caller raise a waiting error.
  if (ended) return leaves;
  // From here `advance` must not touch Python objects. The GIL is taken back when `release` is
  // destroyed, also during unwinding, so a caller's catch block may use Python again.
  py::gil_scoped_release release;
  std::size_t bytes = 0;
  try {
    // The budget is tested before each leaf, so a batch can exceed it by its last leaf and a huge
    // leaf still gets through. With texts of 5 MiB the batch stops after two, at 10 MiB.
    while (leaves.size() < count && bytes < kBatchByteBudget) {
      Leaf leaf;
      if (!advance(leaf)) {
        ended = true;
        break;
      }
      // Only text and key count towards the budget; path, label and targets do not.
      bytes += leaf.text.size() + leaf.key.size();
      leaves.push_back(std::move(leaf));
    }
  } catch (...) {
    // A failed walk is never resumed, whatever state the walker is in.
    ended = true;
    pending = std::current_exception();
    // If the fourth leaf fails, this call returns three, the next call raises, and calls after
    // that return nothing. If the first leaf fails there is nothing to hand out, so the error is
    // raised at once, and `pending` is cleared so that it is not raised twice.
    if (leaves.empty()) {
      std::exception_ptr failure = pending;
      pending = nullptr;
      std::rethrow_exception(failure);
    }
  }
  return leaves;
}

std::size_t batch_count(py::ssize_t n) {
  // Zero would give an empty batch, which a reader takes for the end, and a negative number would
  // become a huge count in the cast.
  if (n < 1) throw py::value_error("batch_size must be at least 1");
  return static_cast<std::size_t>(n);
}

// ---- leaves of one file ----

class Leaves {
 public:
  // A selection that is given but empty is not the same as None: it goes to the walker and turns
  // on the labelled form of the results.
  Leaves(const py::object& path, const py::object& selection)
      : path_(checked_text(path)),
        walker_(selection.is_none() ? ji::LeafWalker(path_)
                                    : ji::LeafWalker(path_, selection_from(selection))),
        labelled_(!selection.is_none()) {}

  py::list read_batch(py::ssize_t n) {
    const std::size_t count = batch_count(n);
    Busy busy(busy_, "JSON leaf walker");
    std::vector<Leaf> leaves;
    try {
      leaves = collect(count, pending_, ended_, [&](Leaf& leaf) {
        if (!walker_.next()) return false;
        leaf.path = walker_.path();
        leaf.text = walker_.text();
        if (labelled_) leaf.label = walker_.label();
        return true;
      });
    } catch (...) {
      // `collect` has unwound by now, so the GIL is held again and the Python exception can be
      // built.
      fail(std::current_exception());
    }
    py::list out;
    for (const auto& leaf : leaves) {
      py::tuple path = paths_.make(leaf.path);
      if (labelled_) {
        // Labelled walks give (label, path, text), the others (path, text); the shape is fixed for
        // the life of the object.
        out.append(py::make_tuple(text_object(leaf.label), path, text_object(leaf.text)));
      } else {
        out.append(py::make_tuple(path, text_object(leaf.text)));
      }
    }
    // True only on the call after a batch that was cut short by an error. Clearing the field first
    // makes the call after that return an empty list.
    if (leaves.empty() && pending_) {
      std::exception_ptr failure = pending_;
      pending_ = nullptr;
      fail(failure);
    }
    return out;
  }

  // Refused while another thread is inside `read_batch`. An error still waiting is dropped, and
  // later reads return empty lists instead of raising.
  void close() {
    Busy busy(busy_, "JSON leaf walker");
    walker_.close();
    ended_ = true;
    pending_ = nullptr;
  }

  // Also true once the file has been read to its end or a leaf has failed, even if that error
  // still waits to be raised by the next `read_batch`.
  bool closed() const { return ended_ || walker_.closed(); }

 private:
  [[noreturn]] void fail(std::exception_ptr failure) {
    raise_failure(failure, walker_.chunk(), path_);
  }

  // Must be declared before `walker_`: members are initialised in this order, and the walker is
  // built from `path_`.
  std::string path_;
  ji::LeafWalker walker_;
  bool labelled_;
  bool busy_ = false;
  bool ended_ = false;
  std::exception_ptr pending_;
  PathObjects paths_;
};

// ---- the key index ----

struct IndexState {
  std::unique_ptr<ji::KeyIndex> index;
  // One flag for the index and every `Source` made from it, so a batch read and a lookup on
  // another thread exclude each other.
  bool busy = false;
};

class Source;

class Index {
 public:
  explicit Index(const py::object& database_path)
      : state_(std::make_shared<IndexState>()) {
    const std::string path = checked_text(database_path);
    try {
      py::gil_scoped_release release;
      // If opening throws, so does the constructor; thus every finished Index has a non-null
      // `index`, which the other methods dereference unchecked.
      state_->index = std::make_unique<ji::KeyIndex>(path);
    } catch (...) {
      raise_failure(std::current_exception(), {}, path);
    }
  }

  void close() {
    Busy busy(state_->busy, "JSON key index");
    try {
      // The KeyIndex is closed but not destroyed, so `closed` and any `Source` still have a valid
      // object to refer to.
      state_->index->close();
    } catch (...) {
      raise_failure(std::current_exception(), {}, {});
    }
  }

  bool closed() const { return !state_->index->is_open(); }

  py::str unique_key(const py::object& scope, const py::object& flat_key) {
    // Arguments become C++ strings before `run`, because its body executes without the GIL. The
    // result is turned into a str only after `run` returns.
    const std::string s = checked_text(scope), k = checked_text(flat_key);
    std::string key;
    run([&] { key = state_->index->unique_key(s, k); });
    return text_object(key);
  }

  std::int64_t next_suffix(const py::object& scope, const py::object& flat_key) {
    const std::string s = checked_text(scope), k = checked_text(flat_key);
    std::int64_t n = 0;
    run([&] { n = state_->index->next_suffix(s, k); });
    return n;
  }

  void add_target_file(const py::object& locale, const py::object& filepath) {
    const std::string l = checked_text(locale), p = checked_text(filepath);
    // The path is passed twice: the index reads the file, and `run_walk` names it in an OSError.
    run_walk(p, [&](ji::LeafWalker*&) { state_->index->add_target_file(l, p); });
  }

  void add_multilingual_targets(const py::object& filepath, const py::object& selection,
                                const py::object& locales) {
    const std::string p = checked_text(filepath);
    ji::Selection s = selection_from(selection);
    std::vector<std::string> ls;
    for (const py::handle l : locales) ls.push_back(checked_text(l));
    // The body is called exactly once, which is what allows the selection to be moved out of the
    // capture.
    run_walk(p, [&](ji::LeafWalker*&) {
      state_->index->add_multilingual_targets(p, std::move(s), ls);
    });
  }

  py::dict targets_for(const py::object& key) {
    const std::string k = checked_text(key);
    std::vector<std::pair<std::string, std::string>> found;
    run([&] { found = state_->index->targets_for(k); });
    py::dict out;
    // A key with no targets gives an empty dict, not an error.
    for (const auto& [locale, text] : found) out[text_object(locale)] = text_object(text);
    return out;
  }

  std::shared_ptr<IndexState> state() const { return state_; }

 private:
  template <class F>
  void run(F&& body) {
    // The guard comes before the GIL release and outlives it, so the flag is only read and written
    // with the GIL held.
    Busy busy(state_->busy, "JSON key index");
    try {
      py::gil_scoped_release release;
      body();
    } catch (...) {
      raise_failure(std::current_exception(), {}, {});
    }
  }

  // A load that walks a file: syntax errors are reported against the file's text, which the
  // walker inside the index no longer holds, so only their offsets are given.
  template <class F>
  void run_walk(const std::string& path, F&& body) {
    Busy busy(state_->busy, "JSON key index");
    ji::LeafWalker* walker = nullptr;
    try {
      py::gil_scoped_release release;
      body(walker);
    } catch (...) {
      raise_failure(std::current_exception(), {}, path);
    }
  }

  std::shared_ptr<IndexState> state_;
};

class Source {
 public:
  // Takes a share of the index state, not a reference to the `Index`, so the Python index object
  // may be dropped while this source is still being read.
  Source(const Index& index, const py::object& filepath, const py::object& selection)
      : state_(index.state()),
        path_(checked_text(filepath)),
        cursor_(*state_->index, path_,
                selection.is_none() ? std::nullopt
                                    : std::optional<ji::Selection>(selection_from(selection))) {}

  // (unit key, path, text) per leaf.
  py::list read_batch(py::ssize_t n) {
    std::vector<Leaf> leaves = gather(batch_count(n), false);
    py::list out;
    for (const auto& leaf : leaves) {
      out.append(py::make_tuple(text_object(leaf.key), paths_.make(leaf.path),
                                text_object(leaf.text)));
    }
    // Raises only when the batch is empty, so leaves already converted into `out` are not lost.
    finish(leaves);
    return out;
  }

  // (unit key, text, path as JSON text, targets: a dict locale to text, or None when the index
  // holds no targets at all) per leaf.
  py::list read_units(py::ssize_t n) {
    std::vector<Leaf> leaves = gather(batch_count(n), true);
    // Tells two cases apart: None for every unit when the index holds no targets, and an empty
    // dict for a unit without any in an index that has some.
    const bool with_targets = state_->index->has_targets();
    py::list out(leaves.size());
    for (std::size_t i = 0; i < leaves.size(); ++i) {
      const Leaf& leaf = leaves[i];
      py::object targets = py::none();
      if (with_targets) {
        py::dict found;
        for (const auto& [locale, text] : leaf.targets) found[text_object(locale)] = text_object(text);
        targets = std::move(found);
      }
      out[i] = py::make_tuple(text_object(leaf.key), text_object(leaf.text),
                              text_object(ji::path_text(leaf.path)), std::move(targets));
    }
    finish(leaves);
    return out;
  }

  // Closes this source's file reader only; the index stays open for other calls. The flag is the
  // shared one, so this is refused while the index or a sibling source is busy.
  void close() {
    Busy busy(state_->busy, "JSON key index");
    cursor_.walker().close();
    ended_ = true;
    pending_ = nullptr;
  }

 private:
  std::vector<Leaf> gather(std::size_t count, bool with_targets) {
    Busy busy(state_->busy, "JSON key index");
    try {
      return collect(count, pending_, ended_, [&](Leaf& leaf) {
        if (!cursor_.next()) return false;
        leaf.key = cursor_.key();
        leaf.path = cursor_.leaf().path();
        leaf.text = cursor_.leaf().text();
        // Targets are looked up in the same pass without the GIL, right after the leaf's key is
        // known, so `read_units` needs no second round trip per unit.
        if (with_targets && state_->index->has_targets()) {
          leaf.targets = state_->index->targets_for(leaf.key);
        }
        return true;
      });
    } catch (...) {
      raise_failure(std::current_exception(), cursor_.leaf().chunk(), path_);
    }
  }

  void finish(const std::vector<Leaf>& leaves) {
    if (leaves.empty() && pending_) {
      std::exception_ptr failure = pending_;
      pending_ = nullptr;
      raise_failure(failure, cursor_.leaf().chunk(), path_);
    }
  }

  // Declared first, so it is set before `cursor_` is built from the index and released after
  // `cursor_` is destroyed.
  std::shared_ptr<IndexState> state_;
  std::string path_;
  ji::SourceCursor cursor_;
  bool ended_ = false;
  std::exception_ptr pending_;
  PathObjects paths_;
};

// ---- functions ----

class LanguageTagsObject {
 public:
  explicit LanguageTagsObject(const py::iterable& codes) : tags_(to_codes(codes)) {}
  py::str normalize(const py::object& value) {
    // Called only for its type check, which `code_points` relies on; the returned bytes are not
    // needed.
    checked_text(value);
    return text_object(tags_.normalize(code_points(value)));
  }
  const ji::LanguageTags& tags() const { return tags_; }

 private:
  static std::vector<std::string> to_codes(const py::iterable& codes) {
    std::vector<std::string> out;
    for (const py::handle c : codes) out.push_back(checked_text(c));
    return out;
  }
  ji::LanguageTags tags_;
};

py::list inspect_roots(const py::object& filepath, const LanguageTagsObject& tags) {
  const std::string path = checked_text(filepath);
  std::vector<ji::LocaleRootInfo> roots;
  try {
    py::gil_scoped_release release;
    // Runs without the GIL on C++ data only; `tags` stays alive because the caller's argument
    // holds it during the call.
    roots = ji::inspect_locale_roots(path, tags.tags());
  } catch (...) {
    raise_failure(std::current_exception(), {}, path);
  }
  py::list out;
  for (const auto& root : roots) {
    // The occurrence goes along with the member name, since a name alone cannot tell repeated
    // members of the root apart.
    out.append(py::make_tuple(text_object(root.locale), text_object(root.member_name),
                              root.occurrence));
  }
  return out;
}

py::str path_text(const py::tuple& path) {
  std::vector<std::string> names;
  for (const py::handle name : path) names.push_back(checked_text(name));
  return text_object(ji::path_text(names));
}

void bind_json_i18n(py::module_& m) {
  using varnu::pybind::method;
  py::class_<LanguageTagsObject>(m, "LanguageTags",
                                 "Canonical locale tags over a set of language codes.")
      .def(py::init<const py::iterable&>(), py::arg("codes"))
      .def("normalize", method(&LanguageTagsObject::normalize), py::arg("value"));
  py::class_<Leaves>(m, "JsonI18nLeaves", "The string leaves of one resource file, in batches.")
      .def(py::init<const py::object&, const py::object&>(), py::arg("path"),
           py::arg("selection") = py::none())
      .def("read_batch", method(&Leaves::read_batch), py::arg("batch_size"))
      .def("close", method(&Leaves::close))
      .def_property_readonly("closed", method(&Leaves::closed));
  py::class_<Index>(m, "JsonI18nIndex", "Unique leaf keys and target texts in an SQLite file.")
      .def(py::init<const py::object&>(), py::arg("database_path"))
      .def("close", method(&Index::close))
      .def_property_readonly("closed", method(&Index::closed))
      .def("unique_key", method(&Index::unique_key), py::arg("scope"), py::arg("flat_key"))
      .def("next_suffix", method(&Index::next_suffix), py::arg("scope"), py::arg("flat_key"))
      .def("add_target_file", method(&Index::add_target_file), py::arg("locale"),
           py::arg("filepath"))
      .def("add_multilingual_targets", method(&Index::add_multilingual_targets),
           py::arg("filepath"), py::arg("selection"), py::arg("locales"))
      .def("targets_for", method(&Index::targets_for), py::arg("key"))
      .def("source",
           [](py::handle self, const py::object& filepath, const py::object& selection) {
             return std::make_unique<Source>(varnu::pybind::initialised<Index>(self), filepath,
                                             selection);
           },
           py::arg("filepath"), py::arg("selection") = py::none());
  // Bound without an `init`, so Python code gets one only through `JsonI18nIndex.source`, which
  // ensures there is an index behind it.
  py::class_<Source>(m, "JsonI18nSource", "The source leaves of a file with their unit keys.")
      .def("read_batch", method(&Source::read_batch), py::arg("batch_size"))
      .def("read_units", method(&Source::read_units), py::arg("batch_size"))
      .def("close", method(&Source::close));
  m.def("json_i18n_inspect_roots", &inspect_roots, py::arg("filepath"), py::arg("tags"));
  m.def("json_i18n_path_text", &path_text, py::arg("path"));
  m.attr("JSON_I18N_MAX_DEPTH") = ji::kMaxJsonDepth;
}

}  // namespace

VARNU_NATIVE_BINDING(bind_json_i18n);

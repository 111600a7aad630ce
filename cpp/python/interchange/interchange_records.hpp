#pragma once
// Records and document headers of the record readers as Python values, shared by the reader
// objects and the whole-document loads.

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/bindings.hpp"
#include "core/interchange/record_reader.hpp"
#include "core/xml/fragment.hpp"

namespace varnu::pyinterchange {

namespace py = pybind11;

inline py::object optional_text(const std::optional<std::string>& value) {
  if (!value) return py::none();
  return pybind::to_str(*value);
}

inline py::list text_list(const std::vector<std::string>& values) {
  py::list out;
  for (const auto& value : values) out.append(pybind::to_str(value));
  return out;
}

inline py::dict text_map(const interchange::TextPairs& entries) {
  py::dict out;
  for (const auto& [key, value] : entries) out[pybind::to_str(key)] = pybind::to_str(value);
  return out;
}

// A header field as the readers give it.
inline py::object header_value(const std::string& value) { return pybind::to_str(value); }
inline py::object header_value(const std::optional<std::string>& value) { return optional_text(value); }
inline py::object header_value(const std::vector<std::string>& values) { return text_list(values); }
inline py::object header_value(const interchange::TextPairs& entries) { return text_map(entries); }

template <class Member>
using HeaderValue = std::remove_cvref_t<decltype(std::declval<interchange::DocumentHeader&>().*std::declval<Member>())>;

// The header as a reader's properties give it: the file's version and every field a source
// reports.
inline py::dict header_dict(const interchange::DocumentHeader& header) {
  py::dict out;
  out["version"] = pybind::to_str(header.version);
  interchange::for_each_header_field([&](std::string_view name, auto member) {
    out[py::str(name.data(), name.size())] = header_value(header.*member);
  });
  return out;
}

// Binds a property of the reader class `cls` (of Self) for each header field a source reports;
// `header(self)` gives the reader's DocumentHeader.
template <class Self, class Class, class Header>
void def_header_properties(Class& cls, Header header) {
  interchange::for_each_header_field([&](std::string_view name, auto member) {
    cls.def_property_readonly(std::string(name).c_str(), [header, member](Self& self) {
      return header_value(header(self).*member);
    });
  });
}

// A header field of the extractor that keeps a reader's header: its value (a map copied), or the
// empty value of a field the format does not carry.
template <class Value>
py::object kept_header_value(py::handle host, const char* name) {
  if (!py::hasattr(host, name)) return header_value(Value{});
  py::object value = host.attr(name);
  if constexpr (std::is_same_v<Value, interchange::TextPairs>) return py::dict(value);
  return value;
}

// Binds a reader property for each header field a source reports, read off the extractor that
// `host(self)` gives.
template <class Self, class Class, class Host>
void def_kept_header_properties(Class& cls, Host host) {
  interchange::for_each_header_field([&](std::string_view name, auto member) {
    cls.def_property_readonly(std::string(name).c_str(), [host, key = std::string(name)](Self& self) {
      return kept_header_value<HeaderValue<decltype(member)>>(host(self), key.c_str());
    });
  });
}

// The header fields a whole document takes from an extractor: those of the header it keeps,
// the extensions as a map of the document's own; the others keep the document's defaults.
inline py::dict document_header_of(py::handle host) {
  py::dict fields;
  interchange::for_each_header_field([&](std::string_view name, auto member) {
    const std::string key(name);
    if (py::hasattr(host, key.c_str()))
      fields[py::str(key)] = kept_header_value<HeaderValue<decltype(member)>>(host, key.c_str());
  });
  return fields;
}

// (complex, unit id, source, target, [(locale, text)], status, extensions, markup); with
// `written`, a record whose markup was left out for its kept element gets the element's text.
inline py::tuple record_tuple(const interchange::Record& record, bool written = false) {
  py::list targets;
  for (const auto& [locale, text] : record.targets) {
    targets.append(py::make_tuple(pybind::to_str(locale), pybind::to_str(text)));
  }
  py::object markup = py::none();
  if (record.markup) markup = py::bytes(*record.markup);
  else if (written && record.element) markup = py::bytes(xml::serialised_root(record.element.get()));
  return py::make_tuple(py::bool_(record.complex), pybind::to_str(record.unit_id),
                        pybind::to_str(record.source), optional_text(record.target),
                        std::move(targets), pybind::to_str(record.status),
                        text_map(record.extensions), std::move(markup));
}

// Runs `read` (which lets the GIL go itself). A file that cannot be read needs no handling
// here: its engine error names the file, and the module's translator makes it the host's
// OSError. `read` must hold the GIL again when it returns or throws.
template <class Read>
auto reading_file(py::handle /*file*/, Read&& read) -> decltype(read()) {
  return read();
}

// Opens the record reader of `options` without the GIL.
inline interchange::RecordReader open_reader(py::handle file, const interchange::ReaderOptions& options) {
  return reading_file(file, [&] {
    py::gil_scoped_release release;
    return interchange::RecordReader::open(options);
  });
}

}  // namespace varnu::pyinterchange

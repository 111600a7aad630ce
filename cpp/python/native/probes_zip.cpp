// ZIP packages for Python callers: listing, bounded member reads, safe member names.

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "core/zip/archive.hpp"
#include "registry.hpp"

namespace py = pybind11;
namespace vz = varnu::zip;
namespace vb = varnu::pybind;

namespace {

PyObject* bad_archive_type = nullptr;  // set once at import; never released

constexpr const char* kBusy = "ZIP archive is in use by another thread";

class ZipArchive {
 public:
  ZipArchive(py::object path, py::object data) {
    if (path.is_none() == data.is_none()) {
      throw py::type_error("ZipArchive takes exactly one of path and data");
    }
    if (!data.is_none()) {
      if (!PyBytes_Check(data.ptr())) vb::raise_type_error("bytes", data);
      data_ = data;
      const char* buffer = PyBytes_AS_STRING(data.ptr());
      const std::size_t size = static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr()));
      guarded([&] {
        py::gil_scoped_release release;
        archive_.emplace(vz::Archive::open_memory(buffer, size));
      });
    } else {
      const vb::FsPath p = vb::fs_path(path);
      guarded([&] {
        py::gil_scoped_release release;
        archive_.emplace(vz::Archive::open_file(p.native));
      });
    }
  }

  std::uint64_t entry_count() {
    std::uint64_t n = 0;
    guarded([&] { n = open().entry_count(); });
    return n;
  }

  py::list names() {
    std::vector<vz::Entry> entries;
    guarded([&] {
      py::gil_scoped_release release;
      entries = open().entries(UINT64_MAX);
    });
    py::list out;
    for (const auto& e : entries) out.append(decode(e.name));
    return out;
  }

  py::bytes read(const py::str& name, std::uint64_t limit) {
    const std::string wanted = encode(name);
    vz::ReadResult result;
    bool missing = false;
    guarded([&] {
      py::gil_scoped_release release;
      const auto entry = open().find(wanted);
      if (!entry) {
        missing = true;
        return;
      }
      result = open().read(entry->index, limit);
    });
    if (missing) ZipArchive::missing(name);
    return py::bytes(result.data);
  }

  // (index, name, encrypted, external attributes, size, compressed size) per entry, in directory
  // order, read from the central directory alone.
  py::list entries() {
    std::vector<vz::Entry> entries;
    guarded([&] {
      py::gil_scoped_release release;
      entries = open().entries(UINT64_MAX);
    });
    py::list out;
    for (const auto& e : entries) {
      out.append(py::make_tuple(e.index, decode(e.name), e.encrypted, e.external_attributes,
                                e.size, e.compressed_size));
    }
    return out;
  }

  std::shared_ptr<vz::MemberStream> open_member(std::uint64_t index) {
    std::shared_ptr<vz::MemberStream> member;
    guarded([&] {
      py::gil_scoped_release release;
      member = std::make_shared<vz::MemberStream>(open().open_member(index));
    });
    members_.insert(member);
    return member;
  }

  // Block reads of an open member share the archive's handle, so they take its busy guard.
  std::string read_member(vz::MemberStream& member, std::size_t size) {
    std::string block(size, '\0');
    std::size_t got = 0;
    guarded([&] {
      py::gil_scoped_release release;
      got = member.read(block.data(), size);
    });
    block.resize(got);
    return block;
  }

  void close_member(const std::shared_ptr<vz::MemberStream>& member) {
    vb::Busy busy(busy_, kBusy);
    member->close();
    members_.erase(member);
  }

  std::uint64_t declared_size(const py::str& name) {
    const std::string wanted = encode(name);
    std::optional<vz::Entry> entry;
    guarded([&] { entry = open().find(wanted); });
    if (!entry) missing(name);
    return entry->size;
  }

  void close() {
    // The archive is used with the GIL let go: closing it under another caller would free it
    // while that caller reads.
    vb::Busy busy(busy_, kBusy);
    // A member's handle lives inside the archive's: members go first.
    for (const auto& member : members_) member->close();
    members_.clear();
    if (archive_) archive_->close();
    archive_.reset();
    data_ = py::none();
  }

 private:
  vz::Archive& open() {
    if (!archive_) throw vz::error(vz::Problem::Closed, {}, {}, varnu::ErrorCode::State);
    return *archive_;
  }

  [[noreturn]] static void missing(const py::str& name) {
    throw py::key_error("There is no item named " + py::repr(name).cast<std::string>() +
                        " in the archive");
  }

  // Member names as stored: bytes that are not UTF-8 travel as lone surrogates and back.
  static py::str decode(const std::string& s) { return vb::to_str(s, vb::Surrogates::Escape); }
  static std::string encode(const py::str& s) { return vb::to_utf8(s, vb::Surrogates::Escape); }

  template <class F>
  void guarded(F&& body) {
    vb::Busy busy(busy_, kBusy);
    body();
  }

  std::optional<vz::Archive> archive_;
  std::set<std::shared_ptr<vz::MemberStream>> members_;
  py::object data_ = py::none();  // keeps an in-memory archive's bytes alive
  vb::BusyFlag busy_;
};

// One member of an open archive read block by block, as a binary stream with read(size).
class ZipMember {
 public:
  ZipMember(py::object owner, ZipArchive& archive, std::shared_ptr<vz::MemberStream> member)
      : owner_(std::move(owner)), archive_(&archive), member_(std::move(member)) {}

  // Up to `size` bytes (all that is left when negative), fewer only at the member's end.
  py::bytes read(std::int64_t size) {
    if (!member_ || !member_->is_open()) throw std::runtime_error("ZIP member is closed");
    const std::uint64_t wanted = size < 0 ? UINT64_MAX : static_cast<std::uint64_t>(size);
    std::string all;
    while (all.size() < wanted) {
      const auto ask = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, wanted - all.size()));
      std::string block = archive_->read_member(*member_, ask);
      if (block.empty()) break;
      all += block;
    }
    return py::bytes(all);
  }

  // Whether the member yielded more than its declared size (the error its read then raised).
  bool overran() const { return member_ && member_->overran(); }

  void close() {
    if (!member_) return;
    archive_->close_member(member_);
    member_.reset();
    owner_ = py::none();
  }

  bool closed() const { return !member_ || !member_->is_open(); }

 private:
  static constexpr std::size_t kBlock = 1 << 16;
  py::object owner_;  // keeps the archive alive while the member is open
  ZipArchive* archive_;
  std::shared_ptr<vz::MemberStream> member_;
};

void bind_zip(py::module_& m) {
  static py::exception<vz::ZipError> bad_archive(m, "BadZipArchive", PyExc_Exception);
  bad_archive_type = bad_archive.ptr();
  // Every ZIP error but the system's (the table's OSError, naming the archive's file) is a
  // BadZipArchive, in this binding and in the packages read through the ZIP layer alike.
  vb::add_host_form<vz::ZipError>(+[](const vz::ZipError& e) -> py::object {
    if (e.code() == varnu::ErrorCode::Os) return {};
    return vb::host_exception(bad_archive_type, e);
  });
  vb::NativeClass<ZipArchive>(m, "ZipArchive", "A ZIP package opened for reading.")
      .def(py::init<py::object, py::object>(), py::kw_only(), py::arg("path") = py::none(),
           py::arg("data") = py::none())
      .def("entry_count", &ZipArchive::entry_count)
      .def("names", &ZipArchive::names, "Entry names as stored, in directory order.")
      .def("read", &ZipArchive::read, py::arg("name"), py::arg("limit"),
           "At most `limit` bytes of the named member, inflating no more than that.")
      .def("entries", &ZipArchive::entries,
           "(index, name, encrypted, external_attr, size, compressed_size) per entry, in "
           "directory order.")
      .def("open_member",
           [](py::object self, std::uint64_t index) {
             ZipArchive& archive = self.cast<ZipArchive&>();
             return ZipMember(self, archive, archive.open_member(index));
           },
           py::arg("index"), "The member at `index` as a binary stream, inflated as it is read.")
      .def("declared_size", &ZipArchive::declared_size, py::arg("name"),
           "The uncompressed size the directory records for the named member.")
      .def("close", &ZipArchive::close)
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](ZipArchive& self, py::args) {
        self.close();
        return false;
      });
  vb::NativeClass<ZipMember>(m, "ZipMember", "One ZIP member read as a binary stream.")
      .def("read", &ZipMember::read, py::arg("size") = -1)
      .def_property_readonly("overran", &ZipMember::overran)
      .def("close", &ZipMember::close)
      .def_property_readonly("closed", &ZipMember::closed)
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](ZipMember& self, py::args) {
        self.close();
        return false;
      });
  m.def("is_safe_zip_member_name", [](const std::string& name) {
    return vz::is_safe_member_name(name);
  }, py::arg("name"));
}

}  // namespace

VARNU_NATIVE_BINDING(bind_zip);

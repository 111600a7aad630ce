// The similarity ratio for the document facade's matching and fuzzy search. A search hands
// every candidate over at once, so the whole comparison runs without the GIL.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "common/text.hpp"
#include "core/text/similarity.hpp"
#include "registry.hpp"

namespace py = pybind11;

namespace {

// Converts Python strings to code points while the GIL is held, then compares the plain C++
// copies. One call scores a single pair; the other builds one query from `a` and reuses it for
// each candidate, so result i belongs to text i. Results become Python objects again only once the
// GIL is back.
void bind_similarity(py::module_& m) {
  m.def(
      "similarity_ratio",
      [](const py::str& a, const py::str& b) {
        std::u32string ca, cb;
        varnu::pybind::to_code_points(a, ca);
        varnu::pybind::to_code_points(b, cb);
        py::gil_scoped_release unlocked;
        return varnu::text::similarity_ratio(ca, cb);
      },
      py::arg("a"), py::arg("b"),
      "The similarity ratio of two texts over code points (popularity looks at b only).");
  m.def(
      "similarity_ratios",
      [](const py::str& a, const py::list& texts) {
        std::u32string ca;
        varnu::pybind::to_code_points(a, ca);
        std::vector<std::u32string> candidates(texts.size());
        for (std::size_t i = 0; i < candidates.size(); ++i) {
          py::handle item = texts[i];
          // Checked before conversion, so one item that is not a str fails the whole call before
          // any comparison starts.
          if (!PyUnicode_Check(item.ptr())) throw py::type_error("similarity_ratios takes a list of str");
          varnu::pybind::to_code_points(item, candidates[i]);
        }
        std::vector<double> out(candidates.size());
        {
          // The block ends the release before py::list and py::float_ below, which need the GIL.
          py::gil_scoped_release unlocked;
          varnu::text::SimilarityQuery query(ca);
          for (std::size_t i = 0; i < candidates.size(); ++i) out[i] = query.ratio(candidates[i]);
        }
        py::list result(out.size());
        for (std::size_t i = 0; i < out.size(); ++i) result[i] = py::float_(out[i]);
        return result;
      },
      py::arg("a"), py::arg("texts"),
      "The similarity ratio of `a` with each text of the list, in order.");
}

}  // namespace

VARNU_NATIVE_BINDING(bind_similarity);

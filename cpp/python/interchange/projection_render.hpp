#pragma once
// The reader projection's rendering of inline tags, natively (projection_render.cpp).

#include <pybind11/pybind11.h>

#include <optional>

#include "core/markup/render.hpp"

namespace varnu::pyplaceholders {

// The renderer's options for the content model's members, or none where one is not a member.
std::optional<varnu::markup::RenderOptions> render_options(const pybind11::handle& syntax,
                                                           const pybind11::handle& native_syntax,
                                                           const pybind11::handle& policy);

// Writes each text of the unit `data` that has tags as markup, in place, as the reader projection
// does with the content model's functions; false, with the unit untouched, where those functions
// must render it. Raises only where storing a rendered text fails.
bool render_unit(PyObject* data, const varnu::markup::RenderOptions& options);

}  // namespace varnu::pyplaceholders

#pragma once
// Everything a binding file needs from the shared helpers.

#include "common/busy.hpp"
#include "common/collector_pause.hpp"
#include "common/errors.hpp"
#include "common/model.hpp"
#include "common/native_class.hpp"
#include "common/once.hpp"
#include "common/path.hpp"
#include "common/text.hpp"

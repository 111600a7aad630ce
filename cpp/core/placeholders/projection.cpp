#include "core/placeholders/projection.hpp"

#include <algorithm>

#include "core/placeholders/scan.hpp"

namespace varnu::placeholders {

ProjectionMode projection_mode(bool has_parts, bool map_has_entries, bool spelled, bool runtime,
                               bool inline_) noexcept {
  if (!has_parts) return runtime && !map_has_entries ? ProjectionMode::Whole : ProjectionMode::None;
  return inline_ && spelled ? ProjectionMode::Runs : ProjectionMode::None;
}

namespace {

// Keeps the top-level placeholders of a detection, in place.
void keep_top(std::vector<Occurrence>& all) {
  all.erase(std::remove_if(all.begin(), all.end(), [](const Occurrence& o) { return !o.top; }),
            all.end());
}

// The value of a number written as the code ids write it (decimal, no sign, no leading zero), if
// it is at most `max`.
bool id_number(std::string_view digits, std::size_t max, std::size_t& value) noexcept {
  if (digits.empty() || digits.size() > 18 || digits[0] == '0') return false;
  std::size_t v = 0;
  for (const char ch : digits) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + static_cast<std::size_t>(ch - '0');
  }
  if (v > max) return false;
  value = v;
  return true;
}

}  // namespace

std::string free_code_prefix(const std::vector<std::string_view>& taken, std::size_t count) {
  if (taken.empty()) return "ph";
  // Each taken id rules out at most one prefix, so one of the first taken.size() + 1 is free.
  std::vector<bool> used(taken.size() + 1, false);
  for (const std::string_view id : taken) {
    if (id.size() < 3 || id.substr(0, 2) != "ph") continue;
    const std::string_view rest = id.substr(2);
    std::size_t n = 0;
    if (id_number(rest, count, n)) {  // "ph<n>"
      used[0] = true;
      continue;
    }
    const std::size_t underscore = rest.find('_');
    std::size_t k = 0;
    if (underscore != std::string_view::npos &&
        id_number(rest.substr(0, underscore), taken.size(), k) &&
        id_number(rest.substr(underscore + 1), count, n)) {  // "ph<k>_<n>"
      used[k] = true;
    }
  }
  const std::size_t k =
      static_cast<std::size_t>(std::find(used.begin(), used.end(), false) - used.begin());
  return k == 0 ? std::string("ph") : "ph" + std::to_string(k) + "_";
}

bool TextProjection::scan(const TextInput& input, const Detector& detector) {
  runs_used_ = 0;
  // Each run's list is detected into the one it had in an earlier scan, its room kept.
  const auto run = [&](std::string_view text) {
    if (runs_used_ == runs_.size()) runs_.emplace_back();
    std::vector<Occurrence>& found = runs_[runs_used_];
    detector.detect_into(text, found);
    keep_top(found);
    ++runs_used_;
  };
  if (input.mode == ProjectionMode::Whole) {
    run(input.text);
  } else if (input.mode == ProjectionMode::Runs) {
    for (const PartInput& part : input.parts) {
      if (!part.code) run(part.text);
    }
  }
  return found();
}

bool TextProjection::found() const noexcept {
  return std::any_of(runs_.begin(), runs_.begin() + static_cast<std::ptrdiff_t>(runs_used_),
                     [](const auto& r) { return !r.empty(); });
}

void TextProjection::forget() noexcept {
  runs_used_ = 0;
  parts.clear();
  codes.clear();
}

void append_code_id(std::string& out, std::string_view prefix, std::size_t index) {
  out.append(prefix);
  detail::append_number(out, static_cast<std::int64_t>(index + 1));
}

std::string TextProjection::whole_prefix() const {
  return free_code_prefix({}, runs_used_ > 0 ? runs_.front().size() : 0);
}

void TextProjection::lay_out(const TextInput& input, const std::vector<std::string_view>& taken) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < runs_used_; ++i) count += runs_[i].size();
  prefix = free_code_prefix(taken, count);
  parts.clear();
  codes.clear();
  // At most a text run before each code and one after the last, besides the parts kept.
  parts.reserve(input.parts.size() + 2 * count + 1);
  codes.reserve(count);
  std::size_t order = 0;  // code parts placed so far
  auto emit_run = [&](std::string_view text, std::size_t position,
                      const std::vector<Occurrence>& found) {
    visit_run(
        text, position, found,
        [&](std::string_view run) { parts.push_back({ProjectedPart::Kind::Text, run, 0, 0}); },
        [&](const Occurrence& o, std::string_view token, std::size_t at) {
          // Made in place, its id written straight after the prefix: no string is made to be
          // moved.
          const std::size_t index = codes.size();
          ProjectedCode& code = codes.emplace_back();
          append_code_id(code.id, prefix, index);
          code.occurrence = o;
          code.token = token;
          code.position = at;
          code.order = order;
          parts.push_back({ProjectedPart::Kind::Code, {}, index, order++});
        });
  };
  if (input.mode == ProjectionMode::Whole) {
    emit_run(input.text, 0, runs_.front());
    return;
  }
  std::size_t run = 0;
  for (std::size_t i = 0; i < input.parts.size(); ++i) {
    const PartInput& part = input.parts[i];
    if (part.code) {
      parts.push_back({ProjectedPart::Kind::Kept, {}, i, order++});
    } else if (runs_[run].empty() && !part.text.empty()) {
      parts.push_back({ProjectedPart::Kind::Kept, {}, i, 0});
      ++run;
    } else {
      emit_run(part.text, part.position, runs_[run++]);
    }
  }
}

}  // namespace varnu::placeholders

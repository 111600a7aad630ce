// Detection: one pass over a text, trying the chosen dialects' scanners at their trigger bytes.

#include <algorithm>
#include <array>
#include <string>

#include "core/placeholders/scan.hpp"

namespace varnu::placeholders {

using namespace detail;

Detector::Detector(const Options& options) : limits_(options.limits) {
  check_limits(limits_);
  const Selection sel = select_dialects(options);
  automatic_ = sel.automatic;
  const auto& table = dialect_table();
  for (const Syntax s : sel.dialects) {
    for (const char* t = table[idx(s)].triggers; *t != 0; ++t) {
      const auto b = static_cast<unsigned char>(*t);
      const int slot = trigger_slot(b);
      by_slot_[slot][slot_count_[slot]++] = s;
      trigger_[b] = true;
    }
    java_ |= s == Syntax::JavaMessageFormat;
    icu_ |= s == Syntax::IcuMessageFormat1;
  }
}

void Detector::check_size(std::string_view text) const {
  if (static_cast<std::uint64_t>(text.size()) > static_cast<std::uint64_t>(limits_.max_input_bytes)) {
    throw PlaceholderError("Placeholder input of " + std::to_string(text.size()) +
                           " bytes exceeds the limit of " + std::to_string(limits_.max_input_bytes) +
                           " bytes");
  }
}

bool Detector::may_hold(std::string_view text) const noexcept {
  for (const char ch : text) {
    if (trigger_[static_cast<unsigned char>(ch)]) return true;
  }
  return false;
}

std::vector<Occurrence> detect(std::string_view text, const Options& options) {
  return Detector(options).detect(text);
}

std::vector<Occurrence> Detector::detect(std::string_view text) const {
  const Limits& lim = limits_;
  check_size(text);
  std::vector<Occurrence> out;
  if (text.empty() || !may_hold(text)) return out;
  const auto& by_slot = by_slot_;
  const auto& slot_count = slot_count_;
  const bool java = java_, icu = icu_;
  std::vector<std::uint8_t> java_quotes, icu_quotes;
  if (java) java_quotes = quoting(text, false);
  if (icu) icu_quotes = quoting(text, true);

  std::array<std::int64_t, kSyntaxCount> counter{};
  std::array<std::size_t, kSyntaxCount> previous;  // index in `out` of the last keyed occurrence
  previous.fill(SIZE_MAX);
  out.reserve(8);
  const std::size_t max_ph = static_cast<std::size_t>(
      std::min<std::int64_t>(lim.max_placeholder_bytes, static_cast<std::int64_t>(text.size())));
  const std::size_t max_occ = static_cast<std::size_t>(lim.max_occurrences);

  auto emit = [&](Syntax syntax, const Arg& a, bool top) {
    if (out.size() >= max_occ) {
      throw PlaceholderError("More than " + std::to_string(lim.max_occurrences) +
                             " placeholders in one text");
    }
    Occurrence o;
    o.syntax = syntax;
    o.role = a.role;
    o.value_type = a.type;
    o.start = a.start;
    o.end = a.end;
    o.top = top;
    std::size_t& prev = previous[idx(syntax)];
    switch (a.kind) {
      case KeyKind::Explicit:
        o.key.assign(text.substr(a.key_start, a.key_end - a.key_start));
        o.key_start = static_cast<std::int64_t>(a.key_start);
        o.key_end = static_cast<std::int64_t>(a.key_end);
        prev = out.size();
        if ((syntax == Syntax::GoFormat || syntax == Syntax::ObjectPascal) && o.key.size() < 10) {
          // Go after an explicit [n], and Pascal after an index n:, go on with argument n+1.
          counter[idx(syntax)] = std::stoll(o.key) + (seq_from_zero(syntax) ? 1 : 0);
        }
        break;
      case KeyKind::Sequential:
        append_number(o.key, counter[idx(syntax)]++ + (seq_from_zero(syntax) ? 0 : 1));
        prev = out.size();
        break;
      case KeyKind::Previous:
        if (prev != SIZE_MAX) o.key = out[prev].key;
        break;
      case KeyKind::None:
        o.key.assign(text.substr(a.key_start, a.key_end - a.key_start));
        break;
    }
    out.push_back(std::move(o));
  };

  struct Range {
    std::size_t begin, end;
    std::int64_t depth;
  };
  std::vector<Range> work{{0, text.size(), 0}};
  Ctx ctx;
  ctx.s = text;
  ctx.automatic = automatic_;
  ctx.max_nesting = lim.max_nesting;
  Hit h;
  while (!work.empty()) {
    const Range r = work.back();
    work.pop_back();
    std::size_t p = r.begin;
    while (p < r.end) {
      const int slot = trigger_slot(static_cast<unsigned char>(text[p]));
      if (slot < 0 || slot_count[slot] == 0) {
        ++p;
        continue;
      }
      ctx.limit = std::min(r.end, p + max_ph);
      bool matched = false;
      for (std::size_t k = 0; k < slot_count[slot]; ++k) {
        const Syntax syntax = by_slot[slot][k];
        ctx.quoted = syntax == Syntax::JavaMessageFormat   ? &java_quotes
                     : syntax == Syntax::IcuMessageFormat1 ? &icu_quotes
                                                           : nullptr;
        h.escape = false;
        h.subs_first = true;
        h.main = Arg{};
        h.subs.clear();
        h.bodies.clear();
        if (!scan(ctx, p, syntax, h)) continue;
        if (h.end <= p || h.end > ctx.limit) continue;
        matched = true;
        if (!h.escape) {
          h.main.start = p;
          h.main.end = h.end;
          const bool top = r.depth == 0;
          if (h.subs_first) {
            // Argument numbers go to the subs first; the main occurrence is listed first.
            const std::size_t at = out.size();
            for (const Arg& a : h.subs) emit(syntax, a, false);
            emit(syntax, h.main, top);
            std::rotate(out.begin() + static_cast<std::ptrdiff_t>(at), out.end() - 1, out.end());
            if (previous[idx(syntax)] == out.size() - 1) previous[idx(syntax)] = at;
          } else {
            emit(syntax, h.main, top);
            for (const Arg& a : h.subs) emit(syntax, a, false);
          }
          if (r.depth < lim.max_nesting) {
            for (auto it = h.bodies.rbegin(); it != h.bodies.rend(); ++it) {
              work.push_back({it->first, it->second, r.depth + 1});
            }
          }
        }
        p = h.end;
        break;
      }
      if (!matched) ++p;
    }
  }
  const auto before = [](const Occurrence& a, const Occurrence& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.end != b.end) return a.end > b.end;
    return a.top && !b.top;
  };
  if (!std::is_sorted(out.begin(), out.end(), before)) {
    std::stable_sort(out.begin(), out.end(), before);
  }
  return out;
}

std::vector<Occurrence> top_level(const std::vector<Occurrence>& all) {
  std::vector<Occurrence> top;
  for (const Occurrence& o : all) {
    if (o.top) top.push_back(o);
  }
  return top;
}

std::size_t count_code_points(std::string_view text, std::size_t bytes) noexcept {
  std::size_t n = 0;
  const std::size_t end = std::min(bytes, text.size());
  for (std::size_t i = 0; i < end; ++i) {
    n += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
  }
  return n;
}


}  // namespace varnu::placeholders

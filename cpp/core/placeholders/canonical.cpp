// The canonical form of a text, placeholder signatures and the re-forming of a translation.

#include <string>
#include <unordered_map>

#include "core/placeholders/scan.hpp"

namespace varnu::placeholders {

using detail::quote_value;

// Joins syntax, value type and key of each occurrence in the order given, so the same placeholders
// in another order give another signature. No occurrences give an empty string.
std::string signature_of(const std::vector<Occurrence>& top) {
  std::string sig;
  for (const Occurrence& o : top) {
    if (!sig.empty()) sig += '|';
    sig += syntax_value(o.syntax);
    sig += ':';
    sig += value_type_value(o.value_type);
    sig += ':';
    sig += o.key;
  }
  return sig;
}

Canonical canonicalize(std::string_view text, const Options& options) {
  return canonicalize(text, Detector(options));
}

// Replaces each top-level placeholder by its running number between two unit separators, so "Hi
// {a}, {b}" and "Hi {x}, {y}" get the same text when all four are detected. Names and types
// survive only in the signature.
Canonical canonicalize(std::string_view text, const Detector& detector) {
  const std::vector<Occurrence> top = top_level(detector.detect(text));
  Canonical c;
  c.text.reserve(text.size());
  std::size_t at = 0, n = 0;
  for (const Occurrence& o : top) {
    // Relies on occurrences sorted by start and not overlapping; otherwise the unsigned
    // subtraction would wrap.
    c.text.append(text.substr(at, o.start - at));
    c.text += '\x1f';
    c.text += std::to_string(++n);
    c.text += '\x1f';
    at = o.end;
  }
  c.text.append(text.substr(at));
  c.signature = signature_of(top);
  return c;
}

namespace {
std::string_view written(std::string_view text, const Occurrence& o) {
  return text.substr(o.start, o.end - o.start);
}
}  // namespace

// Keeps the wording of the candidate target but writes the query source's placeholders into it.
// Target placeholders are paired with candidate-source positions, and the same position in the
// query source supplies the replacement.
Reformed reform(std::string_view candidate_source, std::string_view candidate_target,
                std::string_view query_source, const Options& options) {
  const auto cs = top_level(detect(candidate_source, options));
  const auto ct = top_level(detect(candidate_target, options));
  const auto qs = top_level(detect(query_source, options));
  Reformed r;
  bool same = cs.size() == qs.size();
  for (std::size_t i = 0; same && i < cs.size(); ++i) {
    same = written(candidate_source, cs[i]) == written(query_source, qs[i]);
  }
  // With identical placeholders at each position the target is returned as it stands, and none of
  // the pairing or order checks below apply to it.
  if (same) {
    r.text.assign(candidate_target);
    r.changed = false;
    r.signature = signature_of(ct);
    return r;
  }
  // The counts must agree because the indexes in `paired` come from cs and are later used on qs.
  if (cs.size() != qs.size()) {
    throw PlaceholderError(varnu::ErrorCode::Syntax,
                           "Cannot re-form the translation: the candidate source has " +
                               std::to_string(cs.size()) + " placeholders and the query source " +
                               std::to_string(qs.size()));
  }
  // Pair each target placeholder with a candidate-source placeholder: by its written form (the
  // k-th such target occurrence with the k-th such source occurrence, cycling), else by dialect
  // and key. Hash maps keep this linear in the number of placeholders.
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_text;
  std::unordered_map<std::string, std::size_t> by_key;
  for (std::size_t i = 0; i < cs.size(); ++i) {
    by_text[written(candidate_source, cs[i])].push_back(i);
    std::string k(syntax_value(cs[i].syntax));
    k += '\x1f';
    k += cs[i].key;
    // emplace keeps the first position where a syntax and key repeat.
    by_key.emplace(std::move(k), i);
  }
  std::unordered_map<std::string_view, std::size_t> seen;
  std::vector<std::size_t> paired;
  paired.reserve(ct.size());
  for (std::size_t t = 0; t < ct.size(); ++t) {
    const std::string_view w = written(candidate_target, ct[t]);
    const std::size_t nth = seen[w]++;
    const auto same = by_text.find(w);
    if (same != by_text.end()) {
      // If the source has "%s" at positions 0 and 1 and the target has it three times, the pairs
      // are 0, 1, 0.
      paired.push_back(same->second[nth % same->second.size()]);
      continue;
    }
    std::string k(syntax_value(ct[t].syntax));
    k += '\x1f';
    k += ct[t].key;
    const auto keyed = by_key.find(k);
    if (keyed == by_key.end()) {
      throw PlaceholderError(varnu::ErrorCode::Syntax,
                             "Cannot re-form the translation: its placeholder " + quote_value(w) +
                                 " has no counterpart in the candidate source");
    }
    paired.push_back(keyed->second);
  }
  // A replacement without a written key takes its argument by position: it must not move.
  std::vector<std::size_t> sequential_before(qs.size() + 1, 0);
  for (std::size_t i = 0; i < qs.size(); ++i) {
    const bool sequential = qs[i].key_start < 0 && qs[i].role != Role::Markup;
    // Entry i counts the positional placeholders before query position i; markup takes no argument
    // and is left out.
    sequential_before[i + 1] = sequential_before[i] + (sequential ? 1 : 0);
  }
  std::size_t next_sequential = 0;
  for (std::size_t t = 0; t < ct.size(); ++t) {
    const Occurrence& q = qs[paired[t]];
    if (q.key_start >= 0 || q.role == Role::Markup) continue;
    // The n-th positional placeholder written must be the n-th of the query. For two of them,
    // pairs 1, 0 fail at once, and 0, 0 fail at the second because a repeat would consume another
    // argument. Leaving out only the last one passes.
    if (sequential_before[paired[t]] != next_sequential) {
      throw PlaceholderError(varnu::ErrorCode::Syntax,
                             "Cannot re-form the translation: placeholder " +
                                 quote_value(written(query_source, q)) +
                                 " takes its argument by position and would be moved");
    }
    ++next_sequential;
  }
  // Copies the target's text between placeholders unchanged, again relying on ordered occurrences.
  std::size_t at = 0;
  for (std::size_t t = 0; t < ct.size(); ++t) {
    r.text.append(candidate_target.substr(at, ct[t].start - at));
    r.text.append(written(query_source, qs[paired[t]]));
    at = ct[t].end;
  }
  r.text.append(candidate_target.substr(at));
  r.changed = r.text != candidate_target;
  // Detection runs again on the finished text, since ct describes the placeholders that were
  // replaced.
  r.signature = signature_of(top_level(detect(r.text, options)));
  return r;
}

}  // namespace varnu::placeholders

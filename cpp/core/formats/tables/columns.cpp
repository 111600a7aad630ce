/*
 * Builds a map from column name to rule, then looks up each requested field name in it, so the
 * plan has one entry per field name, in the same order, repeats included.
 */
#include "core/formats/tables/columns.hpp"

#include <unordered_map>

namespace varnu::tables {

std::vector<Column> plan_columns(const std::vector<std::string>& fieldnames,
                                 const ColumnNames& names) {
  std::unordered_map<std::string, Column> rules;
  // Overwrites value and locale together, so the order of the calls is the precedence and no old
  // locale index survives.
  const auto set = [&](const std::string& name, Value value, std::size_t locale = 0) {
    Column& c = rules[name];
    c.value = value;
    c.locale = locale;
  };
  set("id", Value::Id);
  set(names.source, Value::Source);
  set("source", Value::Source);
  set(names.target, Value::OwnTarget);
  set("target", Value::OwnTarget);
  set("status", Value::Status);
  set("comment", Value::Comment);
  // A locale spelt like a fixed column ("id" is Indonesian) is no second name of its text:
  // the fixed column keeps its own value.
  const auto fixed = [](const std::string& name) {
    return name == "id" || name == "source" || name == "target" || name == "status" ||
           name == "comment";
  };
  for (std::size_t i = 0; i < names.locales.size(); ++i) {
    set(names.locales[i].second, Value::LocaleTarget, i);
    if (!fixed(names.locales[i].first)) set(names.locales[i].first, Value::LocaleTarget, i);
  }
  // With target and locale both "de", the loop has just made "de" a LocaleTarget; this turns it
  // back into OwnTarget.
  if (names.own_target_from_locale) set(names.target, Value::OwnTarget);
  // Adds the flag alone; the value already under "status" stays.
  if (names.status_from_targets) rules["status"].status_from_targets = true;

  std::vector<Column> plan;
  plan.reserve(fieldnames.size());
  for (const std::string& name : fieldnames) {
    const auto found = rules.find(name);
    plan.push_back(found == rules.end() ? Column{} : found->second);
  }
  return plan;
}

}  // namespace varnu::tables

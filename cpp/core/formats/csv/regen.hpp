#pragma once
// Writing a CSV table again with some of its cells replaced: the records are read with the
// reader's splitter and written anew with the CSV writer (minimal quoting, CRLF), every cell but
// the replaced ones carried over as it was read. Which cells change is the caller's to say, a
// batch of data rows at a time, so that a binding crosses into its host once per batch.
//
// A row is never shortened: a replacement past its end pads it with empty cells first.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/formats/csv/splitter.hpp"
#include "core/formats/csv/writer.hpp"
#include "core/io/sink.hpp"

namespace varnu::csv {

// Data rows handed to the editor per call.
inline constexpr std::size_t kRegenBatchRows = 256;

// The replacements of one row: (column, UTF-8 text), later ones winning on the same column.
using Edits = std::vector<std::pair<std::size_t, std::string>>;

class RowEditor {
 public:
  virtual ~RowEditor() = default;
  // Fills edits[i] (cleared before the call) for batch[i], data row `first_index + i`.
  virtual void edit(const std::vector<Record>& batch, std::size_t count, std::uint64_t first_index,
                    std::vector<Edits>& edits) = 0;
};

using Poll = std::function<void()>;

class Regenerator {
 public:
  explicit Regenerator(std::unique_ptr<Source> source) : splitter_(std::move(source)) {}

  // The table's first record; false for a file without any. Called once, before run().
  bool first(Record& out);
  // Writes the table to `sink` and finishes it: the first record unchanged when it is a header
  // (`first_is_data` false), then every data row, numbered from 0, with the editor's changes.
  // `poll` runs before every batch and may throw to stop; the sink is aborted on any failure.
  void run(io::Sink& sink, bool first_is_data, RowEditor& editor, const Poll& poll);

 private:
  Splitter splitter_;
  Record first_;
  bool has_first_ = false;
  bool started_ = false;
};

// Writes one record with `edits` applied (for the regenerator and its tests).
void write_edited(Writer& writer, const Record& record, const Edits& edits);

}  // namespace varnu::csv

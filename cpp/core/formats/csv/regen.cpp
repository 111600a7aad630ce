/*
 * Copies a CSV table from the splitter to the writer, applying an editor's replacements batch by
 * batch. first() must be called once before run(); the record it reads stays in first_, so that
 * run() can write it as a header or treat it as data row 0. A table without records never reaches
 * the editor, yet its sink is still finished.
 */
#include "core/formats/csv/regen.hpp"

#include <algorithm>
#include <string_view>

#include "core/formats/csv/writer.hpp"

namespace varnu::csv {

bool Regenerator::first(Record& out) {
  if (started_) throw varnu::Error(ErrorCode::State, "CSV regeneration has already read its first record");
  started_ = true;
  has_first_ = splitter_.next(first_);
  if (has_first_) out = first_;
  return has_first_;
}

void write_edited(Writer& writer, const Record& record, const Edits& edits) {
  if (edits.empty()) {
    for (std::size_t i = 0; i < record.size(); ++i) writer.field(record.field(i));
    return;
  }
  std::size_t width = record.size();
  // A row of 2 fields with an edit on column 4 gets width 5, so columns 2 and 3 go out empty.
  for (const auto& edit : edits) width = std::max(width, edit.first + 1);
  std::vector<std::string_view> fields(width);
  for (std::size_t i = 0; i < record.size(); ++i) fields[i] = record.field(i);
  for (const auto& [column, text] : edits) fields[column] = text;
  for (const std::string_view f : fields) writer.field(f);
}

void Regenerator::run(io::Sink& sink, bool first_is_data, RowEditor& editor, const Poll& poll) {
  if (!started_) throw varnu::Error(ErrorCode::State, "CSV regeneration must read its first record first");
  Writer writer(sink);
  try {
    if (has_first_) {
      std::vector<Record> batch(kRegenBatchRows);
      std::vector<Edits> edits(kRegenBatchRows);
      std::uint64_t index = 0;
      std::size_t count = 0;
      if (first_is_data) {
        // The saved record takes slot 0, so the fill loop below starts at slot 1.
        batch[0] = std::move(first_);
        count = 1;
      } else {
        write_edited(writer, first_, {});
        if (writer.end_record()) writer.flush();
      }
      bool more = true;
      while (more || count > 0) {
        while (more && count < kRegenBatchRows) {
          if (!splitter_.next(batch[count])) {
            more = false;
            break;
          }
          ++count;
        }
        if (count == 0) break;
        poll();
        // The edit lists are reused, so without this a row would inherit replacements from the
        // batch before.
        for (std::size_t i = 0; i < count; ++i) edits[i].clear();
        editor.edit(batch, count, index, edits);
        for (std::size_t i = 0; i < count; ++i) {
          write_edited(writer, batch[i], edits[i]);
          if (writer.end_record()) writer.flush();
        }
        index += count;
        count = 0;
      }
    }
    writer.finish();
  } catch (...) {
    writer.abort();
    throw;
  }
}

}  // namespace varnu::csv

#pragma once
// The translated copy of an HTML page. The first pass is the reader's own walk (the reader's
// numbering gives each unit its id); its units' places and the translations wait in a SQLite
// spool. The second pass runs the same walk over the same page with a PageWriter listening: the
// page is written back event by event, and at each unit that has a translation the translation
// takes the place of the unit's text and inline elements. Whatever the walk reads as no unit's
// text (other elements, script and style, comments) is written from the source.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/formats/html/page_walk.hpp"
#include "core/io/sink.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace varnu::html {

// Elements written without an end tag, and elements whose text is written unescaped.
inline constexpr std::array<std::string_view, 14> kVoidTags = {
    "area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param", "source", "track", "wbr"};
inline constexpr std::array<std::string_view, 2> kRawTextTags = {"script", "style"};

// One unit's translation, read forward in unit order.
struct Placed {
  std::int64_t ordinal = -1;  // the walk's unit ordinal
  std::int64_t element = 0;   // the element (a run's container) among the page's start tags
  std::string tag;
  std::optional<std::string> target;
  // The target as markup, for units with inline codes. Markup that begins with kMarked holds
  // markers: the alt text of the n-th image of the unit that has an alt text of its own may
  // stand between kAltOpen, n, kAltMid and kAltClose (the image's own translation takes its
  // place, else the text between kAltMid and kAltClose), and kSlotOpen, n, kSlotClose may stand
  // before the closing code of the unit's pair n, where an element that is not inline stood
  // inside that pair's element: it is written there.
  std::optional<std::string> rendered;
};

// U+FDD0 to U+FDD5: noncharacters, which no marked translation holds otherwise.
inline constexpr std::string_view kAltOpen = "\xEF\xB7\x90";
inline constexpr std::string_view kAltMid = "\xEF\xB7\x91";
inline constexpr std::string_view kAltClose = "\xEF\xB7\x92";
inline constexpr std::string_view kSlotOpen = "\xEF\xB7\x93";
inline constexpr std::string_view kSlotClose = "\xEF\xB7\x94";
inline constexpr std::string_view kMarked = "\xEF\xB7\x95";

// Hands out the translations in ascending ordinal order; false after the last.
class PlacedSource {
 public:
  virtual ~PlacedSource() = default;
  virtual bool next(Placed& out) = 0;
};

// The translation of the n-th image (with an alt text of its own) of the unit at a walk
// ordinal, for a translation that must be written before that image comes (an element that is
// not inline stands between them); none when the image has none.
class ImageTexts {
 public:
  virtual ~ImageTexts() = default;
  virtual std::optional<std::string> image_text(std::int64_t unit, std::int64_t n) = 0;
};

// The serializer: one page, one sink. Writes "<!DOCTYPE html>" once before the first element,
// the target locale as the root's lang, a UTF-8 declaration first in the head (or a head before
// the body when the page has none), lower-case names, double-quoted escaped attribute values,
// comments and processing instructions that cannot end early, script and style text as it is.
class PageWriter final : public PageListener {
 public:
  PageWriter(io::Sink& sink, PlacedSource& placed, std::string target_locale, ImageTexts* images = nullptr);

  void start(std::string_view name, const char* const* attributes, const ElementRole& role) override;
  void end(std::string_view name) override;
  void run(std::int64_t unit, std::string_view container) override;
  void unit_end(std::int64_t unit) override;
  void text(std::string_view text, std::int64_t owner) override;
  void comment(std::string_view text, std::int64_t owner) override;
  void instruction(std::string_view target, std::string_view data, std::int64_t owner) override;
  void doctype() override;

  // Every translation's place was met; the page's bytes go to the sink.
  void finish();

 private:
  struct Frame {
    std::string name;
    std::int64_t element = 0;
    bool suppressed = false;
    std::int64_t owner = -1;
    std::int64_t unit = -1;  // the unit the element opens
    std::int64_t pair = -1;  // an inline element's pair in its owner's codes
  };
  std::optional<Placed> take(std::int64_t ordinal, std::string_view tag, std::int64_t element);
  void advance();
  bool translated(std::int64_t unit) const;
  void open_translation(std::int64_t unit, Placed placed);
  void write_deferred();
  bool holds_deferred(std::int64_t unit) const;
  // Where the waiting translation's unit has an inline element, comment or text, the translation
  // keeps its place there without being written yet.
  void hold_deferred(std::int64_t unit);
  void place_image_text(std::int64_t unit, const std::optional<std::string>& text);
  // The alt texts still marked in a translation about to be written: images that have not come
  // yet take their translations from `images_`.
  void fill_images(std::string& markup, std::int64_t unit);
  // Before an element that is written: the translation of the unit whose content holds it, up
  // to the element's place when it stands inside an inline element of that unit, else whole.
  void place_element();
  void write_text(std::string_view markup);
  void clear_trailing();
  void flush_if_large();

  io::Sink& sink_;
  PlacedSource& placed_;
  std::string target_locale_;
  ImageTexts* images_;
  std::optional<Placed> pending_;
  std::vector<Frame> frames_;
  // Open translated units, innermost last, with the white space that ended their text so far:
  // a unit keeps the white space around its text, so the page keeps its layout and a reader
  // trims the translation as it trimmed the source.
  struct Active {
    std::int64_t unit = -1;
    std::string trailing;
    // What is left of the translation after an element written inside one of its inline elements.
    std::optional<std::string> rest;
    std::int64_t images = 0;  // its images with a unit of their own, so far
  };
  Active* find_active(std::int64_t unit);
  std::vector<Active> active_;
  // The translation of the unit opened last, written at its first content that is not white
  // space (or its end).
  std::optional<Placed> deferred_;
  // Whether the waiting translation's place is fixed.
  bool deferred_placed_ = false;
  std::int64_t elements_ = 0;
  bool doctype_written_ = false;
  bool encoding_declared_ = false;
  std::string out_;
};

// The spool of one output: the units' places from the first pass, kept in chunks of consecutive
// unit numbers with each unit's translation written into its entry, and the second pass that
// reads them back in page order. The first pass keeps the walk's events beside the
// database, so the second replays them instead of parsing the page again. In a temporary
// directory of its own, removed by close() or the destructor.
class ExportSpool {
 public:
  static constexpr std::int64_t kMaxSpoolBytes = std::int64_t{4294967296};

  // The second pass merges the places' ascending runs, up to `max_runs` of them; more are sorted.
  static constexpr std::size_t kMaxRuns = 16;

  explicit ExportSpool(const std::string& temporary_root, std::size_t max_runs = kMaxRuns);
  ~ExportSpool();
  ExportSpool(const ExportSpool&) = delete;
  ExportSpool& operator=(const ExportSpool&) = delete;

  void add_place(std::int64_t ordinal, std::int64_t element, std::string_view tag, std::string_view unit_id);
  // A later translation of the same unit id replaces an earlier one; none removes it.
  void add_translation(std::string_view unit_id, const std::optional<std::string_view>& target,
                       const std::optional<std::string_view>& rendered);
  void commit();

  // The first pass: the page, chunk by chunk, through the reader's walk and numbering, each
  // unit's place recorded under its id. `label` names the page in a refusal. The last chunk ends
  // the page; `indexed_elements()` then says how many elements it held.
  void start_index(std::string label);
  void index(std::string_view chunk, bool last);
  std::int64_t indexed_elements() const noexcept;
  // The pairs of the unit's inline elements that held an element that is not inline, each once,
  // in ascending order, led by -1 when the unit holds an image (known once the first pass has
  // ended).
  std::vector<std::int64_t> slots(std::string_view unit_id) const;

  // The second pass: the first pass's events, about `budget` bytes of them a call, into `sink`.
  void start_output(io::Sink& sink, std::string target_locale);
  // True once the events have ended: every place was met and the sink is finished.
  bool write(std::size_t budget);

  void close();
  const std::string& directory() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnu::html

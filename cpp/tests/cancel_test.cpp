// The one cancellation of the engines: a poll that answers true, or a set flag, stops a pass
// with io::Cancelled, an engine error with its own code, whichever engine polls.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/formats/json_i18n/writer.hpp"
#include "core/formats/po/regen.hpp"
#include "core/io/cancel.hpp"
#include "core/io/sink.hpp"

namespace fs = std::filesystem;
namespace io = varnu::io;

namespace {

class NoTexts : public varnu::po::regen::Host {
 public:
  void replacements(const std::vector<std::string>& ids, std::vector<std::optional<std::string>>& out) override {
    out.assign(ids.size(), std::nullopt);
  }
  std::string evaluate(std::string_view) override { return {}; }
};

// The code and type of what `pass` threw; the code is Os when it threw nothing.
template <class F>
std::pair<varnu::ErrorCode, bool> stopped_by(F&& pass) {
  try {
    pass();
  } catch (const io::Cancelled& e) {
    return {e.code(), true};
  } catch (const varnu::Error& e) {
    return {e.code(), false};
  }
  return {varnu::ErrorCode::Os, false};
}

}  // namespace

TEST(Cancel, APollStopsOnlyWhenItAnswersTrue) {
  int asked = 0;
  EXPECT_NO_THROW(io::poll(io::CancelPoll()));
  EXPECT_NO_THROW(io::poll(io::CancelPoll([&] { return ++asked > 1; })));
  EXPECT_THROW(io::poll(io::CancelPoll([&] { return ++asked > 1; })), io::Cancelled);
  EXPECT_EQ(asked, 2);
  std::atomic<bool> flag{false};
  EXPECT_NO_THROW(io::poll(flag));
  flag = true;
  EXPECT_THROW(io::poll(flag), io::Cancelled);
}

TEST(Cancel, IsAnEngineErrorWithItsOwnCode) {
  const auto [code, cancelled] = stopped_by([] { io::poll(io::CancelPoll([] { return true; })); });
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(code, varnu::ErrorCode::Cancelled);
  const io::Cancelled error;
  EXPECT_NE(dynamic_cast<const varnu::Error*>(&error), nullptr);
}

TEST(Cancel, EveryEngineStopsWithTheOneError) {
  // Each engine makes its own directory under the root and removes it.
  const std::string root = fs::temp_directory_path().string();
  std::atomic<bool> set{true};
  NoTexts host;
  varnu::io::MemorySink po_out;
  const auto po = stopped_by(
      [&] { varnu::po::regen::regenerate_text("msgid \"a\"\nmsgstr \"\"\n", po_out, host, set, root); });
  EXPECT_TRUE(po.second);
  EXPECT_EQ(po.first, varnu::ErrorCode::Cancelled);

  varnu::json_i18n::ExportSpool spool(false, {"de"}, root);
  spool.add("a", "A", std::nullopt, std::nullopt, {{true, std::string_view("x")}}, {});
  spool.finish();
  varnu::io::MemorySink json_out;
  const auto json = stopped_by([&] { spool.write_flat(json_out, 0, [] { return true; }); });
  EXPECT_TRUE(json.second);
  EXPECT_EQ(json.first, varnu::ErrorCode::Cancelled);
  spool.close();
}

/*
 * Pins the exact text of quoted values, both time layouts and the level names. The time test fixes
 * the process's zone to UTC first, because the expected strings depend on it.
 */
#include "zeduve/tools/log_text.h"

#include <gtest/gtest.h>

#include "zeduve/tools/logger.h"

namespace zeduve::tools {
namespace {

TEST(LogTextTest, ValuesAreBareOrQuotedWithEscapes) {
  // The NUL row passes an explicit length, as the view would otherwise end at the NUL. The literal
  // after \xff is split because "bad" consists of hex digits that the escape would swallow.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"abcXYZ019", "abcXYZ019"},
      {"a-b.c/d@e^f_g+h", "a-b.c/d@e^f_g+h"},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nnext\ttab\r", "\"line\\nnext\\ttab\\r\""},
      {std::string_view("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"привет", "\"привет\""},
      {"\xff"
       "bad",
       "\"\\xffbad\""},
      {"\xc2\x85", "\"\\u0085\""},
      {"Retrying in 1s\n", "\"Retrying in 1s\\n\""},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    AppendLogValue(out, in);
    EXPECT_EQ(out, want) << "input " << in;
  }
}

TEST(LogTextTest, LocalTimeLayout) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const auto t = std::chrono::system_clock::from_time_t(1741083330);  // 2025-03-04 10:15:30 UTC
  std::string out;
  AppendLocalTime(out, t);
  EXPECT_EQ(out, "2025-03-04 10:15:30");
  out.clear();
  // The added 999 milliseconds must be dropped, not rounded up to :31.
  AppendLocalTimeRfc3339(out, t + std::chrono::milliseconds(999));
  EXPECT_EQ(out, "2025-03-04T10:15:30Z");
}

TEST(LogTextTest, LevelTexts) {
  // Each position equals the numeric value of its level, so the order here matters.
  const std::string_view want[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  for (uint32_t n = 0; n <= 6; ++n) EXPECT_EQ(LevelText(static_cast<Level>(n)), want[n]);
}

}  // namespace
}  // namespace zeduve::tools

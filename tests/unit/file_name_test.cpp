#include "fw/file_name.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fw/utf8.hpp"

namespace {

struct Case {
  const char* name;
  std::string suggested;
  std::string proposed;
};

std::string repeat(const std::string& part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

TEST(PlainFileName, KeepsOneNameOutOfWhateverIsSuggested) {
  const std::vector<Case> cases = {
      {"plain", "report.csv", "report.csv"},
      {"hangul", "다온비 계산 결과.json", "다온비 계산 결과.json"},
      {"climbing out", "../../escape.txt", "escape.txt"},
      {"windows separators", "..\\..\\windows.txt", "windows.txt"},
      {"mixed separators", "a\\b/c.txt", "c.txt"},
      {"absolute", "/etc/passwd", "passwd"},
      {"control characters", "line\nbreak\ttab\x7F\x01.txt", "linebreaktab.txt"},
      {"spaces around", "  spaced name.txt  ", "spaced name.txt"},
      {"leading dot kept", ".hidden", ".hidden"},
      {"ill-formed UTF-8", "bad\xFF.txt", "bad\xEF\xBF\xBD.txt"},
      {"empty", "", "download"},
      {"only spaces", "   ", "download"},
      {"dot", ".", "download"},
      {"dot dot", "..", "download"},
      {"folder only", "folder/", "download"},
      {"parent after a folder", "folder/..", "download"},
      {"only control characters", "\r\n", "download"},
  };
  for (const Case& c : cases) EXPECT_EQ(fw::plain_file_name(c.suggested, "download"), c.proposed) << c.name;
}

TEST(PlainFileName, LongNamesFitAFileSystemWithTheirExtension) {
  // 300 three-byte characters: the stem is cut between characters, the extension stays.
  const std::string hangul = fw::plain_file_name(repeat("가", 300) + ".xlsx", "download");
  EXPECT_EQ(hangul, repeat("가", 83) + ".xlsx");
  EXPECT_LE(hangul.size(), 255u);
  EXPECT_TRUE(fw::is_valid_utf8(hangul));

  EXPECT_EQ(fw::plain_file_name(repeat("a", 300), "download"), repeat("a", 255));
  // A "extension" longer than any real one is cut like the rest of the name.
  const std::string dotted = repeat("b", 100) + "." + repeat("c", 200);
  EXPECT_EQ(fw::plain_file_name(dotted, "download"), dotted.substr(0, 255));
  EXPECT_EQ(fw::plain_file_name(repeat("d", 255), "download"), repeat("d", 255));
}

}  // namespace

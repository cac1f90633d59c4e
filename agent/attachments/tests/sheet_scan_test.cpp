// The scan of an xlsx sheet past the preview's window: which cells widen the used range, read
// from the XML cut at any byte.
#include "agent/attachments/sheet_scan.hpp"

#include <gtest/gtest.h>

namespace lanternix::agent::attachments {
namespace {

TEST(SheetScan, TheCellsThatWidenTheRange) {
  struct Case {
    std::string name;
    std::string xml;
    std::uint64_t rows;
    std::uint64_t columns;
  };
  const Case cases[] = {
      {"a number", R"(<row r="5"><c r="C5"><v>1</v></c></row>)", 5, 3},
      {"shared text", R"(<row r="3"><c r="B3" t="s"><v>0</v></c></row>)", 3, 2},
      {"empty values", R"(<row r="5"><c r="C5"><v></v></c><c r="D5"/><c r="E5"><v/></c></row>)", 1,
       1},
      {"an empty inline text", R"(<row r="7"><c r="B7" t="inlineStr"><is><t></t></is></c></row>)",
       7, 2},
      {"prefixes and single quotes", R"(<x:row r='9'><x:c r='E9'><x:v>2</x:v></x:c></x:row>)", 9,
       5},
      {"no references", R"(<row r="3"/><row><c><v>1</v></c><c><v>2</v></c></row>)", 4, 2},
      {"comments, instructions and CDATA",
       R"(<!-- <row r="99"><c r="Z99"><v>1</v></c></row> --><?pi <row r="98"> ?>)"
       R"(<row r="4"><c r="B4"><v><![CDATA[x]]></v></c><c r="F4"><v><![CDATA[]]></v></c></row>)",
       4, 2},
      {"attribute values holding > and /",
       R"(<row r="6" spans="1:3" x="a>b/"><c s="1" r="D6"><f>A1&gt;2</f><v>0</v></c></row>)", 6, 4},
      {"white space inside tags", "<row\n r = \"8\" ><c\tr=\"B8\" ><v>1</v ></c ></row >", 8, 2},
  };
  for (const auto& each : cases) {
    for (const std::size_t cut : {1, 2, 3, 5, 1000}) {
      SheetCells cells(1, 1 << 20);
      cells.add(0, 0, CellValue(std::string("top"))); // the window: row 1 alone
      SheetScan scan(cells);
      for (std::size_t at = 0; at < each.xml.size(); at += cut) {
        scan.feed(std::string_view(each.xml).substr(at, cut));
      }
      EXPECT_EQ(cells.row_count(), each.rows) << each.name << ", cut " << cut;
      EXPECT_EQ(cells.column_count(), each.columns) << each.name << ", cut " << cut;
    }
  }
}

} // namespace
} // namespace lanternix::agent::attachments

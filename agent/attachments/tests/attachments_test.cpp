#include "agent/attachments/attachments.hpp"
#include "agent/attachments/workbook.hpp"
#include "agent/lang.hpp"
#include "base/base64.hpp"
#include "testing/harness/build_locations.hpp"
#include "testing/harness/temp_dir.hpp"

#include <boost/json/serialize.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <sys/resource.h>
#include <unistd.h>

namespace lanternix::agent::attachments {
namespace {

namespace json = boost::json;

// The fixtures, written once per run by the Python generator.
class Workbooks : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new lanternix::testing::TempDir(
        lanternix::testing::TempDir::create("lanx-workbooks-").value());
    const auto fixtures =
        lanternix::testing::source_root() / "agent/attachments/tests/make_workbooks.py";
    const std::string command = std::string(LANTERNIX_SYSTEM_PYTHON) + " " + fixtures.string() +
                                " " + dir_->path().string() + " --bomb";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string file(const std::string& name) {
    std::ifstream in(dir_->path() / name, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  static std::string csv(const std::string& name, std::uint64_t row_cap = sheet_row_cap) {
    auto text = workbook_csv_text(name, file(name), row_cap);
    EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().message);
    return text ? text->kept() : "";
  }
  static inline lanternix::testing::TempDir* dir_ = nullptr;
};

const std::string data_sheet = "## Sheet \"Data\" (6 rows × 4 columns, as CSV)\n"
                               "id,name,price,ok\n"
                               "1,plain,0.1,true\n"
                               "2,\"comma, inside\",1234567.5,false\n"
                               "3,\"say \"\"hi\"\"\",3,\n"
                               "4,\"two\nlines\",-2.25,true\n"
                               "5,   ,0.0000001,\n"
                               "\n";

TEST(SheetText, CellTexts) {
  struct Case {
    CellValue value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {EmptyCell{}, ""},
      {std::int64_t{-42}, "-42"},
      {3.0, "3"},
      {0.1, "0.1"},
      {1234567.5, "1234567.5"},
      {45292.5, "45292.5"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {-0.0, "0"},
      {true, "true"},
      {false, "false"},
      {std::string("x y"), "x y"},
      {ErrorCell{"#N/A"}, "#N/A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cell_text(c.value), c.text);
  }
  EXPECT_EQ(csv_field("   "), "   ");
  EXPECT_EQ(csv_field("a,b"), "\"a,b\"");
  EXPECT_EQ(csv_field("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(csv_field("a\rb"), "\"a\rb\"");
}

TEST(SheetText, AHugeRangeCostsCountsNotMemory) {
  // Two cells at opposite corners of the grid: 5,000 lines of 16,383 commas are counted, and only
  // the kept characters are held.
  SheetCells cells(5000, 1 << 20);
  cells.add(0, 0, std::string("a"));
  cells.add(max_sheet_rows - 1, max_sheet_columns - 1, std::string("z"));
  cells.add(max_sheet_rows + 5, 0, std::string("ignored"));
  PreviewText text(1000);
  cells.write("S", text);
  EXPECT_EQ(cells.row_count(), max_sheet_rows);
  EXPECT_EQ(cells.column_count(), max_sheet_columns);
  EXPECT_EQ(text.kept().size(), 1001u); // 1,000 characters, "×" taking two bytes
  const std::uint64_t header =
      std::string("## Sheet \"S\" (1048576 rows × 16384 columns, as CSV)\n").size() - 1; // "×"
  const std::uint64_t more = std::string("… 1043576 more rows not included\n").size() - 2;
  EXPECT_EQ(text.chars(), header + 1 + 5000ull * 16384 + more + 1);
}

// Lets this process's address space grow by `budget` bytes more at most. The address sanitizer
// reserves its shadow memory up front, which rules such a limit out: there nothing is limited.
void limit_address_space(std::uint64_t budget) {
#ifndef __SANITIZE_ADDRESS__
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  const rlim_t limit = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + budget;
  const rlimit cap{limit, limit};
  ::setrlimit(RLIMIT_AS, &cap);
#else
  (void)budget;
#endif
}

// Runs `work` in a child process limited to `budget` more bytes, so that a reader allocating
// past it dies of it instead of swapping the machine; `work` answers whether its result is right.
void expect_within_memory(std::uint64_t budget, const std::function<bool()>& work) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        limit_address_space(budget);
        std::_Exit(work() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SheetText, ARowRepeatedOverTheWindowIsHeldOnce) {
  // An ODS row of 16,384 different numbers repeated a million times: 5,000 of its rows are in
  // the window, and the cells are kept once for all of them.
  expect_within_memory(256u << 20, [] {
    SheetCells cells(5000, 1 << 20);
    for (std::uint64_t column = 0; column < max_sheet_columns; ++column) {
      cells.add(0, column, static_cast<std::int64_t>(column), 1, 1'000'000);
    }
    PreviewText text(100);
    cells.write("S", text);
    std::string line;
    for (std::uint64_t column = 0; column < max_sheet_columns; ++column) {
      line += (column ? "," : "") + std::to_string(column);
    }
    const std::string header = "## Sheet \"S\" (1000000 rows × 16384 columns, as CSV)\n";
    const std::string more = "… 995000 more rows not included\n";
    return text.bytes() == header.size() + 5000 * (line.size() + 1) + more.size() + 1 &&
           text.kept() == (header + line).substr(0, 101); // "×" takes two bytes
  });
}

TEST(SheetText, RepeatedAndSingleRowsMix) {
  // A single cell inside a repeated block splits it; the rows around it keep their runs.
  SheetCells cells(5000, 1 << 20);
  cells.add(0, 0, std::string("a"), 1, 4);
  cells.add(2, 1, std::string("b"));
  cells.add(0, 2, std::string("c"), 1, 4);
  PreviewText text(1000);
  cells.write("S", text);
  EXPECT_EQ(text.kept(), "## Sheet \"S\" (4 rows × 3 columns, as CSV)\n"
                         "a,,c\na,,c\na,b,c\na,,c\n\n");
}

// An OLE2 compound file of 4 KiB sectors whose allocation table is one sector listed `copies`
// times in the header, and whose Workbook stream is a chain of one sector pointing at itself,
// `size` bytes long by its directory entry.
std::string looping_xls(std::uint32_t copies, std::uint32_t size) {
  constexpr std::size_t sector = 4096;
  std::string bytes((1 + copies + 2) * sector, '\0');
  const auto put32 = [&bytes](std::size_t at, std::uint32_t v) { std::memcpy(&bytes[at], &v, 4); };
  const auto put16 = [&bytes](std::size_t at, std::uint16_t v) { std::memcpy(&bytes[at], &v, 2); };
  bytes.replace(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");
  put16(0x1E, 12);         // 4 KiB sectors
  put32(0x30, copies);     // the directory's first sector
  put32(0x38, 4096);       // streams from 4 KiB on live in the big sectors
  put32(0x3C, 0xFFFFFFFE); // no mini table
  put32(0x44, 0xFFFFFFFE); // no further allocation list
  for (std::size_t i = 0; i < 109; ++i) {
    put32(0x4C + 4 * i, i < copies ? 0 : 0xFFFFFFFF);
  }
  const std::size_t table = sector;            // sector 0
  put32(table + 4 * copies, 0xFFFFFFFE);       // the directory ends where it starts
  put32(table + 4 * (copies + 1), copies + 1); // the stream's sector leads to itself
  const std::size_t directory = (1 + copies) * sector;
  const std::u16string name = u"Workbook";
  std::memcpy(&bytes[directory + 128], name.data(), name.size() * 2);
  put16(directory + 128 + 0x40, static_cast<std::uint16_t>(name.size() * 2 + 2));
  bytes[directory + 0x42] = 5; // the root entry
  bytes[directory + 128 + 0x42] = 2;
  put32(directory + 128 + 0x74, copies + 1);
  put32(directory + 128 + 0x78, size);
  return bytes;
}

TEST(XlsBounds, AChainCostsNoMoreThanTheFile) {
  // 35 sectors whose tables make the Workbook stream's chain look 32,768 sectors (128 MiB) long
  // and the stream 4 GiB.
  const std::string bytes = looping_xls(32, 0xFFFFFFF0u);
  const std::string refusal = "Xls error: a stream is larger than the file";
  expect_within_memory(64u << 20, [&] {
    auto book = open_workbook(bytes);
    return !book && book.error() == refusal;
  });
  auto book = open_workbook(bytes);
  ASSERT_FALSE(book);
  EXPECT_EQ(book.error(), refusal);
}

TEST_F(Workbooks, XlsxSheetsInOrderHiddenIncluded) {
  EXPECT_EQ(csv("basic.xlsx"), data_sheet + "## Sheet \"Hidden\" (1 rows × 3 columns, as CSV)\n"
                                            "secret,45292.5,#DIV/0!\n\n"
                                            "## Sheet \"Offset\" (2 rows × 2 columns, as CSV)\n"
                                            "start,10\nend,\n\n"
                                            "## Sheet \"Empty\" (0 rows × 0 columns, as CSV)\n\n");
}

TEST_F(Workbooks, OdsRepeatsAndDates) {
  const std::string text = csv("basic.ods");
  EXPECT_TRUE(text.starts_with(data_sheet +
                               "## Sheet \"Dates\" (1000001 rows × 3 columns, as CSV)\n"
                               "2024-01-01T12:00:00,PT12H00M00S,\n,,7\n,,7\n"))
      << text.substr(0, 400);
  EXPECT_TRUE(text.ends_with(",,7\n,,7\n… 995001 more rows not included\n\n"));
}

TEST_F(Workbooks, XlsAndXlsbGiveTheSameCells) {
  EXPECT_EQ(csv("basic.xls"), data_sheet +
                                  "## Sheet \"Dates\" (1 rows × 1 columns, as CSV)\n45292.5\n\n"
                                  "## Sheet \"Offset\" (2 rows × 2 columns, as CSV)\n"
                                  "start,10\nend,\n\n");
  EXPECT_EQ(csv("basic.xlsb"), data_sheet + "## Sheet \"Hidden\" (1 rows × 3 columns, as CSV)\n"
                                            "secret,45292.5,#DIV/0!\n\n");
}

TEST_F(Workbooks, Biff5WorkbooksReadInTheirCodePage) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"biff5.xls", data_sheet + "## Sheet \"Más\" (2 rows × 5 columns, as CSV)\n"
                                 "café,rich,joined,2.5,#N/A\n1,2,3,,\n\n"},
      {"biff5-gbk.xls", "## Sheet \"数据\" (1 rows × 1 columns, as CSV)\n你好\n\n"},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(csv(name), expected) << name;
  }
  set_english(true);
  auto text = workbook_csv_text("biff5-encrypted.xls", file("biff5-encrypted.xls"));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "Couldn't read biff5-encrypted.xls: Xls error: the workbook is "
                                  "encrypted");
}

TEST_F(Workbooks, RowCap) {
  const std::string cut = csv("rows5001.xlsx");
  EXPECT_TRUE(cut.starts_with("## Sheet \"Rows\" (5001 rows × 1 columns, as CSV)\n1\n2\n"));
  EXPECT_TRUE(cut.ends_with("\n4999\n5000\n… 1 more rows not included\n\n"))
      << cut.substr(cut.size() - 60);
  const std::string whole = csv("rows5000.xlsx");
  EXPECT_TRUE(whole.ends_with("\n4999\n5000\n\n"));
}

TEST_F(Workbooks, RefusalsAndBounds) {
  set_english(true);
  auto text = workbook_csv_text("data.xlsx", "id,name\n1,x\n");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "Couldn't read data.xlsx: Cannot detect file format");
  set_english(false);
  text = workbook_csv_text("data.xlsx", "id,name\n1,x\n");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "data.xlsx 读不出来：Cannot detect file format");
  set_english(true);

  // Not one readable sheet is a refusal, not an empty preview.
  text = workbook_csv_text("nosheet.xlsx", file("nosheet.xlsx"));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message,
            "Couldn't read nosheet.xlsx: Xlsx error: no worksheet for sheet S");

  // A small zip that inflates past the budget stops at the budget, which is a hundred times the
  // file's size unless a reader names its own; with room enough the same file reads.
  const std::string bomb = file("bomb.xlsx");
  ASSERT_LT(bomb.size(), 100'000u);
  const std::string by_size = fmt::format("I/O error: the workbook unpacks to more than {} MiB",
                                          unpack_budget_for(bomb.size()) >> 20);
  const struct {
    std::optional<std::uint64_t> budget; // none: the file's own
    std::string error;                   // empty: the sheet reads
  } budgets[] = {
      {8u << 20, "I/O error: the workbook unpacks to more than 8 MiB"},
      {std::nullopt, by_size},
      {max_unpacked_bytes, ""},
  };
  for (const auto& row : budgets) {
    SCOPED_TRACE(row.budget.value_or(0));
    auto book = row.budget ? open_workbook(bomb, *row.budget) : open_workbook(bomb);
    ASSERT_TRUE(book);
    SheetCells cells(5000, 1 << 20);
    auto read = (*book)->read_sheet(0, cells);
    EXPECT_EQ(read ? "" : read.error(), row.error);
  }
  auto whole = workbook_csv_text("bomb.xlsx", bomb);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().message, "Couldn't read bomb.xlsx: " + by_size);
}

TEST(ZipBounds, TheUnpackedBytesFollowTheFilesSize) {
  const struct {
    std::size_t file;
    std::uint64_t budget;
  } table[] = {
      {0, least_unpacked_bytes},        {10'000, least_unpacked_bytes}, {100'000, 10'000'000},
      {20'000'000, max_unpacked_bytes}, {SIZE_MAX, max_unpacked_bytes},
  };
  for (const auto& row : table) {
    EXPECT_EQ(unpack_budget_for(row.file), row.budget) << row.file;
  }
}

// Workbook XML never declares a document type: a DOCTYPE, with or without entities, ends the read
// with a clear error, and no declared entity is ever expanded into a cell.
TEST_F(Workbooks, DocumentTypesAreRefused) {
  set_english(true);
  struct Case {
    std::string name;
    std::string message;
  };
  const Case cases[] = {
      {"entity.xlsx", "Couldn't read entity.xlsx: Deserializer error: xl/worksheets/sheet1.xml: "
                      "refused a DOCTYPE declaration, which no workbook needs at line 2"},
      {"doctype.xlsx",
       "Couldn't read doctype.xlsx: Xlsx error: Deserializer error: xl/workbook.xml: "
       "refused a DOCTYPE declaration, which no workbook needs at line 1"},
  };
  for (const auto& each : cases) {
    auto text = workbook_csv_text(each.name, file(each.name));
    ASSERT_FALSE(text) << text->kept();
    EXPECT_EQ(text.error().message, each.message);
  }
}

TEST(TextAttachments, Decoding) {
  set_english(true);
  struct Case {
    std::string bytes;
    std::optional<std::string> text; // none: refused
  };
  const std::vector<Case> cases = {
      {"\xEF\xBB\xBFhello", "hello"},
      {"plain, csv\n1,2\n", "plain, csv\n1,2\n"},
      {std::string("\xFF\xFEh\0i\0", 6), "hi"},
      {std::string("\xFE\xFF\0h\0i", 6), "hi"},
      {std::string("h\0i\0", 4), std::nullopt},              // UTF-16LE without its mark
      {"\xC4\xE3\xBA\xC3", "你好"},                          // GBK
      {std::string("\xFF\xFEh\0\x00\xD8", 6), std::nullopt}, // a lone surrogate
      {"\xEF\xBB\xBF\xEF\xBB\xBF\xFF", std::nullopt},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto decoded = decode_text_attachment("notes.txt", c.bytes);
    if (c.text) {
      ASSERT_TRUE(decoded) << c.bytes;
      EXPECT_EQ(*decoded, *c.text);
    } else {
      ASSERT_FALSE(decoded) << c.bytes;
      EXPECT_EQ(decoded.error().message, "notes.txt isn't a format the Agent can read: images, "
                                         "PDF, Excel / CSV and text files work");
    }
  }
}

TEST(TextAttachments, WrapperAndCut) {
  EXPECT_EQ(
      json::serialize(attachment_text_block("a\"b.txt", "text/plain", 0, "")),
      R"({"type":"text","text":"<attachment name=\"a'b.txt\" kind=\"text/plain\" bytes=\"0\">\n\n</attachment>"})");
  const std::string exact(200'000, 'x');
  EXPECT_EQ(json::value_to<std::string>(attachment_text_block("n", "text", 1, exact)["text"]),
            "<attachment name=\"n\" kind=\"text\" bytes=\"1\">\n" + exact + "\n</attachment>");
  std::string chinese;
  for (int i = 0; i < 200'001; ++i) {
    chinese += "字";
  }
  const auto cut =
      json::value_to<std::string>(attachment_text_block("n", "text", 1, chinese)["text"]);
  EXPECT_TRUE(
      cut.ends_with("字\n[truncated: the first 200000 of 200001 characters]\n</attachment>"));
  EXPECT_EQ(cut.size(),
            std::string("<attachment name=\"n\" kind=\"text\" bytes=\"1\">\n").size() +
                3 * 200'000 +
                std::string("\n[truncated: the first 200000 of 200001 characters]\n</attachment>")
                    .size());
}

json::object item(std::string_view name, std::string_view bytes, std::string_view mime = "") {
  json::object o{{"name", name}, {"data", base::base64_encode(bytes)}};
  if (!mime.empty()) {
    o["mime"] = mime;
  }
  return o;
}

TEST(Attachments, LimitsAndRefusals) {
  set_english(true);
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
  const std::string twenty_mib(20'971'520, 'a');
  struct Case {
    json::value request;
    std::string error; // empty: accepted
  };
  json::array eleven(11, json::object{});
  json::array ten;
  for (int i = 0; i < 10; ++i) {
    ten.push_back(item("a.txt", "x"));
  }
  const std::vector<Case> cases = {
      {nullptr, ""},
      {json::object{}, ""},
      {json::array{}, ""},
      {ten, ""},
      {eleven, "At most 10 attachments per message"},
      {json::array{json::object{{"name", "a"}}}, "attachment without data"},
      {json::array{json::object{{"name", "a.png"}, {"data", "iVBORw0KGgo"}}},
       "Couldn't read the attachment a.png"},
      {json::array{json::object{{"data", "QQ=="}, {"name", ""}}}, ""},
      {json::array{json::object{{"name", "x"}, {"data", "QR=="}}},
       "Couldn't read the attachment x"},
      {json::array{item("big.txt", twenty_mib)}, ""},
      {json::array{item("big.txt", twenty_mib + "a")},
       "big.txt is too large (20 MB per attachment)"},
      {json::array{item("a.txt", std::string(17u << 20, 'a')),
                   item("b.txt", std::string(17u << 20, 'a'))},
       "The attachments are too large together (32 MB per message)"},
      {json::array{item("p.bmp", "BM\x01\x02", "image/BMP")},
       "p.bmp isn't a format the Agent can read: images, PDF, Excel / CSV and text files work"},
      {json::array{item("report", std::string("PK\x03\x04\0\0", 6), "")},
       "report isn't a format the Agent can read: images, PDF, Excel / CSV and text files work"},
      {json::array{item("data.xlsx", "id,name\n")},
       "Couldn't read data.xlsx: Cannot detect file format"},
      {json::array{item("report.xlsx", png)}, ""},
  };
  for (const auto& c : cases) {
    auto batch = read_attachments(c.request);
    if (c.error.empty()) {
      EXPECT_TRUE(batch) << json::serialize(c.request).substr(0, 200) << " "
                         << batch.error().message;
    } else {
      ASSERT_FALSE(batch) << json::serialize(c.request).substr(0, 200);
      EXPECT_EQ(batch.error().message, c.error);
    }
  }
}

TEST(Attachments, BlocksAndInfos) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
  const std::string jpeg = "\xFF\xD8\xFFjpegdata";
  const std::string small_thumb = "data:image/jpeg;base64," + std::string(2000, 'A');
  json::array request{
      json::object{{"name", "a.png"},
                   {"data", "data:image/png;base64," + base::base64_encode(png)},
                   {"thumb", small_thumb}},
      json::object{{"data", " " + base::base64_encode(png) + "\n"}, {"thumb", "https://x/y.png"}},
      item("photo.jpg", jpeg, "image/png"),
      json::object{{"name", "notes.txt"},
                   {"data", base::base64_encode(std::string_view("%PDF-1.4"))},
                   {"thumb", "data:image/png;base64," + std::string(98'304 - 22, 'A')}},
      item("t.csv", "a,b\n", "TEXT/CSV"),
  };
  auto batch = read_attachments(request);
  ASSERT_TRUE(batch) << batch.error().message;
  ASSERT_EQ(batch->blocks.size(), 5u);
  EXPECT_EQ(batch->blocks[0], batch->blocks[1]);
  EXPECT_EQ(json::serialize(batch->blocks[0]),
            R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":")" +
                base::base64_encode(png) + "\"}}");
  EXPECT_EQ(batch->blocks[2].at("source").at("media_type"), "image/jpeg");
  EXPECT_EQ(batch->blocks[3].at("type"), "document");
  EXPECT_EQ(batch->blocks[3].at("title"), "notes.txt");
  EXPECT_EQ(batch->blocks[4].at("text"),
            "<attachment name=\"t.csv\" kind=\"text/csv\" bytes=\"4\">\na,b\n\n</attachment>");
  EXPECT_EQ(json::serialize(batch->infos[0]),
            R"({"name":"a.png","kind":"image","size":12,"thumb":")" + small_thumb + "\"}");
  EXPECT_EQ(batch->infos[1].at("name"), "attachment");
  EXPECT_TRUE(batch->infos[1].at("thumb").is_null());
  EXPECT_TRUE(batch->infos[3].at("thumb").is_null()); // 98,304 bytes is too long
  EXPECT_EQ(batch->infos[3].at("kind"), "pdf");
  EXPECT_EQ(batch->infos[4].at("kind"), "text");
}

} // namespace
} // namespace lanternix::agent::attachments

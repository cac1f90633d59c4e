// Rows read straight from the answer's bytes: the cells kept as sent whatever the cuts of the
// body, what is refused, and a statement's CSV and JSON lines printed from them with every number
// and text exactly as the core sent it.
#include "cli/answer_stream.hpp"
#include "cli/commands.hpp"
#include "cli/row_cells.hpp"
#include "cli/statement_output.hpp"

#include <gtest/gtest.h>
#include <string>

namespace lanternix::cli {
namespace {

const char* kind_name(CellKind kind) {
  switch (kind) {
  case CellKind::null:
    return "null";
  case CellKind::text:
    return "text";
  case CellKind::number:
    return "number";
  case CellKind::boolean:
    return "bool";
  case CellKind::json:
    return "json";
  }
  return "";
}

// The rows read from `array` fed `step` bytes at a time, one line each ("kind:bytes|…"), then
// what followed the array; "failed" or "too large" when it was refused.
std::string read_rows(std::string_view array, std::size_t step, std::size_t max_row = 1 << 10) {
  std::string out;
  RowsReader reader(
      [&](const CellRow& row) {
        for (std::size_t i = 0; i < row.size(); ++i) {
          out += i > 0 ? "|" : "";
          out += kind_name(row.kind(i));
          out += ':';
          out += row.bytes(i);
        }
        out += '\n';
      },
      max_row);
  reader.restart();
  std::size_t at = 0;
  while (at < array.size() && !reader.done()) {
    const std::string_view piece = array.substr(at, std::min(step, array.size() - at));
    const std::size_t used = reader.write(piece);
    at += used;
    if (reader.too_large()) {
      return "too large";
    }
    if (reader.failed()) {
      return "failed";
    }
  }
  return reader.done() ? out + "rest " + std::string(array.substr(at)) : out + "open";
}

TEST(LanxRowCells, CellsAsSentAtEveryCut) {
  struct Case {
    std::string array;
    std::string_view read;
  };
  const Case cases[] = {
      {"[]x", "rest x"},
      {R"([[1,"a",null,true,false]],)", "number:1|text:a|null:null|bool:true|bool:false\nrest ,"},
      {R"( [ [ -0.5e+10 , "x\"y" ] , [ ] ] )", "number:-0.5e+10|text:x\\\"y\n\nrest  "},
      {R"([[90.28571428571429,1e+21,18446744073709551615,"é\u00e9\ud83d\ude00"]])",
       "number:90.28571428571429|number:1e+21|number:18446744073709551615|"
       "text:é\\u00e9\\ud83d\\ude00\nrest "},
      {R"([[{"a": [1, "]}"]},[]]])", "json:{\"a\":[1,\"]}\"]}|json:[]\nrest "},
      {R"([[1]"x")", "failed"},
      {R"([[01]])", "failed"},
      {R"([[1.]])", "failed"},
      {R"([[nul]])", "failed"},
      {R"([[1,]])", "failed"},
      {R"([["a\x"]])", "failed"},
      {"[[\"a\nb\"]]", "failed"},
      {R"([[{"a":1]]])", "failed"},
      {R"([1])", "failed"},
      {R"([[")" + std::string(2000, 'x') + R"("]])", "too large"},
  };
  for (const auto& each : cases) {
    for (const std::size_t step :
         {std::size_t{1}, std::size_t{2}, std::size_t{5}, each.array.size()}) {
      EXPECT_EQ(read_rows(each.array, step), each.read) << each.array << ", step " << step;
    }
  }
}

TEST(LanxRowCells, UnescapedTexts) {
  struct Case {
    std::string_view escaped;
    std::string_view text;
  };
  const Case cases[] = {
      {R"(plain)", "plain"},
      {R"(a\"b\\c\/d)", "a\"b\\c/d"},
      {R"(\b\f\n\r\t)", "\b\f\n\r\t"},
      {R"(\u00e9\u20ac\ud83d\ude00)", "é€😀"},
      {R"(\ud83dx\ude00)", "\xEF\xBF\xBDx\xEF\xBF\xBD"}, // halves of a pair, alone
  };
  for (const auto& each : cases) {
    std::string out;
    append_unescaped(out, each.escaped);
    EXPECT_EQ(out, each.text) << each.escaped;
  }
}

// A statement's answer, printed as lanx prints it when the rows arrive as cells.
std::string printed(std::string_view cells, Format format, std::size_t step) {
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"copy"}],)"
      R"("structuredContent":{"results":[{"columns":[{"name":"n"},{"name":"s"},{"name":"n"}],)"
      R"("rows":[)" +
      std::string(cells) + R"(],"truncated":false}]}}})";
  std::string out;
  Streams streams{[&](std::string_view text) { out += text; }, [](std::string_view) {}, {}, false};
  Output output(streams, std::nullopt, std::nullopt);
  StatementPrinter printer(output, format, false);
  AnswerStream stream(false, 1 << 20, printer.sinks());
  for (std::size_t at = 0; at < body.size(); at += step) {
    EXPECT_TRUE(stream.write(std::string_view(body).substr(at, step)));
  }
  EXPECT_TRUE(stream.finish());
  EXPECT_TRUE(output.finish());
  return out;
}

// float8, bigint and numeric edge values and texts that CSV must quote, in CSV and JSON lines:
// numbers digit for digit as the core sent them, texts unescaped for CSV and as sent for JSON.
TEST(LanxRowCells, NumbersAndTextsPrintAsSent) {
  struct Case {
    std::string_view row; // n, s, then the second n
    std::string_view csv;
    std::string_view jsonl;
  };
  const Case cases[] = {
      {R"([90.28571428571429,"a,b",1])", "90.28571428571429,\"a,b\",1", R"({"n":1,"s":"a,b"})"},
      {R"([1.7976931348623157e+308,"say \"hi\"",5e-324])",
       "1.7976931348623157e+308,\"say \"\"hi\"\"\",5e-324", R"({"n":5e-324,"s":"say \"hi\""})"},
      {R"([-9223372036854775808,"two\nlines",18446744073709551615])",
       "-9223372036854775808,\"two\nlines\",18446744073709551615",
       R"({"n":18446744073709551615,"s":"two\nlines"})"},
      {R"([9007199254740993,"12345678901234567890.123",-0.30000000000000004])",
       "9007199254740993,12345678901234567890.123,-0.30000000000000004",
       R"({"n":-0.30000000000000004,"s":"12345678901234567890.123"})"},
      {R"([null,{"k":[1.10,"v"]},true])", ",\"{\"\"k\"\":[1.10,\"\"v\"\"]}\",true",
       R"({"n":true,"s":{"k":[1.10,"v"]}})"},
  };
  for (const auto& each : cases) {
    for (const std::size_t step : {std::size_t{3}, std::size_t{1} << 20}) {
      EXPECT_EQ(printed(each.row, Format::csv, step), "n,s,n\n" + std::string(each.csv) + "\n")
          << each.row;
      EXPECT_EQ(printed(each.row, Format::jsonl, step), std::string(each.jsonl) + "\n") << each.row;
    }
  }
}

} // namespace
} // namespace lanternix::cli

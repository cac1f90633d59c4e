// Reading an answer as it arrives: the pieces a sink is handed and the message kept, whatever
// the cuts of the body; what is held staying small while many rows pass; and the client taking
// an answer larger than its cap when its rows go to a sink (against a stand-in HTTP server).
#include "base/json_text.hpp"
#include "cli/answer_stream.hpp"
#include "cli/mcp_client.hpp"
#include "testing/peers/cloud/cloud_standin.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace lanternix::cli {
namespace {

namespace json = boost::json;
using base::to_json_text;

const char* piece_name(Piece piece) {
  switch (piece) {
  case Piece::columns:
    return "columns";
  case Piece::row:
    return "row";
  case Piece::doc:
    return "doc";
  case Piece::result:
    return "result";
  }
  return "";
}

struct Read {
  std::vector<std::string> pieces; // "kind text" in the order handed over
  std::string kept;                // the message's text, "none" when there is none
  bool held_too_much = false;
};

// The body fed in parts of `cut` bytes (all of it at once for 0).
Read read_in_parts(bool event_stream, std::string_view body, std::size_t cut,
                   std::size_t max_held = 1 << 20, bool with_sink = true) {
  Read read;
  PieceSink sink;
  if (with_sink) {
    sink = [&](Piece piece, json::value&& value) {
      read.pieces.push_back(std::string(piece_name(piece)) + " " + to_json_text(value));
    };
  }
  AnswerStream stream(event_stream, max_held, {sink, {}});
  const std::size_t step = cut == 0 ? body.size() : cut;
  for (std::size_t at = 0; at < body.size() && !read.held_too_much; at += step) {
    read.held_too_much = !stream.write(body.substr(at, step));
  }
  const auto message = stream.finish();
  read.kept = message ? to_json_text(*message) : "none";
  return read;
}

const std::string answer =
    R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"a copy"}],)"
    R"("isError":false,"structuredContent":{"results":[)"
    R"({"columns":[{"name":"n"},{"name":"s"}],"rows":[[90.28571428571429,"a\"b"],)"
    R"([9223372036854775807,null]],"docs":null,"truncated":true},)"
    R"({"columns":[],"rows":null,"docs":[{"a":[1,{"b":2}]}],"text":null}],"summary":"3 rows"}}})";

const std::vector<std::string> answer_pieces = {
    R"(columns [{"name":"n"},{"name":"s"}])",
    R"(row [90.28571428571429,"a\"b"])",
    R"(row [9223372036854775807,null])",
    R"(result {"columns":[{"name":"n"},{"name":"s"}],"rows":[],"docs":null,"truncated":true})",
    R"(columns [])",
    R"(doc {"a":[1,{"b":2}]})",
    R"(result {"columns":[],"rows":null,"docs":[],"text":null})",
};

const std::string answer_kept =
    R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"a copy"}],)"
    R"("isError":false,"structuredContent":{"results":[],"summary":"3 rows"}}})";

TEST(LanxAnswerStream, PiecesAndTheMessageAtEveryCut) {
  const std::string error_answer =
      R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"no"}],)"
      R"("isError":true,"structuredContent":{"error":{"code":"forbidden","message":"no"}}}})";
  // Results anywhere but under the tool's structured content are not pieces.
  const std::string elsewhere = R"({"id":5,"result":{"results":[{"rows":[[1]]}]}})";
  // The message split over two data lines, after keep-alive comments and CR LF line ends.
  const std::string split_at = R"("results":[)";
  const std::size_t split = answer.find(split_at) + split_at.size();
  const std::string stream =
      ": keepalive\r\n\r\n: keepalive\n\nevent: message\r\ndata: " + answer.substr(0, split) +
      "\r\ndata:" + answer.substr(split) + "\r\n\r\n";
  struct Case {
    std::string name;
    bool event_stream;
    std::string body;
    std::vector<std::string> pieces;
    std::string kept;
  };
  const Case cases[] = {
      {"json", false, answer, answer_pieces, answer_kept},
      {"event stream", true, stream, answer_pieces, answer_kept},
      {"an event stream without its last blank line", true, "data: " + answer, answer_pieces,
       answer_kept},
      {"a tool's error", false, error_answer, {}, error_answer},
      {"results elsewhere", false, elsewhere, {}, elsewhere},
      {"not json", false, R"({"id":)", {}, "none"},
      {"only comments", true, ": keepalive\n\n", {}, "none"},
  };
  for (const auto& each : cases) {
    for (const std::size_t cut : {0, 1, 2, 3, 7, 64}) {
      const Read read = read_in_parts(each.event_stream, each.body, cut);
      EXPECT_FALSE(read.held_too_much) << each.name;
      EXPECT_EQ(read.pieces, each.pieces) << each.name << ", cut " << cut;
      EXPECT_EQ(read.kept, each.kept) << each.name << ", cut " << cut;
    }
  }
}

// A tool's answer as the server sends it: its text copy first, then the object itself.
std::string sent_answer(std::string_view head, std::string_view answer_text, bool failed,
                        std::string_view structured) {
  return std::string(head) + R"({"content":[{"type":"text","text":)" +
         to_json_text(json::value(answer_text)) + R"(}],"isError":)" + (failed ? "true" : "false") +
         R"(,"structuredContent":)" + std::string(structured) + "}}";
}

// The rows are read from the text copy, which the server sends as the tool reads them: every
// piece is handed on before the structured content has come, which is then skipped; a failure
// after the first rows keeps them and ends with the error.
TEST(LanxAnswerStream, TheRowsAreReadFromTheTextCopyAsItComes) {
  const std::string head = R"({"jsonrpc":"2.0","id":3,"result":)";
  const std::string structured = answer.substr(answer.find(R"({"results")"));
  const std::string answer_text = structured.substr(0, structured.size() - 2);
  const std::string kept_answer = R"({"results":[],"summary":"3 rows"})";
  const std::string error = R"({"error":{"code":"engine","message":"row 3 failed"}})";
  const std::string brackets =
      R"({"results":[{"columns":[{"name":"[{"}],"rows":[["]}\\\"[{\\"]]}],"summary":"]"})";
  const std::vector<std::string> brackets_pieces = {
      R"(columns [{"name":"[{"}])",
      R"(row ["]}\\\"[{\\"])",
      R"(result {"columns":[{"name":"[{"}],"rows":[]})",
  };
  const std::string cut_short = answer_text.substr(0, answer_text.find(R"(,[9223372036854775807)"));
  struct Case {
    std::string name;
    std::string body;
    std::size_t pieces_before; // handed on once the text copy has come
    std::vector<std::string> pieces;
    std::string kept;
  };
  const std::vector<std::string> first_row(answer_pieces.begin(), answer_pieces.begin() + 2);
  const Case cases[] = {
      {"whole", sent_answer(head, answer_text, false, answer_text), answer_pieces.size(),
       answer_pieces, sent_answer(head, answer_text, false, kept_answer)},
      {"failed after a row", sent_answer(head, cut_short, true, error), 2, first_row,
       sent_answer(head, cut_short, true, error)},
      {"an error",
       sent_answer(head, error, true, error),
       0,
       {},
       sent_answer(head, error, true, error)},
      // Brackets, quotes and backslashes inside a skipped string do not end it.
      {"brackets in texts", sent_answer(head, brackets, false, brackets), 3, brackets_pieces,
       sent_answer(head, brackets, false, R"({"results":[],"summary":"]"})")},
      // A structured content that came first is the answer; its copy after it is not read.
      {"the copy after the structured content",
       head + R"({"structuredContent":)" + answer_text + R"(,"content":[{"type":"text","text":)" +
           to_json_text(json::value(answer_text)) + "}]}}",
       answer_pieces.size(), answer_pieces,
       head + R"({"structuredContent":)" + kept_answer + R"(,"content":[{"type":"text","text":)" +
           to_json_text(json::value(answer_text)) + "}]}}"},
  };
  for (const auto& each : cases) {
    // Past the text copy's closing quote (a copy after the structured content: all the body).
    const std::size_t before = std::min(each.body.find("}],\"isError\""), each.body.size());
    for (const std::size_t cut : {0, 1, 2, 3, 7, 64}) {
      std::vector<std::string> pieces;
      AnswerStream stream(false, 1 << 20,
                          {[&](Piece piece, json::value&& value) {
                             pieces.push_back(std::string(piece_name(piece)) + " " +
                                              to_json_text(value));
                           },
                           {}});
      const auto feed = [&](std::string_view bytes) {
        const std::size_t step = cut == 0 ? bytes.size() : cut;
        for (std::size_t at = 0; at < bytes.size(); at += step) {
          ASSERT_TRUE(stream.write(bytes.substr(at, step)));
        }
      };
      feed(std::string_view(each.body).substr(0, before));
      EXPECT_EQ(pieces.size(), each.pieces_before) << each.name << ", cut " << cut;
      feed(std::string_view(each.body).substr(before));
      EXPECT_EQ(pieces, each.pieces) << each.name << ", cut " << cut;
      const auto message = stream.finish();
      ASSERT_TRUE(message) << each.name << ", cut " << cut;
      EXPECT_EQ(to_json_text(*message), each.kept) << each.name << ", cut " << cut;
    }
  }
}

// 20,000 rows of about 50 bytes and a text copy of a megabyte pass through a reader that may
// hold 128 KiB: the rows are handed on, the copy's first 64 KiB kept; without a sink the same
// answer is too much.
std::string large_answer(std::size_t rows) {
  std::string body = R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":")" +
                     std::string(1 << 20, 'x') +
                     R"("}],"structuredContent":{"results":[{"columns":[{"name":"n"},)"
                     R"({"name":"label"}],"rows":[)";
  for (std::size_t i = 0; i < rows; ++i) {
    body +=
        (i > 0 ? ",[" : "[") + std::to_string(i) + R"(,"a row of some forty characters of text"])";
  }
  return body + "]}]}}}";
}

TEST(LanxAnswerStream, WhatIsHeldStaysSmallWhileRowsPass) {
  constexpr std::size_t rows = 20'000;
  const std::string body = large_answer(rows);
  constexpr std::size_t cap = 128u << 10;
  ASSERT_GT(body.size(), 8 * cap);
  const Read streamed = read_in_parts(false, body, 16384, cap);
  ASSERT_FALSE(streamed.held_too_much);
  ASSERT_EQ(streamed.pieces.size(), rows + 2);
  EXPECT_EQ(streamed.pieces[1], R"(row [0,"a row of some forty characters of text"])");
  const auto kept = json::parse(streamed.kept);
  EXPECT_EQ(kept.at("result").at("content").at(0).at("text").as_string().size(), 64u << 10);

  EXPECT_TRUE(read_in_parts(false, body, 16384, cap, false).held_too_much);
  // A single row larger than the cap is too much too.
  const std::string wide_row = R"({"result":{"structuredContent":{"results":[{"rows":[[")" +
                               std::string(cap + 1, 'y') + R"("]]}]}}})";
  EXPECT_TRUE(read_in_parts(false, wide_row, 4096, cap).held_too_much);
}

TEST(LanxClient, AnAnswerPastTheCapIsReadWhenItsRowsGoToASink) {
  lanternix::testing::CloudStandIn server;
  constexpr std::size_t rows = 20'000;
  server.fail("POST /mcp", lanternix::testing::CloudFault{200, R"({"id":1,"result":{}})", {}, -1});
  McpClient client(Endpoint{server.base_url() + "/mcp", "lanx_T"}, 256u << 10);
  ASSERT_TRUE(client.connect());
  server.fail("POST /mcp", lanternix::testing::CloudFault{200, large_answer(rows), {}, -1});
  std::size_t seen = 0;
  auto answer = client.call_tool(
      "query", json::object{},
      {[&](Piece piece, json::value&&) { seen += piece == Piece::row ? 1 : 0; }, {}});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(seen, rows);
  EXPECT_EQ(to_json_text(*answer), R"({"results":[]})");
}

} // namespace
} // namespace lanternix::cli

// The RESP reader and the connect against the scripted stand-in: broken and partial replies,
// every RESP3 type, element and byte limits that keep the stream in step, and the version
// probes of servers that answer INFO differently.
#include "engines/redis/browse.hpp"
#include "engines/redis/ops.hpp"
#include "engines/redis/run.hpp"
#include "engines/redis/tests/redis_test_util.hpp"
#include "testing/peers/resp_standin.hpp"

#include <cmath>
#include <gtest/gtest.h>

namespace lanternix::engines {
namespace {

namespace asio = boost::asio;
using lanternix::testing::RespAnswer;
using lanternix::testing::RespCommand;
using lanternix::testing::RespStandIn;
using redis_test::run;

class RespWire : public ::testing::Test {
protected:
  // Besides running before each test, this is called by hand to get a new connection once a broken
  // reply has left the old one unusable.
  void SetUp() override {
    RedisSettings settings;
    settings.host = "127.0.0.1";
    settings.port = standin.port();
    settings.timeout = std::chrono::milliseconds(5000);
    auto opened = run(redis_connect(settings));
    ASSERT_TRUE(opened) << engine_error_text(opened.error());
    conn = std::move(*opened);
  }

  // The stand-in answers the command X with `bytes`; the reply read with `limits`.
  EngineResult<RespReply> reply_to(std::string bytes, ReadLimits& limits) {
    standin.reply("X", std::move(bytes));
    // The lambda captures nothing and takes its state as parameters, because a coroutine does not
    // keep its lambda's captures alive. The references stay valid since run drives the coroutine
    // to its end within this statement.
    return run([](RespConn& c, ReadLimits& l) -> asio::awaitable<EngineResult<RespReply>> {
      const RespArgs command{"X"};
      if (auto written = co_await resp_write(c, command); !written) {
        co_return std::unexpected(written.error());
      }
      if (auto flushed = co_await resp_flush(c); !flushed) {
        co_return std::unexpected(flushed.error());
      }
      // The limits go in by reference, so a caller can read the truncated flag after the reply.
      co_return co_await resp_read(c, l);
    }(*conn, limits));
  }

  // For tests that ignore truncation: the limits are local, and their flag is lost on return.
  EngineResult<RespReply> reply_to(std::string bytes) {
    ReadLimits limits = internal_limits();
    return reply_to(std::move(bytes), limits);
  }

  // Declared before conn and so destroyed after it: the connection closes while its server still
  // exists.
  RespStandIn standin;
  std::unique_ptr<RespConn> conn;
};

TEST_F(RespWire, BrokenRepliesAreConnectErrors) {
  EXPECT_EQ(reply_to("?what\r\n").error(), connect_error("unexpected RESP type byte '?'"));
}

TEST_F(RespWire, BadLengthShowsThePayloadQuoted) {
  EXPECT_EQ(reply_to("$abc\r\n").error(), connect_error("bad RESP length \"abc\""));
}

TEST_F(RespWire, EmptyLine) {
  EXPECT_EQ(reply_to("\r\n").error(), connect_error("empty reply line"));
}

// Ten bytes are announced and three arrive before the close, so the reader must fail instead of
// returning the short text.
TEST_F(RespWire, StreamEndingInsideABulkIsEarlyEof) {
  standin.on("X",
             [](const RespCommand&, RespAnswer& answer) { answer.send("$10\r\nabc").close(); });
  auto reply = run(redis_roundtrip(*conn, {"X"}));
  EXPECT_EQ(reply.error(), connect_error("early eof"));
}

TEST_F(RespWire, PartialLineAtEndOfStreamIsNoReply) {
  standin.on("X", [](const RespCommand&, RespAnswer& answer) { answer.send("+OK").close(); });
  EXPECT_EQ(run(redis_roundtrip(*conn, {"X"})).error(), connect_error("early eof"));
}

// Closing before a single byte has its own message, apart from the early eof of a reply that has
// begun.
TEST_F(RespWire, ServerClosingBeforeReplying) {
  standin.on("X", [](const RespCommand&, RespAnswer& answer) { answer.close(); });
  EXPECT_EQ(run(redis_roundtrip(*conn, {"X"})).error(),
            connect_error("connection closed by server"));
}

// The two RESP2 nils stay distinct values, and RESP3's single null maps to the bulk one. A length
// of 0 is an empty text, not a nil.
TEST_F(RespWire, NilsAndEmptyBulk) {
  EXPECT_EQ(*reply_to("$-1\r\n"), resp_nil_bulk());
  EXPECT_EQ(*reply_to("*-1\r\n"), resp_nil_array());
  EXPECT_EQ(*reply_to("$0\r\n\r\n"), resp_bulk(""));
  EXPECT_EQ(*reply_to("_\r\n"), resp_nil_bulk());
}

TEST_F(RespWire, Resp3Types) {
  // A map is flattened: two pairs become four elements, key before value.
  EXPECT_EQ(*reply_to("%2\r\n+a\r\n:1\r\n+b\r\n:2\r\n"),
            resp_array({resp_simple("a"), resp_integer(1), resp_simple("b"), resp_integer(2)}));
  EXPECT_EQ(*reply_to("|1\r\n+key\r\n+value\r\n+real\r\n"), resp_simple("real"));
  // An attribute is read and dropped even inside an array, and does not count towards the array's
  // two elements.
  EXPECT_EQ(*reply_to("*2\r\n|1\r\n+k\r\n+v\r\n:1\r\n:2\r\n"),
            resp_array({resp_integer(1), resp_integer(2)}));
  // The 15 bytes include the four of the txt: prefix, which is cut. The next reply is too short to
  // have one and is kept whole.
  EXPECT_EQ(*reply_to("=15\r\ntxt:hello world\r\n"), resp_bulk("hello world"));
  EXPECT_EQ(*reply_to("=2\r\nab\r\n"), resp_bulk("ab"));
  EXPECT_EQ(*reply_to("~2\r\n:1\r\n>1\r\n+p\r\n"),
            resp_array({resp_integer(1), resp_array({resp_simple("p")})}));
  // The number exceeds 64 bits, so its digits are kept as text.
  EXPECT_EQ(*reply_to("(12345678901234567890\r\n"), resp_simple("12345678901234567890"));
  EXPECT_EQ(*reply_to("!7\r\nERR bad\r\n"), resp_error("ERR bad"));
  EXPECT_EQ(*reply_to("#t\r\n"), resp_boolean(true));
  EXPECT_EQ(*reply_to("#f\r\n"), resp_boolean(false));
  EXPECT_TRUE(std::isinf(reply_to(",inf\r\n")->number));
  // Text that is no number reads as NaN, not as an error. NaN differs even from itself, hence the
  // check on the field.
  EXPECT_TRUE(std::isnan(reply_to(",abc\r\n")->number));
  EXPECT_EQ(reply_to(",1.5\r\n")->number, 1.5);
}

TEST_F(RespWire, ElementsBeyondTheCapAreReadAndDropped) {
  ReadLimits limits{.max_elements = 3};
  // The cap of 3 keeps a, b and c. The fourth element is an array, so dropping it means reading
  // its children too; leftover bytes would be taken for the reply to the PING below.
  auto reply =
      reply_to("*5\r\n$1\r\na\r\n$1\r\nb\r\n$1\r\nc\r\n*2\r\n$1\r\nd\r\n:1\r\n$1\r\ne\r\n", limits);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, resp_array({resp_bulk("a"), resp_bulk("b"), resp_bulk("c")}));
  EXPECT_TRUE(limits.truncated);
  EXPECT_EQ(*run(redis_roundtrip(*conn, {"PING"})), resp_simple("PONG"));

  // The cap holds for each array by itself: outer and inner have two elements each, so nothing is
  // cut although three integers arrive.
  ReadLimits nested{.max_elements = 2};
  EXPECT_EQ(*reply_to("*2\r\n*2\r\n:1\r\n:2\r\n:3\r\n", nested),
            resp_array({resp_array({resp_integer(1), resp_integer(2)}), resp_integer(3)}));
  EXPECT_FALSE(nested.truncated);
}

TEST_F(RespWire, DepthAndLineLengthAreBounded) {
  std::string deep;
  // 200 levels are well past the limit of 128, so the reader gives up with part of the reply
  // unread.
  for (int i = 0; i < 200; ++i) {
    deep += "*1\r\n";
  }
  EXPECT_EQ(reply_to(deep + ":1\r\n").error(),
            connect_error("RESP reply nested deeper than 128 levels"));

  // The unread rest of the deep reply would be taken for the next answer, so the second half needs
  // a new connection.
  SetUp();
  standin.on("X", [](const RespCommand&, RespAnswer& answer) {
    answer.send("+").stream(2 * 1048576, 'a').send("\r\n");
  });
  EXPECT_EQ(run(redis_roundtrip(*conn, {"X"})).error(),
            connect_error("RESP reply line longer than 1048576 bytes"));
}

// 300 MiB streamed by the stand-in: the reader keeps 256 MiB, skips the rest in chunks and
// reads the next reply in step.
TEST_F(RespWire, HugeBulkIsCutToTheBudgetAndTheStreamStaysInStep) {
  // Being constexpr, size can be used in the handler below without a capture.
  constexpr std::uint64_t size = 300ull * 1048576;
  standin.on("BIG", [](const RespCommand&, RespAnswer& answer) {
    answer.send("$" + std::to_string(size) + "\r\n").stream(size).send("\r\n");
  });
  auto reply = run([](RespConn& c) -> asio::awaitable<EngineResult<std::pair<std::size_t, bool>>> {
    const RespArgs big_command{"BIG"};
    co_await resp_write(c, big_command);
    co_await resp_flush(c);
    ReadLimits limits = internal_limits();
    auto big = co_await resp_read(c, limits);
    if (!big) {
      co_return std::unexpected(big.error());
    }
    // Only the length and the flag leave the coroutine; the large text is freed with it.
    co_return std::pair{big->text.size(), limits.truncated};
  }(*conn));
  ASSERT_TRUE(reply) << engine_error_text(reply.error());
  EXPECT_EQ(reply->first, internal_byte_budget);
  EXPECT_TRUE(reply->second);
  EXPECT_EQ(*run(redis_roundtrip(*conn, {"PING"})), resp_simple("PONG"));
}

// Clients through connect

Connected<RedisClient> connected(RespStandIn& standin) {
  auto client = redis_test::connect_now(redis_test::loopback_params(standin.port()));
  // EXPECT is used because ASSERT returns without a value, which a function with a result does not
  // allow.
  EXPECT_TRUE(client) << engine_error_text(client.error());
  return std::move(*client);
}

TEST(RedisStandIn, HelloStandsInForAnInfoWithoutVersion) {
  RespStandIn standin;
  // The nine bytes are a header line without a version, which makes the connect turn to HELLO.
  standin.reply("INFO", "$9\r\n# Server\n\r\n");
  standin.reply("HELLO", "*6\r\n$6\r\nserver\r\n$6\r\nvalkey\r\n$7\r\nversion\r\n$5\r\n8.1.0\r\n"
                         "$4\r\nmode\r\n$10\r\nstandalone\r\n");
  auto client = connected(standin);
  EXPECT_EQ(client.version, "8.1.0");
  EXPECT_EQ(client.major, 8u);
  EXPECT_TRUE(client.caps.at("valkey"));
  EXPECT_EQ(standin.count("HELLO"), 1u);
  // The connection used for the probes ends up idle in the pool, ready for the first command.
  EXPECT_EQ(client.client.pool->idle_count(), 1u);
}

TEST(RedisStandIn, UnknownVersionWhenHelloFailsToo) {
  RespStandIn standin;
  standin.reply("INFO", "-ERR no\r\n");
  auto client = connected(standin);
  EXPECT_EQ(client.version, "unknown");
  EXPECT_EQ(client.major, 0u);
  // Major 0 ranks below the version that brought MEMORY USAGE, so an unknown server is treated as
  // lacking it.
  EXPECT_FALSE(client.caps.at("memory_usage"));
}

// Before version 6 SCAN takes no TYPE, so the filter applies to the TYPE answers alone;
// MEMORY USAGE exists from version 4 on.
TEST(RedisStandIn, OldMajorsScanWithoutTypeAndFilterThemselves) {
  struct Case {
    std::string version;
    // The size expected for key a; none where the server is too old to be asked.
    std::optional<std::uint64_t> size;
  };
  for (const Case& old : {Case{"5.0.14", 48}, Case{"3.2.12", std::nullopt}}) {
    SCOPED_TRACE(old.version);
    RespStandIn standin;
    const std::string info = "redis_version:" + old.version + "\n";
    standin.reply("INFO", "$" + std::to_string(info.size()) + "\r\n" + info + "\r\n");
    standin.reply("SCAN", "*2\r\n$1\r\n0\r\n*2\r\n$1\r\na\r\n$1\r\nb\r\n");
    standin.on("TYPE", [](const RespCommand& command, RespAnswer& answer) {
      answer.send(command.at(1) == "a" ? "+hash\r\n" : "+string\r\n");
    });
    standin.reply("TTL", ":-1\r\n");
    standin.reply("MEMORY", ":48\r\n");
    standin.reply("DBSIZE", ":2\r\n");
    auto client = connected(standin);
    EXPECT_FALSE(client.client.scan_type);
    auto page = redis_test::run(redis_scan(client.client, "", "", "", "HASH", 0));
    ASSERT_TRUE(page) << engine_error_text(page.error());
    // scanned counts both keys the server returned, before the filter leaves one.
    EXPECT_EQ(page->scanned, 2u);
    ASSERT_EQ(page->keys.size(), 1u);
    EXPECT_EQ(page->keys[0].key, "a");
    EXPECT_EQ(page->keys[0].size, old.size);
    EXPECT_EQ(page->total, 2u);
    // Sizes are requested for both keys, including the one the filter drops, hence two calls for
    // one result.
    EXPECT_EQ(standin.count("MEMORY"), old.size ? 2u : 0u);
    std::vector<RespCommand> scans;
    for (const auto& command : standin.received()) {
      if (!command.empty() && command[0] == "SCAN") {
        scans.push_back(command);
      }
    }
    // The empty pattern goes out as MATCH * and the 0 as COUNT 1. Cursor 0 in the answer ends the
    // scan after one call.
    EXPECT_EQ(scans, (std::vector<RespCommand>{{"SCAN", "0", "MATCH", "*", "COUNT", "1"}}));
  }
}

// The console's 64 MiB budget: the reply is cut, flagged, and the next command reads in step.
TEST(RedisStandIn, ConsoleRunCutsAHugeReplyAndStaysInStep) {
  RespStandIn standin;
  // One MiB over the budget, so the cut must happen and a remainder must be skipped.
  constexpr std::uint64_t size = console_byte_budget + 1048576;
  standin.on("GET", [](const RespCommand&, RespAnswer& answer) {
    answer.send("$" + std::to_string(size) + "\r\n").stream(size, 'y').send("\r\n");
  });
  auto client = connected(standin);
  // 65 MiB through loopback: the run may take its time on a loaded machine.
  const RunOptions patient{.timeout_ms = 300000};
  auto results = redis_test::run(redis_run(client.client, "", "GET big\nPING", patient));
  ASSERT_TRUE(results) << engine_error_text(results.error());
  ASSERT_EQ(results->size(), 2u);
  EXPECT_TRUE((*results)[0].truncated);
  EXPECT_EQ((*results)[0].rows[0][0].as_string().size(), console_byte_budget);
  EXPECT_EQ((*results)[1].text, "PONG");
  EXPECT_FALSE((*results)[1].truncated);
}

// Distinct keys of the write commands go out in EXISTS batches of at most 500.
TEST(RedisStandIn, WriteEstimateBatchesExists) {
  RespStandIn standin;
  // Each key asked about is reported as existing, so the estimate equals the number of names sent.
  standin.on("EXISTS", [](const RespCommand& command, RespAnswer& answer) {
    answer.send(":" + std::to_string(command.size() - 1) + "\r\n");
  });
  auto client = connected(standin);
  std::string text;
  for (int i = 0; i < 1200; ++i) {
    text += "DEL k" + std::to_string(i) + " k" + std::to_string(i % 7) + "\n";
  }
  auto estimate = redis_test::run(redis_preview_write(client.client, "", text));
  ASSERT_TRUE(estimate) << engine_error_text(estimate.error());
  EXPECT_EQ(*estimate, 1200u);
  std::vector<std::size_t> batches;
  for (const auto& command : standin.received()) {
    if (!command.empty() && command[0] == "EXISTS") {
      batches.push_back(command.size() - 1);
    }
  }
  EXPECT_EQ(batches, (std::vector<std::size_t>{500, 500, 200}));
}

} // namespace
} // namespace lanternix::engines

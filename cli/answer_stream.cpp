#include "cli/answer_stream.hpp"

#include "cli/content_cut.hpp"
#include "cli/escaped_text.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

namespace lanternix::cli {
namespace {

namespace json = boost::json;
using boost::system::error_code;

// Of the text copy of a streamed answer, the bytes kept: enough for an error's words.
constexpr std::size_t kept_text_bytes = 64u << 10;
// What a value other than a text or a key is counted as towards what is held.
constexpr std::size_t held_per_value = 16;

// Where a value starts in the answer, as far as the sink cares.
enum class Spot { kept, result, columns, row, doc };

// One open object or array of the text being read.
struct Frame {
  bool object = false;
  std::string key;          // in an object: the member being read
  bool key_complete = true; // the next key part starts a new key
  std::size_t dropped = 0;  // in an array: elements handed to the sink, not kept
};

// A value being built apart from the rest: the kept message, or one piece for the sink.
struct Builder {
  json::value_stack stack;
  Spot spot = Spot::kept;
  std::size_t depth = 0; // open containers around the value's start
  std::size_t bytes = 0; // counted towards what is held
};

// Boost.JSON's own value-building handler, but for the doubles, and with the pieces a sink
// takes built apart and handed over.
struct Handler {
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  PieceSink sink;
  ResultsAt results_at = ResultsAt::message;
  std::size_t max_held = 0;
  std::size_t held = 0;
  bool too_large = false;

  std::vector<Frame> frames;
  std::vector<std::unique_ptr<Builder>> builders; // [0] the kept message; reused
  std::size_t open_builders = 0;
  std::string number;       // the parts of a number split across the input
  bool scalar_open = false; // a text or number has begun

  Handler() { reset(); }

  void reset() {
    frames.clear();
    open_builders = 0;
    held = 0;
    scalar_open = false;
    number.clear();
    push_builder(Spot::kept);
  }

  Builder& top() { return *builders[open_builders - 1]; }

  void push_builder(Spot spot) {
    if (builders.size() == open_builders) {
      builders.push_back(std::make_unique<Builder>());
    }
    Builder& builder = *builders[open_builders++];
    builder.stack.reset();
    builder.spot = spot;
    builder.depth = frames.size();
    builder.bytes = 0;
  }

  bool count(std::size_t bytes, error_code& ec) {
    held += bytes;
    top().bytes += bytes;
    if (held > max_held) {
      too_large = true;
      ec = json::error::exception;
      return false;
    }
    return true;
  }

  bool key_is(std::size_t at, std::string_view key) const {
    return frames[at].object && frames[at].key == key;
  }

  // Where a value beginning now sits: result.structuredContent.results[i] (results[i] of an
  // answer) is a result, its columns, rows[j] and docs[j] the pieces inside it.
  Spot spot_of_next() const {
    const std::size_t root = results_at == ResultsAt::message ? 2 : 0;
    if (!sink || frames.size() < root + 2) {
      return Spot::kept;
    }
    if (root > 0 && !(key_is(0, "result") && key_is(1, "structuredContent"))) {
      return Spot::kept;
    }
    if (!key_is(root, "results") || frames[root + 1].object) {
      return Spot::kept;
    }
    if (frames.size() == root + 2) {
      return Spot::result;
    }
    if (frames.size() == root + 3 && key_is(root + 2, "columns")) {
      return Spot::columns;
    }
    if (frames.size() == root + 4 && !frames[root + 3].object) {
      if (key_is(root + 2, "rows")) {
        return Spot::row;
      }
      if (key_is(root + 2, "docs")) {
        return Spot::doc;
      }
    }
    return Spot::kept;
  }

  void begin_value() {
    const Spot spot = spot_of_next();
    if (spot != Spot::kept) {
      push_builder(spot);
    }
  }

  // After a value is complete: a piece that began with it goes to the sink.
  void end_value() {
    if (open_builders == 1 || top().depth != frames.size()) {
      return;
    }
    Builder& done = top();
    json::value value = done.stack.release();
    --open_builders;
    const Spot spot = done.spot;
    if (spot == Spot::columns) {
      sink(Piece::columns, json::value(value));
      replay(top().stack, value); // the result keeps its columns
      top().bytes += done.bytes;
      return;
    }
    held -= done.bytes;
    ++frames.back().dropped;
    sink(spot == Spot::result ? Piece::result
         : spot == Spot::row  ? Piece::row
                              : Piece::doc,
         std::move(value));
  }

  static void replay(json::value_stack& stack, const json::value& value) {
    switch (value.kind()) {
    case json::kind::object:
      for (const auto& member : value.get_object()) {
        stack.push_key(member.key());
        replay(stack, member.value());
      }
      stack.push_object(value.get_object().size());
      return;
    case json::kind::array:
      for (const auto& element : value.get_array()) {
        replay(stack, element);
      }
      stack.push_array(value.get_array().size());
      return;
    case json::kind::string:
      stack.push_string(value.get_string());
      return;
    case json::kind::int64:
      stack.push_int64(value.get_int64());
      return;
    case json::kind::uint64:
      stack.push_uint64(value.get_uint64());
      return;
    case json::kind::double_:
      stack.push_double(value.get_double());
      return;
    case json::kind::bool_:
      stack.push_bool(value.get_bool());
      return;
    case json::kind::null:
      stack.push_null();
      return;
    }
  }

  void open_scalar() {
    if (!scalar_open) {
      begin_value();
      scalar_open = true;
    }
  }
  bool close_scalar(error_code& ec) {
    scalar_open = false;
    if (!count(held_per_value, ec)) {
      return false;
    }
    end_value();
    return true;
  }
  bool begin_container(bool object, error_code& ec) {
    begin_value();
    frames.push_back(Frame{object, {}, true, 0});
    return count(held_per_value, ec);
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code& ec) { return begin_container(true, ec); }
  bool on_object_end(std::size_t n, error_code&) {
    frames.pop_back();
    top().stack.push_object(n);
    end_value();
    return true;
  }
  bool on_array_begin(error_code& ec) { return begin_container(false, ec); }
  bool on_array_end(std::size_t n, error_code&) {
    const std::size_t kept = n - frames.back().dropped;
    frames.pop_back();
    top().stack.push_array(kept);
    end_value();
    return true;
  }
  bool add_key(json::string_view s, bool last, error_code& ec) {
    Frame& frame = frames.back();
    if (frame.key_complete) {
      frame.key.clear();
    }
    frame.key.append(s.data(), s.size());
    frame.key_complete = last;
    if (last) {
      top().stack.push_key(s);
    } else {
      top().stack.push_chars(s);
    }
    return count(s.size(), ec);
  }
  bool on_key_part(json::string_view s, std::size_t, error_code& ec) {
    return add_key(s, false, ec);
  }
  bool on_key(json::string_view s, std::size_t, error_code& ec) { return add_key(s, true, ec); }
  bool on_string_part(json::string_view s, std::size_t, error_code& ec) {
    open_scalar();
    top().stack.push_chars(s);
    return count(s.size(), ec);
  }
  bool on_string(json::string_view s, std::size_t, error_code& ec) {
    open_scalar();
    top().stack.push_string(s);
    return count(s.size(), ec) && close_scalar(ec);
  }
  bool on_number_part(json::string_view s, error_code&) {
    open_scalar();
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, error_code& ec) {
    open_scalar();
    number.clear();
    top().stack.push_int64(i);
    return close_scalar(ec);
  }
  bool on_uint64(std::uint64_t u, json::string_view, error_code& ec) {
    open_scalar();
    number.clear();
    top().stack.push_uint64(u);
    return close_scalar(ec);
  }
  bool on_double(double d, json::string_view s, error_code& ec) {
    open_scalar();
    number.append(s.data(), s.size());
    double exact = 0;
    const auto read = std::from_chars(number.data(), number.data() + number.size(), exact);
    // Out of range for a double (from_chars refuses it): Boost.JSON's infinity stays.
    top().stack.push_double(read.ec == std::errc() ? exact : d);
    number.clear();
    return close_scalar(ec);
  }
  bool on_bool(bool b, error_code& ec) {
    open_scalar();
    top().stack.push_bool(b);
    return close_scalar(ec);
  }
  bool on_null(error_code& ec) {
    open_scalar();
    top().stack.push_null();
    return close_scalar(ec);
  }
  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }
};

bool all_blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

class CopyReader;

// One JSON text fed in parts; with a sink, its text copy of the answer cut short first and read
// as the answer itself as it comes (a message), or its rows taken out (an answer).
class JsonReader {
public:
  JsonReader(std::size_t max_held, AnswerSinks sinks, ResultsAt results = ResultsAt::message);
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;
  ~JsonReader();

  void restart();
  bool too_large() const;

  // False once the text cannot be a JSON value or too much would be held.
  bool write(std::string_view bytes) {
    if (!cutting_) {
      return parse(bytes);
    }
    if (failed_) {
      return false;
    }
    failed_ = !cut_.write(bytes, parse_);
    return !failed_;
  }

  std::optional<json::value> finish();

private:
  bool parse(std::string_view bytes) {
    if (failed_) {
      return false;
    }
    fed_ = fed_ || !all_blank(bytes);
    if (parser_.done()) {
      failed_ = !all_blank(bytes);
      return !failed_;
    }
    error_code error;
    const std::size_t used = parser_.write_some(true, bytes.data(), bytes.size(), error);
    failed_ = error || (used < bytes.size() && !all_blank(bytes.substr(used)));
    return !failed_;
  }

  json::basic_parser<Handler> parser_;
  std::unique_ptr<RowsReader> rows_;
  std::unique_ptr<CopyReader> copy_;
  ContentCut cut_;
  bool cutting_;
  ContentCut::Pass parse_;
  bool failed_ = false;
  bool fed_ = false;
};

// The text copy of a tool's answer, its characters read as the answer. A copy that is no JSON
// object (a tool that answered a text) is read no further; the message then stands as it came.
class CopyReader final : public TextCopy {
public:
  CopyReader(std::size_t max_held, AnswerSinks sinks)
      : reader_(max_held, std::move(sinks), ResultsAt::answer) {}

  void restart() {
    text_.restart();
    reader_.restart();
    answer_.reset();
    failed_ = false;
  }
  bool too_large() const { return reader_.too_large(); }

  bool write(std::string_view escaped) override {
    if (failed_) {
      return true;
    }
    chars_.clear();
    text_.write(escaped, chars_);
    failed_ = !reader_.write(chars_);
    return !failed_ || !reader_.too_large();
  }
  void end() override {
    if (failed_) {
      return;
    }
    chars_.clear();
    text_.end(chars_);
    if (reader_.write(chars_)) {
      answer_ = reader_.finish();
    }
  }
  bool whole() const override { return answer_ && answer_->is_object(); }
  // The answer read whole, taken over.
  std::optional<json::value> take() { return std::exchange(answer_, std::nullopt); }

private:
  EscapedText text_;
  std::string chars_; // of the bytes being read
  JsonReader reader_;
  std::optional<json::value> answer_;
  bool failed_ = false;
};

JsonReader::JsonReader(std::size_t max_held, AnswerSinks sinks, ResultsAt results)
    : parser_(json::parse_options{}),
      rows_(sinks.rows ? std::make_unique<RowsReader>(sinks.rows, max_held) : nullptr),
      copy_(results == ResultsAt::message && (sinks.pieces || sinks.rows)
                ? std::make_unique<CopyReader>(max_held, sinks)
                : nullptr),
      cut_(kept_text_bytes, rows_.get(), results, copy_.get()),
      cutting_(copy_ != nullptr || rows_ != nullptr),
      parse_([this](std::string_view bytes) { return parse(bytes); }) {
  parser_.handler().max_held = max_held;
  parser_.handler().results_at = results;
  parser_.handler().sink = std::move(sinks.pieces);
}

JsonReader::~JsonReader() = default;

void JsonReader::restart() {
  parser_.reset();
  parser_.handler().reset();
  cut_.restart();
  if (copy_) {
    copy_->restart();
  }
  failed_ = false;
  fed_ = false;
}

bool JsonReader::too_large() const {
  return parser_.handler().too_large || (rows_ && rows_->too_large()) ||
         (copy_ && copy_->too_large());
}

std::optional<json::value> JsonReader::finish() {
  if (failed_ || !fed_) {
    return std::nullopt;
  }
  if (!parser_.done()) {
    error_code error;
    parser_.write_some(false, nullptr, 0, error);
    if (error) {
      return std::nullopt;
    }
  }
  json::value message = parser_.handler().builders.front()->stack.release();
  // The structured content skipped for its copy, read already: the copy stands in its place.
  auto answer = copy_ ? copy_->take() : std::nullopt;
  auto* object = message.if_object();
  auto* result = object ? object->if_contains("result") : nullptr;
  auto* structured = result && result->is_object()
                         ? result->get_object().if_contains("structuredContent")
                         : nullptr;
  if (answer && structured && structured->is_null()) {
    *structured = std::move(*answer);
  }
  return message;
}

} // namespace

// An event stream is read a line at a time without holding a line: a "data" line may carry the
// whole answer, so its text goes to the JSON reader as it arrives; the start of every other line
// is looked at only to know that it is not data.
struct AnswerStream::Impl {
  enum class Line { start, data, skipped };

  bool event_stream;
  JsonReader reader;
  Line line = Line::start;
  std::string head;        // the start of a line, until it shows what the line is
  bool event_data = false; // the event being read has data
  bool drop_space = false; // the one space after "data:" is not part of the data
  std::optional<json::value> last;
  bool stopped = false;

  Impl(bool stream, std::size_t max_held, AnswerSinks sinks)
      : event_stream(stream), reader(max_held, std::move(sinks)) {}

  void end_event() {
    if (event_data) {
      if (auto message = reader.finish()) {
        last = std::move(message);
      }
      reader.restart();
    }
    event_data = false;
  }

  bool feed_data(std::string_view bytes) {
    if (drop_space && !bytes.empty()) {
      drop_space = false;
      if (bytes.front() == ' ') {
        bytes.remove_prefix(1);
      }
    }
    // A failed event is skipped; only holding too much ends the reading.
    return reader.write(bytes) || !reader.too_large();
  }

  // The line's start is known: a data line joins the event's data, a blank line ends the event.
  bool decide(bool line_ended) {
    std::string_view start = head;
    if (line_ended && (start.empty() || start == "\r")) {
      end_event();
      return true;
    }
    if (!start.starts_with("data:")) {
      line = line_ended ? Line::start : Line::skipped;
      return true;
    }
    if (event_data && !reader.write("\n")) {
      return !reader.too_large();
    }
    event_data = true;
    drop_space = true;
    line = line_ended ? Line::start : Line::data;
    return feed_data(start.substr(5));
  }

  bool write_stream(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto end = bytes.find('\n');
      const std::string_view part = bytes.substr(0, end);
      const bool line_ended = end != std::string_view::npos;
      bytes = line_ended ? bytes.substr(end + 1) : std::string_view();
      if (line == Line::start) {
        const std::size_t wanted = 5 - std::min<std::size_t>(head.size(), 5);
        head.append(part.substr(0, wanted));
        if (head.size() < 5 && !line_ended) {
          continue;
        }
        if (!decide(line_ended && part.size() <= wanted)) {
          return false;
        }
        head.clear();
        if (line == Line::data && part.size() > wanted && !feed_data(part.substr(wanted))) {
          return false;
        }
      } else if (line == Line::data && !feed_data(part)) {
        return false;
      }
      if (line_ended) {
        line = Line::start;
      }
    }
    return true;
  }
};

AnswerStream::AnswerStream(bool event_stream, std::size_t max_held, AnswerSinks sinks)
    : impl_(std::make_unique<Impl>(event_stream, max_held, std::move(sinks))) {}

AnswerStream::~AnswerStream() = default;

bool AnswerStream::write(std::string_view bytes) {
  if (impl_->stopped) {
    return false;
  }
  const bool more = impl_->event_stream ? impl_->write_stream(bytes)
                                        : impl_->reader.write(bytes) || !impl_->reader.too_large();
  impl_->stopped = !more;
  return more;
}

std::optional<boost::json::value> AnswerStream::finish() {
  if (impl_->stopped) {
    return std::nullopt;
  }
  if (!impl_->event_stream) {
    return impl_->reader.finish();
  }
  if (impl_->line == Impl::Line::start && !impl_->head.empty()) {
    impl_->decide(true);
    impl_->head.clear();
  }
  impl_->end_event();
  return std::move(impl_->last);
}

} // namespace lanternix::cli

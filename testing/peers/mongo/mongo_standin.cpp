// The wire side of the stand-in: framing of OP_QUERY, OP_REPLY and OP_MSG, one thread per
// connection.
#include "testing/peers/mongo/standin_state.hpp"

#include <boost/json/parse.hpp>
#include <bson/bson.h>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace lanternix::testing {

namespace {

// Opcodes as the MongoDB wire protocol numbers them; a message with any opcode other than the
// query and msg ones ends its connection.
constexpr std::int32_t op_reply = 1;
constexpr std::int32_t op_query = 2004;
constexpr std::int32_t op_msg = 2013;

// Loops because recv may return only part of what was asked for. False means the peer closed or
// the read failed, even midway through a message; a size of zero succeeds without touching the
// socket.
bool read_exact(int fd, void* out, std::size_t size) {
  auto* bytes = static_cast<char*>(out);
  while (size > 0) {
    const ssize_t n = ::recv(fd, bytes, size, 0);
    if (n <= 0) {
      return false;
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// MSG_NOSIGNAL turns a send to a closed peer into a false result; without it SIGPIPE could end the
// whole test process.
bool write_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// memcpy because `at` can be any offset in a buffer, aligned or not. Like the put functions below,
// it uses the host's byte order, which matches the little-endian wire only on a little-endian
// host.
std::int32_t read_i32(const char* at) {
  std::int32_t n;
  std::memcpy(&n, at, 4);
  return n;
}

void put_i32(std::string& out, std::int32_t n) {
  out.append(reinterpret_cast<const char*>(&n), 4);
}
void put_i64(std::string& out, std::int64_t n) {
  out.append(reinterpret_cast<const char*>(&n), 8);
}

std::string bson_bytes(const BsonDoc& doc) {
  auto bson = engines::to_bson(doc);
  // The bytes belong to `bson`, so they are copied out before it is released.
  return std::string(reinterpret_cast<const char*>(bson_get_data(bson.get())), bson.get()->len);
}

// A BSON document begins with its own int32 length, which is how the caller finds what follows it.
// `used` gets that length even when the result is empty. A negative length becomes a huge size_t
// and so fails the bound check.
BsonDoc doc_at(const char* at, std::size_t available, std::size_t& used) {
  const auto length = static_cast<std::size_t>(read_i32(at));
  used = length;
  if (length > available) {
    return {};
  }
  bson_t bson;
  // Borrows the bytes instead of copying them, so the buffer behind `at` must stay alive until
  // from_bson has read them.
  if (!bson_init_static(&bson, reinterpret_cast<const std::uint8_t*>(at), length)) {
    return {};
  }
  return engines::from_bson(&bson);
}

boost::json::object json_of(const BsonDoc& doc) {
  auto bson = engines::to_bson(doc);
  // libbson allocates this text; it has to be released with bson_free once parsed.
  char* text = bson_as_relaxed_extended_json(bson.get(), nullptr);
  auto value = boost::json::parse(text);
  bson_free(text);
  return value.as_object();
}

// `length` counts these 16 bytes too, so callers pass 16 plus the payload size.
std::string header(std::int32_t length, std::int32_t request, std::int32_t response_to,
                   std::int32_t opcode) {
  std::string out;
  put_i32(out, length);
  put_i32(out, request);
  put_i32(out, response_to);
  put_i32(out, opcode);
  return out;
}

bool is_handshake(const BsonDoc& command) {
  if (command.empty()) {
    return false;
  }
  // A command's name is its first key, so field order matters here; an empty document has no first
  // entry and is turned away above.
  const auto& name = command.entries().front().first;
  return name == "hello" || name == "isMaster" || name == "ismaster";
}

// Converts to JSON before taking the lock, which the connection threads share. Callers record
// before they answer, so a command answered with an error is logged as well.
void record(MongoStandIn::State& state, const BsonDoc& command) {
  auto json = json_of(command);
  std::lock_guard lock(state.mutex);
  (is_handshake(command) ? state.handshake_log : state.log).push_back(std::move(json));
}

void serve(MongoStandIn::State& state, int fd) {
  // Lives as long as the connection, so what one client builds up in its session does not reach
  // another.
  StandInSession session;
  std::int32_t next_id = 1;
  for (bool first = true;; first = false) {
    char head[16];
    if (!read_exact(fd, head, sizeof head)) {
      break;
    }
    const std::int32_t length = read_i32(head);
    const std::int32_t request = read_i32(head + 4);
    const std::int32_t response_to = read_i32(head + 8);
    const std::int32_t opcode = read_i32(head + 12);
    // As a server without TLS does, a first message that answers something (a TLS client
    // hello read as a message header) ends the connection instead of waiting for its body.
    if (first && response_to != 0 && response_to != -1) {
      break;
    }
    // The lower bound keeps the subtraction below from wrapping round; the upper one (48 << 20 =
    // 50331648 bytes) is checked before anything is allocated.
    if (length < 16 || length > (48 << 20)) {
      break;
    }
    std::string body(static_cast<std::size_t>(length) - 16, '\0');
    if (!read_exact(fd, body.data(), body.size())) {
      break;
    }
    std::string reply;
    if (opcode == op_query) {
      // flags, full collection name, skip, return count, query
      std::size_t at = 4;
      const std::string ns(body.c_str() + at);
      // Steps over the name, its terminator and the two int32 counts. For "admin.$cmd" that is 4 +
      // 10 + 1 + 8 = 23, where the query document starts.
      at += ns.size() + 1 + 8;
      std::size_t used = 0;
      BsonDoc command = doc_at(body.data() + at, body.size() - at, used);
      // OP_QUERY names the database only in the collection name. Adding it as "$db" gives the log
      // and `answer` the same form as OP_MSG; here "admin.$cmd" yields "admin".
      command.insert("$db", ns.substr(0, ns.find('.')));
      record(state, command);
      const std::string doc = bson_bytes(state.answer(command, session));
      std::string payload;
      // Flags, cursor id, starting position and a count of one document: 20 bytes, so a 100-byte
      // document makes a message of 136.
      put_i32(payload, 0);
      put_i64(payload, 0);
      put_i32(payload, 0);
      put_i32(payload, 1);
      payload += doc;
      reply = header(static_cast<std::int32_t>(16 + payload.size()), next_id++, request, op_reply) +
              payload;
    } else if (opcode == op_msg) {
      const auto flags = static_cast<std::uint32_t>(read_i32(body.data()));
      // Flag bit 0 announces a 4-byte checksum after the sections. It is cut off without being
      // verified, so that it is not read as another section.
      std::size_t end = body.size() - ((flags & 1u) != 0 ? 4 : 0);
      std::size_t at = 4;
      BsonDoc command;
      // Kept aside until all sections are read, because a kind 0 section assigns `command` as a
      // whole and would drop fields inserted before it.
      std::vector<std::pair<std::string, BsonArray>> sequences;
      while (at < end) {
        const char kind = body[at++];
        if (kind == 0) {
          std::size_t used = 0;
          command = doc_at(body.data() + at, end - at, used);
          at += used;
        } else {
          // The size counts its own 4 bytes, the identifier and the documents. With the identifier
          // "documents" the first document starts at + 4 + 9 + 1, and the section ends at + size.
          const auto size = static_cast<std::size_t>(read_i32(body.data() + at));
          const std::size_t stop = at + size;
          std::string id(body.c_str() + at + 4);
          std::size_t cursor = at + 4 + id.size() + 1;
          BsonArray docs;
          while (cursor < stop) {
            std::size_t used = 0;
            docs.push_back(doc_at(body.data() + cursor, stop - cursor, used));
            cursor += used;
          }
          sequences.emplace_back(std::move(id), std::move(docs));
          at = stop;
        }
      }
      // Each sequence becomes an array field under its identifier, so a command looks the same
      // whether its documents came inline or apart.
      for (auto& [id, docs] : sequences) {
        command.insert(id, std::move(docs));
      }
      record(state, command);
      // With flag bit 1 set the sender waits for no reply. The command still runs for its effect,
      // but a reply would be taken for the answer to a later command.
      const bool more_to_come = (flags & 2u) != 0;
      const std::string doc = bson_bytes(state.answer(command, session));
      if (more_to_come) {
        continue;
      }
      std::string payload;
      // Zero flags and one kind 0 section: 5 bytes before the document, so a 100-byte document
      // makes a message of 121.
      put_i32(payload, 0);
      payload += '\0';
      payload += doc;
      reply = header(static_cast<std::int32_t>(16 + payload.size()), next_id++, request, op_msg) +
              payload;
    } else {
      break;
    }
    if (!write_all(fd, reply)) {
      break;
    }
  }
}

} // namespace

MongoStandIn::MongoStandIn(MongoStandInOptions options) : state_(std::make_shared<State>()) {
  // The options must be in place before the listener exists, since a connection can be served as
  // soon as it does. The handler holds a plain pointer to the state, which relies on `listener_`
  // being destroyed first.
  state_->options = std::move(options);
  listener_ = std::make_unique<ThreadListener>(
      [state = state_.get()](ThreadListener&, int fd) { serve(*state, fd); });
  state_->port = listener_->port();
}

MongoStandIn::~MongoStandIn() = default;

std::uint16_t MongoStandIn::port() const {
  return listener_->port();
}

void MongoStandIn::add_documents(const std::string& db, const std::string& collection,
                                 const std::vector<std::string>& json_docs) {
  std::lock_guard lock(state_->mutex);
  // Creates the database and collection even when `json_docs` is empty.
  auto& target = state_->data[db][collection];
  for (const auto& text : json_docs) {
    bson_error_t error;
    bson_t* bson = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(text.data()),
                                      static_cast<ssize_t>(text.size()), &error);
    // A text that does not parse is skipped without a report, and the remaining ones are still
    // added.
    if (bson != nullptr) {
      target.docs.push_back(engines::from_bson(bson));
      bson_destroy(bson);
    }
  }
}

std::vector<BsonDoc> MongoStandIn::documents(const std::string& db,
                                             const std::string& collection) const {
  std::lock_guard lock(state_->mutex);
  // Looks up with find, not operator[], so that asking about an unknown collection does not create
  // it.
  auto found = state_->data.find(db);
  if (found == state_->data.end() || !found->second.contains(collection)) {
    return {};
  }
  return found->second.at(collection).docs;
}

std::vector<boost::json::object> MongoStandIn::commands() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

std::vector<boost::json::object> MongoStandIn::commands_named(std::string_view name) const {
  std::vector<boost::json::object> named;
  // commands() returns a copy taken under the lock, so entries can be moved out of it without
  // changing the log or locking here.
  for (auto& command : commands()) {
    if (!command.empty() && command.begin()->key() == name) {
      named.push_back(std::move(command));
    }
  }
  return named;
}

std::vector<boost::json::object> MongoStandIn::handshakes() const {
  std::lock_guard lock(state_->mutex);
  return state_->handshake_log;
}

// Leaves the handshake log as it is.
void MongoStandIn::clear_log() {
  std::lock_guard lock(state_->mutex);
  state_->log.clear();
}

std::int32_t MongoStandIn::oid_machine() const {
  std::lock_guard lock(state_->mutex);
  return state_->oid_machine;
}

} // namespace lanternix::testing

/*
 * Decides for each line of a console text whether it writes, and gives the reason when it does.
 * classify_redis splits the text, asks the server about names the shared cache in client.commands
 * lacks, copies that cache and hands each line's arguments to redis_write_reason. That function
 * tries the fixed rules first, then SORT and GEORADIUS, then the server's flags, and the name
 * tables last. Cache keys are lower case ("get", "config|get"), while rules and tables compare
 * upper case, so each lookup has to fold its name the right way. The cache is read and written
 * under its mutex, which is not held across a request to the server.
 */
#include "engines/redis/classify.hpp"

#include "base/ascii.hpp"
#include "engines/redis/cli.hpp"

#include <algorithm>
#include <array>
#include <set>

namespace lanternix::engines {

namespace asio = boost::asio;

namespace {

// Matched exactly against an upper-case name, and consulted by redis_write_reason when the
// server's flag for the name is unknown. EVAL, MOVE or FLUSHALL do not get this far there, because
// fixed_rule answers for them first. The array size is part of the type: adding a name without
// raising it does not compile, and removing one without lowering it leaves an empty entry that
// matches an empty name.
constexpr std::array<std::string_view, 105> write_table = {
    "SET",
    "SETNX",
    "SETEX",
    "PSETEX",
    "MSET",
    "MSETNX",
    "APPEND",
    "SETRANGE",
    "INCR",
    "INCRBY",
    "INCRBYFLOAT",
    "DECR",
    "DECRBY",
    "GETSET",
    "GETDEL",
    "GETEX",
    "DEL",
    "UNLINK",
    "EXPIRE",
    "EXPIREAT",
    "PEXPIRE",
    "PEXPIREAT",
    "PERSIST",
    "RENAME",
    "RENAMENX",
    "MOVE",
    "COPY",
    "RESTORE",
    "HSET",
    "HSETNX",
    "HMSET",
    "HDEL",
    "HINCRBY",
    "HINCRBYFLOAT",
    "HEXPIRE",
    "HPEXPIRE",
    "HEXPIREAT",
    "HPEXPIREAT",
    "HPERSIST",
    "HGETDEL",
    "HGETEX",
    "HSETEX",
    "LPUSH",
    "LPUSHX",
    "RPUSH",
    "RPUSHX",
    "LPOP",
    "RPOP",
    "LSET",
    "LREM",
    "LTRIM",
    "LINSERT",
    "LMOVE",
    "BLMOVE",
    "RPOPLPUSH",
    "BRPOPLPUSH",
    "BLPOP",
    "BRPOP",
    "LMPOP",
    "BLMPOP",
    "SADD",
    "SREM",
    "SPOP",
    "SMOVE",
    "SINTERSTORE",
    "SUNIONSTORE",
    "SDIFFSTORE",
    "ZADD",
    "ZINCRBY",
    "ZREM",
    "ZREMRANGEBYSCORE",
    "ZREMRANGEBYRANK",
    "ZREMRANGEBYLEX",
    "ZPOPMIN",
    "ZPOPMAX",
    "BZPOPMIN",
    "BZPOPMAX",
    "ZMPOP",
    "BZMPOP",
    "ZUNIONSTORE",
    "ZINTERSTORE",
    "ZDIFFSTORE",
    "ZRANGESTORE",
    "XADD",
    "XDEL",
    "XTRIM",
    "XGROUP",
    "XACK",
    "XCLAIM",
    "XAUTOCLAIM",
    "XREADGROUP",
    "XSETID",
    "PFADD",
    "PFMERGE",
    "GEOADD",
    "GEOSEARCHSTORE",
    "SETBIT",
    "BITOP",
    "BITFIELD",
    "FLUSHALL",
    "FLUSHDB",
    "SWAPDB",
    "EVAL",
    "EVALSHA",
    "FCALL",
};

// An entry here lets a command pass as a read when the server's flag is unknown, so a name belongs
// here only if the earlier steps catch its writing forms. CONFIG can stand here by name alone:
// CONFIG SET is stopped by fixed_rule, while CONFIG GET passes it and is found in this table.
constexpr std::array<std::string_view, 115> read_table = {
    "GET",
    "MGET",
    "GETRANGE",
    "SUBSTR",
    "STRLEN",
    "LCS",
    "EXISTS",
    "TYPE",
    "TTL",
    "PTTL",
    "EXPIRETIME",
    "PEXPIRETIME",
    "KEYS",
    "SCAN",
    "RANDOMKEY",
    "DBSIZE",
    "HGET",
    "HMGET",
    "HGETALL",
    "HKEYS",
    "HVALS",
    "HLEN",
    "HEXISTS",
    "HSTRLEN",
    "HSCAN",
    "HRANDFIELD",
    "HTTL",
    "HPTTL",
    "LRANGE",
    "LINDEX",
    "LLEN",
    "LPOS",
    "SMEMBERS",
    "SISMEMBER",
    "SMISMEMBER",
    "SCARD",
    "SRANDMEMBER",
    "SINTER",
    "SUNION",
    "SDIFF",
    "SSCAN",
    "SINTERCARD",
    "ZRANGE",
    "ZRANGEBYSCORE",
    "ZRANGEBYLEX",
    "ZREVRANGE",
    "ZREVRANGEBYSCORE",
    "ZREVRANGEBYLEX",
    "ZRANK",
    "ZREVRANK",
    "ZSCORE",
    "ZMSCORE",
    "ZCARD",
    "ZCOUNT",
    "ZLEXCOUNT",
    "ZSCAN",
    "ZRANDMEMBER",
    "ZUNION",
    "ZINTER",
    "ZDIFF",
    "ZINTERCARD",
    "XRANGE",
    "XREVRANGE",
    "XLEN",
    "XREAD",
    "XINFO",
    "XPENDING",
    "PFCOUNT",
    "GEOPOS",
    "GEODIST",
    "GEOHASH",
    "GEOSEARCH",
    "GEORADIUS_RO",
    "GEORADIUSBYMEMBER_RO",
    "GETBIT",
    "BITCOUNT",
    "BITPOS",
    "BITFIELD_RO",
    "SORT_RO",
    "OBJECT",
    "MEMORY",
    "INFO",
    "PING",
    "ECHO",
    "TIME",
    "LASTSAVE",
    "COMMAND",
    "CLIENT",
    "CONFIG",
    "SLOWLOG",
    "LATENCY",
    "SELECT",
    "AUTH",
    "DUMP",
    "TOUCH",
    "WAIT",
    "MULTI",
    "EXEC",
    "DISCARD",
    "WATCH",
    "UNWATCH",
    "ROLE",
    "LOLWUT",
    "EVAL_RO",
    "EVALSHA_RO",
    "FCALL_RO",
    "READONLY",
    "READWRITE",
    "ACL",
    "CLUSTER",
    "MODULE",
    "FUNCTION",
    "SCRIPT",
    "QUIT",
    "HELLO",
};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// The text of the fixed rule for NAME and SUB; none when the general steps decide.
std::optional<std::string_view> fixed_rule(std::string_view name,
                                           const std::optional<std::string>& sub) {
  // These names are judged before the server's flags are looked at, so nothing in the cache can
  // turn them into reads. The returned views point at string literals and therefore outlive the
  // call.
  if (one_of(name, {"EVAL", "EVALSHA", "FCALL"})) {
    return "scripts may write";
  }
  if (one_of(name,
             {"MOVE", "SWAPDB", "FLUSHDB", "FLUSHALL", "MIGRATE", "RESTORE", "RESTORE-ASKING"})) {
    return "modifies the keyspace";
  }
  if (one_of(name, {"SAVE", "BGSAVE", "BGREWRITEAOF", "SYNC", "PSYNC", "DEBUG", "SHUTDOWN",
                    "FAILOVER", "REPLICAOF", "SLAVEOF", "MONITOR"})) {
    return "server administration";
  }
  if (one_of(name, {"PUBLISH", "SPUBLISH"})) {
    return "publishes a message";
  }
  // Containers whose listed subcommands only read; anything else (or no subcommand) writes.
  const auto unless = [&](std::initializer_list<std::string_view> reads,
                          std::string_view text) -> std::optional<std::string_view> {
    if (sub && one_of(*sub, reads)) {
      return std::nullopt;
    }
    return text;
  };
  if (name == "ACL") {
    return unless({"WHOAMI", "LIST", "USERS", "GETUSER", "CAT", "GENPASS", "DRYRUN", "HELP", "LOG"},
                  "ACL administration");
  }
  if (name == "CONFIG") {
    return unless({"GET", "HELP"}, "CONFIG changes server configuration");
  }
  if (name == "FUNCTION") {
    return unless({"LIST", "DUMP", "STATS"}, "FUNCTION changes server functions");
  }
  if (name == "SCRIPT") {
    return unless({"EXISTS", "DEBUG"}, "SCRIPT changes the script cache");
  }
  if (name == "MODULE") {
    return unless({"LIST", "HELP"}, "module administration");
  }
  if (name == "CLUSTER") {
    return unless({"INFO", "NODES", "SLOTS", "SHARDS", "KEYSLOT", "COUNTKEYSINSLOT",
                   "GETKEYSINSLOT", "MYID", "MYSHARDID", "LINKS", "HELP"},
                  "cluster administration");
  }
  // Containers whose listed subcommands write; anything else reads by the general steps.
  const auto when = [&](std::initializer_list<std::string_view> writes,
                        std::string_view text) -> std::optional<std::string_view> {
    if (sub && one_of(*sub, writes)) {
      return text;
    }
    return std::nullopt;
  };
  if (name == "CLIENT") {
    return when(
        {"KILL", "PAUSE", "UNPAUSE", "NO-EVICT", "NO-TOUCH", "REPLY", "TRACKING", "UNBLOCK"},
        "client administration");
  }
  if (name == "MEMORY") {
    return when({"PURGE"}, "memory administration");
  }
  if (name == "LATENCY" || name == "SLOWLOG") {
    return when({"RESET"}, "resets server statistics");
  }
  return std::nullopt;
}

// The containers the fixed rules judge by subcommand; the server flags most of their reading
// subcommands (CONFIG GET, CLIENT LIST) admin, which these rules already weighed.
bool ruled_container(std::string_view name) {
  // Has to name the same containers as the subcommand rules in fixed_rule. One added there but not
  // here would have its reading subcommands reported as writes wherever the server flags them
  // admin.
  return one_of(name, {"ACL", "CONFIG", "FUNCTION", "SCRIPT", "MODULE", "CLUSTER", "CLIENT",
                       "MEMORY", "LATENCY", "SLOWLOG"});
}

// Unknown covers two cases: a name that was not asked about or not answered, and one whose answer
// info_flag could not use.
CommandFlag flag_of(const std::map<std::string, CommandFlag>& flags, const std::string& name) {
  auto it = flags.find(name);
  return it == flags.end() ? CommandFlag::Unknown : it->second;
}

// What one COMMAND INFO element says of its name.
CommandFlag info_flag(const RespReply& element) {
  // The flags sit at index 2, so a shorter element has none to read; a nil element is how the
  // server answers for a command it does not have.
  if (element.kind != RespKind::Array || element.nil || element.elements.size() < 3) {
    return CommandFlag::Unknown;
  }
  bool admin = false;
  const RespReply& flags = element.elements[2];
  if (flags.kind == RespKind::Array) {
    for (const auto& flag : flags.elements) {
      const auto text = resp_text(flag);
      if (text == "write") {
        // Write wins over admin whatever their order in the list, because it returns at once while
        // admin is only remembered until the categories have been read too.
        return CommandFlag::Write;
      }
      admin = admin || text == "admin";
    }
  }
  // Redis 6 and later: the ACL categories, then (7 and later) tips, key specs and subcommands.
  if (element.elements.size() > 6 && element.elements[6].kind == RespKind::Array) {
    for (const auto& category : element.elements[6].elements) {
      const auto text = resp_text(category);
      admin = admin || text == "@admin" || text == "@dangerous";
    }
  }
  // Tested before the subcommand list, so a container that is itself marked admin or dangerous is
  // stored as Admin and not as Container; classify_redis then does not ask about its subcommands.
  if (admin) {
    return CommandFlag::Admin;
  }
  if (element.elements.size() > 9 && element.elements[9].kind == RespKind::Array &&
      !element.elements[9].elements.empty()) {
    return CommandFlag::Container;
  }
  return CommandFlag::Read;
}

// Asks the server about `names` and stores what it says; any trouble leaves the cache as it is.
asio::awaitable<void> discover(const RedisClient& client, const std::vector<std::string>& names) {
  // COMMAND INFO does not depend on the selected database, so the connection is used without
  // redis_select.
  auto pooled = co_await redis_checkout(client);
  if (!pooled) {
    co_return;
  }
  RespArgs command{"COMMAND", "INFO"};
  command.insert(command.end(), names.begin(), names.end());
  auto reply = co_await redis_roundtrip(pooled->conn(), command);
  if (!reply) {
    co_return; // the connection is dropped; the next classification asks again
  }
  // Handed back before the cache is locked, so another task can use the connection while the
  // answer is stored. An error reply also comes this way: the connection still works, only the
  // command was refused.
  return_redis_conn(std::move(*pooled));
  std::lock_guard lock(client.commands->mutex);
  if (reply->kind != RespKind::Array || reply->nil) {
    // Stops later classifications from asking at all, since a server that refuses COMMAND INFO
    // would cost each of them a useless round trip. Flags already stored stay in use.
    client.commands->info_usable = false;
    co_return;
  }
  // The reply is matched to the names by position, so `names` must keep the order in which it was
  // sent; the smaller size guards against a short reply. Unknown is stored as well, which keeps a
  // name the server does not have from being asked about again.
  const std::size_t paired = std::min(names.size(), reply->elements.size());
  for (std::size_t i = 0; i < paired; ++i) {
    client.commands->flags[names[i]] = info_flag(reply->elements[i]);
  }
}

} // namespace

bool in_redis_write_table(std::string_view name) {
  return contains(write_table, name);
}

bool in_redis_read_table(std::string_view name) {
  return contains(read_table, name);
}

std::optional<std::string> redis_write_reason(const RespArgs& args,
                                              const std::map<std::string, CommandFlag>& flags) {
  if (args.empty()) {
    return std::nullopt;
  }
  const std::string name = base::ascii_upper(args[0]);
  std::optional<std::string> sub;
  if (args.size() > 1) {
    sub = base::ascii_upper(args[1]);
  }
  // For "flushall" the result is "FLUSHALL: modifies the keyspace", whatever the flags say.
  if (auto text = fixed_rule(name, sub)) {
    return name + ": " + std::string(*text);
  }
  // The server flags these commands as writes whatever their arguments, so they are settled here
  // by looking for a storing option. "SORT list" reads and "SORT list STORE out" writes. Every
  // argument is compared, so a key that happens to be called "store" makes the line count as a
  // write.
  const bool is_sort = name == "SORT";
  const bool is_georadius = name == "GEORADIUS" || name == "GEORADIUSBYMEMBER";
  if (is_sort || is_georadius) {
    for (std::size_t i = 1; i < args.size(); ++i) {
      const std::string word = base::ascii_upper(args[i]);
      if (word == "STORE" || (is_georadius && word == "STOREDIST")) {
        return name + " … STORE writes a key";
      }
    }
    return std::nullopt;
  }
  const CommandFlag own = flag_of(flags, base::ascii_lower(args[0]));
  // The subcommand's flag is looked up under the joined key, such as "xgroup|create". Without a
  // second argument it stays Unknown, so a container name on its own ends as a write below.
  const CommandFlag of_sub =
      sub && own == CommandFlag::Container
          ? flag_of(flags, base::ascii_lower(args[0]) + "|" + base::ascii_lower(args[1]))
          : CommandFlag::Unknown;
  if (own == CommandFlag::Container) {
    // A renamed container keeps its subcommands' names under the old one, so an unknown
    // subcommand is not known to read.
    if (of_sub == CommandFlag::Unknown || of_sub == CommandFlag::Container) {
      return name + ": unknown subcommand; treated as a write";
    }
    if (of_sub == CommandFlag::Write) {
      return name + " is a write command";
    }
    if (of_sub == CommandFlag::Admin && !ruled_container(name)) {
      return name + ": the server marks it administrative or dangerous";
    }
    return std::nullopt;
  }
  if (own == CommandFlag::Admin && !ruled_container(name)) {
    return name + ": the server marks it administrative or dangerous";
  }
  // The tables decide only here. A name in neither of them gets a reason too, so a command newer
  // than the tables counts as a write when the server could not be asked.
  if (own == CommandFlag::Unknown) {
    if (in_redis_write_table(name)) {
      return name + " is a write command";
    }
    if (in_redis_read_table(name)) {
      return std::nullopt;
    }
    return "unknown command " + name + "; treated as a write";
  }
  if (own == CommandFlag::Write) {
    return name + " is a write command";
  }
  // Left over are Read, and Admin on a ruled container whose subcommand fixed_rule has let
  // through, such as CLIENT LIST.
  return std::nullopt;
}

asio::awaitable<EngineResult<StatementBatch>> classify_redis(const RedisClient& client,
                                                             std::string_view text) {
  // All lines are copied and parsed before the first request, so a quoting error in the last line
  // fails the whole text without asking the server anything, and `text` is not needed after the
  // first suspension.
  std::vector<std::string> lines = command_lines(text);
  std::vector<RespArgs> parsed;
  parsed.reserve(lines.size());
  for (const auto& line : lines) {
    auto args = split_redis_args(line);
    if (!args) {
      co_return std::unexpected(args.error());
    }
    parsed.push_back(std::move(*args));
  }

  // The commands first; then the subcommands, only of the containers among them.
  std::set<std::string> wanted;
  for (const auto& args : parsed) {
    if (!args.empty()) {
      wanted.insert(base::ascii_lower(args[0]));
    }
  }
  // The first round asks about command names, the second about "name|subcommand" pairs of those
  // the first showed to be containers. For "GET k" and "XGROUP CREATE …" the rounds want {get,
  // xgroup} and then {xgroup|create}. Names already cached are left out, so a repeated text
  // normally costs no request.
  for (int round = 0; round < 2; ++round) {
    std::vector<std::string> unknown;
    bool usable = false;
    {
      std::lock_guard lock(client.commands->mutex);
      for (const auto& name : wanted) {
        if (!client.commands->flags.contains(name)) {
          unknown.push_back(name);
        }
      }
      usable = client.commands->info_usable;
    }
    if (!unknown.empty() && usable) {
      co_await discover(client, unknown);
    }
    // COMMAND INFO takes the "name|subcommand" form from Redis 7 on, so an older server is asked
    // about plain names only.
    if (round == 1 || client.major <= 6) {
      break;
    }
    wanted.clear();
    // Held to the end of this round's body and released before the next round locks the mutex
    // again.
    std::lock_guard lock(client.commands->mutex);
    for (const auto& args : parsed) {
      if (args.size() >= 2 &&
          flag_of(client.commands->flags, base::ascii_lower(args[0])) == CommandFlag::Container) {
        wanted.insert(base::ascii_lower(args[0]) + "|" + base::ascii_lower(args[1]));
      }
    }
  }

  // One copy serves all lines, so they are judged by the same flags even if another classification
  // adds some meanwhile, and the mutex is free during the work.
  std::map<std::string, CommandFlag> flags;
  {
    std::lock_guard lock(client.commands->mutex);
    flags = client.commands->flags;
  }
  std::vector<ClassifiedStatement> statements;
  std::vector<std::string> reasons;
  // lines[i] and parsed[i] belong together, because parsing added exactly one entry per line.
  // Reasons are gathered only for writes, so that list can be shorter than the statements.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const RespArgs& args = parsed[i];
    auto reason = redis_write_reason(args, flags);
    statements.push_back(ClassifiedStatement{
        lines[i], args.empty() ? "" : base::ascii_lower(args[0]), reason.has_value()});
    if (reason) {
      reasons.push_back(std::move(*reason));
    }
  }
  co_return finish_batch(std::move(statements), reasons);
}

} // namespace lanternix::engines

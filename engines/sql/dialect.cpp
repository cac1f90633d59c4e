#include "engines/sql/dialect.hpp"

#include "base/ascii.hpp"
#include "engines/sql/chars.hpp"

#include <algorithm>
#include <charconv>

namespace lanternix::engines {
namespace {

// Past this many readings a text is not judged reading by reading (each one is a full pass of
// the classifier); it is taken as a write instead.
constexpr std::size_t max_readings = 64;

// A number of up to two digits per part: "10.11.6" is 101106, as the servers count it.
std::optional<std::uint32_t> comment_version(std::string_view text) {
  std::uint32_t parts[3] = {0, 0, 0};
  std::size_t at = 0;
  for (int part = 0; part < 3; ++part) {
    const char* begin = text.data() + at;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(begin, end, parts[part]);
    if (error != std::errc() || stop == begin || parts[part] > 99)
      return std::nullopt;
    at = static_cast<std::size_t>(stop - text.data());
    if (part < 2) {
      if (at >= text.size() || text[at] != '.')
        return std::nullopt;
      ++at;
    }
  }
  return parts[0] * 10000 + parts[1] * 100 + parts[2];
}

struct TextVersions {
  std::vector<std::uint32_t> numbers; // every version a versioned comment could carry
  bool six_digits = false;            // one of them has a sixth digit
  bool maria_marker = false;          // a "/*M!", which MySQL reads as a plain comment
};

// Every "/*!" or "/*M!" of the text, in quotes and comments too: a reading too many costs
// only time.
TextVersions versions_in(std::string_view text) {
  TextVersions found;
  for (std::size_t at = text.find("/*"); at != std::string_view::npos;
       at = text.find("/*", at + 2)) {
    std::size_t digits = at + 2;
    const bool maria = digits < text.size() && text[digits] == 'M';
    if (maria)
      ++digits;
    if (digits >= text.size() || text[digits] != '!')
      continue;
    found.maria_marker = found.maria_marker || maria;
    ++digits;
    std::size_t count = 0;
    while (count < 6 && digits + count < text.size() &&
           is_ascii_digit(static_cast<unsigned char>(text[digits + count])))
      ++count;
    if (count < 5)
      continue;
    std::uint32_t five = 0;
    std::from_chars(text.data() + digits, text.data() + digits + 5, five);
    found.numbers.push_back(five);
    if (count == 6) {
      std::uint32_t six = 0;
      std::from_chars(text.data() + digits, text.data() + digits + 6, six);
      found.numbers.push_back(six);
      found.six_digits = true;
    }
  }
  return found;
}

// Server versions that read the comments of the text in every way they can be read: each
// comment's own version (it runs) and the one below it (it is skipped), and a server below all.
std::vector<std::uint32_t> distinct_servers(const std::vector<std::uint32_t>& numbers) {
  std::vector<std::uint32_t> servers = {1};
  for (const std::uint32_t number : numbers) {
    servers.push_back(std::max<std::uint32_t>(number, 1));
    if (number > 1)
      servers.push_back(number - 1);
  }
  std::sort(servers.begin(), servers.end());
  servers.erase(std::unique(servers.begin(), servers.end()), servers.end());
  return servers;
}

} // namespace

SqlDialect mysql_dialect_of(std::string_view version_text) {
  const std::string lower = base::ascii_lower(version_text);
  const bool mariadb = lower.find("mariadb") != std::string::npos;
  std::string_view text = version_text;
  // Older MariaDB servers put a MySQL version in front of their own for old clients.
  if (mariadb && text.starts_with("5.5.5-"))
    text.remove_prefix(6);
  const auto version = comment_version(text);
  SqlDialect dialect{mariadb ? SqlFlavour::Mariadb : SqlFlavour::Mysql, version.value_or(0), true};
  // TiDB calls itself MySQL and runs comments of its own ("/*T! ... */") besides.
  const bool other_server = lower.find("tidb") != std::string::npos;
  if ((!version && !mariadb) || other_server)
    dialect = SqlDialect{SqlFlavour::MysqlOrMariadb, 0, true};
  dialect.six_digit_versions = dialect.flavour != SqlFlavour::Mysql;
  return dialect;
}

std::optional<std::vector<SqlDialect>> sql_readings(std::string_view text, SqlDialect dialect) {
  if (dialect.is_postgres())
    return std::vector<SqlDialect>{dialect};
  const TextVersions versions = versions_in(text);
  const bool galera_comment = std::find(versions.numbers.begin(), versions.numbers.end(),
                                        galera_check_version) != versions.numbers.end();
  // The ways one flavour reads versions: the digits it takes, and Galera's extra comment.
  const auto variants = [&](SqlFlavour flavour) {
    std::vector<std::pair<bool, bool>> out; // (six digits, galera)
    if (flavour == SqlFlavour::Mariadb) {
      out.emplace_back(true, false);
      if (galera_comment)
        out.emplace_back(true, true);
    } else {
      out.emplace_back(false, false);
      if (versions.six_digits)
        out.emplace_back(true, false);
    }
    return out;
  };
  std::vector<SqlDialect> readings;
  if (dialect.known()) {
    for (const auto& [six, galera] : variants(dialect.flavour))
      readings.push_back({dialect.flavour, dialect.version, six, galera});
    return readings;
  }
  // Without versions and MariaDB's marker every server reads the text alike.
  if (versions.numbers.empty() && !versions.maria_marker)
    return std::vector<SqlDialect>{dialect};
  const std::vector<std::uint32_t> servers = distinct_servers(versions.numbers);
  std::vector<SqlFlavour> flavours = {SqlFlavour::Mysql, SqlFlavour::Mariadb};
  if (dialect.flavour != SqlFlavour::MysqlOrMariadb)
    flavours = {dialect.flavour};
  for (const SqlFlavour flavour : flavours) {
    for (const auto& [six, galera] : variants(flavour)) {
      for (const std::uint32_t server : servers) {
        if (readings.size() == max_readings)
          return std::nullopt;
        readings.push_back({flavour, server, six, galera});
      }
    }
  }
  return readings;
}

} // namespace lanternix::engines

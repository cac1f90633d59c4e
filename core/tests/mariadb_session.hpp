// A session of its own on a test MariaDB server, as another client would hold one: to look at
// what a run left behind (locks, settings, rows) from outside the program's pools.
#pragma once

#include "testing/harness/mariadb_server.hpp"

#include <gtest/gtest.h>
#include <mysql.h>
#include <string>

namespace lanternix::core::test {

class MariaDbSession {
public:
  explicit MariaDbSession(const lanternix::testing::MariaDbServer& server)
      : mysql_(mysql_init(nullptr)) {
    if (mysql_real_connect(mysql_, "127.0.0.1", server.user().c_str(), server.password().c_str(),
                           nullptr, server.port(), nullptr, 0) == nullptr) {
      ADD_FAILURE() << "second session: " << mysql_error(mysql_);
    }
  }
  MariaDbSession(const MariaDbSession&) = delete;
  MariaDbSession& operator=(const MariaDbSession&) = delete;
  ~MariaDbSession() { mysql_close(mysql_); }

  bool alive() { return mysql_ping(mysql_) == 0; }

  // Every row of the answer, its cells joined by "|", "NULL" for null.
  std::vector<std::string> rows(const std::string& sql) {
    if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) {
      ADD_FAILURE() << sql << ": " << mysql_error(mysql_);
      return {};
    }
    std::vector<std::string> out;
    MYSQL_RES* result = mysql_store_result(mysql_);
    if (result == nullptr)
      return out;
    const unsigned fields = mysql_num_fields(result);
    while (MYSQL_ROW row = mysql_fetch_row(result)) {
      std::string line;
      for (unsigned i = 0; i < fields; ++i)
        line += (i > 0 ? "|" : "") + std::string(row[i] == nullptr ? "NULL" : row[i]);
      out.push_back(std::move(line));
    }
    mysql_free_result(result);
    return out;
  }

  // The first cell of the first row; empty when there is none.
  std::string scalar(const std::string& sql) {
    const auto answer = rows(sql);
    return answer.empty() ? std::string() : answer.front().substr(0, answer.front().find('|'));
  }

private:
  MYSQL* mysql_;
};

} // namespace lanternix::core::test

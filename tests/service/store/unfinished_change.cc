#include "tests/service/store/unfinished_change.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include "tests/service/servers/test_files.h"

namespace {

bool CopyFile(const std::string& from, const std::string& to) {
  const std::string content = ReadFile(from);
  return !content.empty() && ReplaceFile(to, content) && chmod(to.c_str(), 0600) == 0;
}

}  // namespace

bool LeaveUnfinishedChange(const std::string& path) {
  // A change that outgrows the page cache is written into the file before its commit, with
  // the journal that undoes it made durable first: a copy of both, taken then, is what a
  // kill at that moment leaves, with no process holding the file.
  TemporaryDirectory scratch;
  const std::string source = scratch.Join("source.sqlite");
  sqlite3* database = nullptr;
  bool copied = sqlite3_open(source.c_str(), &database) == SQLITE_OK &&
                sqlite3_exec(database,
                             "PRAGMA cache_size = 10; BEGIN; CREATE TABLE filler (x); "
                             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                             "WHERE i < 30) INSERT INTO filler SELECT randomblob(4000) FROM n;",
                             nullptr, nullptr, nullptr) == SQLITE_OK;
  struct stat status {};
  copied = copied && stat(source.c_str(), &status) == 0 && status.st_size > 0 &&
           CopyFile(source, path) && CopyFile(source + "-journal", path + "-journal");
  sqlite3_close(database);
  return copied;
}

// dicomdb_series_attributes.cpp: the kept attributes of every series' first
// image (in FindImages order), held on the series row (series.a0..a7) so
// that the attribute query reads patients, studies and series only, never
// an image row. A build fills them once after its rows are written, a
// refresh for the series whose images it added or dropped, and an index of
// the previous version gains them in place when it is opened.
#include <set>
#include <string>

#include "toolkit/dicom_index.h"
#include "toolkit/dicomdb_detail.h"

namespace dicomdb_detail {

namespace {

// A series with images gets text in every column ("" for an image without
// them, such as a DICOMDIR's); one without images gets NULL, so that a
// reader can leave it out as a join with its first image would.
#define QX_KEEP_SERIES_ATTRIBUTES                                                                                  \
  "UPDATE series SET (a0, a1, a2, a3, a4, a5, a6, a7) = (SELECT coalesce(a0, ''), coalesce(a1, ''),"              \
  " coalesce(a2, ''), coalesce(a3, ''), coalesce(a4, ''), coalesce(a5, ''), coalesce(a6, ''), coalesce(a7, '')" \
  " FROM images WHERE images.series = series.id ORDER BY number, uid, path, id LIMIT 1)"

const char kKeepAll[] = QX_KEEP_SERIES_ATTRIBUTES;
const char kKeepOne[] = QX_KEEP_SERIES_ATTRIBUTES " WHERE id = ?1";

const char kAddSeriesAttributeColumns[] =
    "ALTER TABLE series ADD COLUMN a0 TEXT; ALTER TABLE series ADD COLUMN a1 TEXT;"
    "ALTER TABLE series ADD COLUMN a2 TEXT; ALTER TABLE series ADD COLUMN a3 TEXT;"
    "ALTER TABLE series ADD COLUMN a4 TEXT; ALTER TABLE series ADD COLUMN a5 TEXT;"
    "ALTER TABLE series ADD COLUMN a6 TEXT; ALTER TABLE series ADD COLUMN a7 TEXT;";

}  // namespace

bool keepSeriesAttributes(qxsql::Connection& db) { return db.exec(kKeepAll); }

bool keepSeriesAttributes(qxsql::Connection& db, const std::set<int64_t>& series) {
  if (series.empty()) return true;
  qxsql::Statement keep(db, kKeepOne);
  if (!keep.ok()) return false;
  for (int64_t id : series) {
    keep.bind(1, id);
    if (!keep.run()) return false;
    keep.reset();
  }
  return true;
}

bool upgradeIndex(const std::string& indexPath) {
  qxsql::Connection writer;
  // Written like a refresh: the journal truncated, not deleted, so that the
  // location's top directory keeps its time; one transaction, so that a
  // reader sees the old schema or the new one with every series filled in.
  // Another process upgrading it at the same moment is waited for.
  if (!writer.open(indexPath, false)) return false;
  sqlite3_busy_timeout(writer.handle(), kUpgradeWaitMs);
  if (!writer.exec("PRAGMA journal_mode=TRUNCATE; PRAGMA synchronous=OFF") || !writer.exec("BEGIN IMMEDIATE"))
    return false;
  sqlite3_busy_timeout(writer.handle(), kBusyWaitMs);
  if (schemaMatches(writer)) {  // another process upgraded it meanwhile
    writer.exec("ROLLBACK");
    return true;
  }
  qxsql::Statement schema(writer, "UPDATE meta SET value = ?1 WHERE key = 'schema'");
  schema.bind(1, std::string_view(kSchemaVersion));
  bool done = schemaMatches(writer, true) && writer.exec(kAddSeriesAttributeColumns) && keepSeriesAttributes(writer) &&
              schema.run() && writer.exec("COMMIT");
  if (!done) writer.exec("ROLLBACK");
  return done;
}

}  // namespace dicomdb_detail

// qxindexgen: writes a synthetic series index file of N records for
// benchmarks and tests. The content is a function of the record number and
// the seed only, so the same command line writes the same bytes.
//
//   qxindexgen --out PATH --records N [--locations L] [--seed S]
//
// Record n: patient n/5 (five series per patient), named
// "<SURNAME>^<GIVEN><patient>" from fixed pools of 50 surnames ("SMITH" is
// one of them, so a "smith" query lists one patient in 50); one study per
// patient, study date 2000-01-01 plus patient days (mod 9000), study ID
// "S<patient>", series number n%5 + 1, location number patient % L + 1.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/index_record.h"
#include "host/files.h"

namespace {

const char* const kSurnames[50] = {
    "SMITH",   "JONES",    "MILLER",  "BROWN",   "DAVIS",   "WILSON",  "MOORE",   "TAYLOR",  "ANDERSON", "THOMAS",
    "JACKSON", "WHITE",    "HARRIS",  "MARTIN",  "GARCIA",  "CLARK",   "LEWIS",   "LEE",     "WALKER",   "HALL",
    "ALLEN",   "YOUNG",    "KING",    "WRIGHT",  "LOPEZ",   "HILL",    "SCOTT",   "GREEN",   "ADAMS",    "BAKER",
    "NELSON",  "CARTER",   "MITCHELL", "PEREZ",  "ROBERTS", "TURNER",  "PHILLIPS", "CAMPBELL", "PARKER", "EVANS",
    "EDWARDS", "COLLINS",  "STEWART", "MORRIS",  "ROGERS",  "REED",    "COOK",    "MORGAN",  "BELL",     "MURPHY"};
const char* const kGiven[8] = {"JOHN", "ANNA", "PETER", "MARY", "PAUL", "EMMA", "LUKE", "SARA"};

void civilFromDays(long days, int* y, int* m, int* d) {
  // Days since 1970-01-01 to a Gregorian date (H. Hinnant's algorithm).
  days += 719468;
  long era = (days >= 0 ? days : days - 146096) / 146097;
  long doe = days - era * 146097;
  long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = static_cast<int>(yoe + era * 400 + (*m <= 2));
}

void makeRecord(long n, long seed, int locations, index_record_t* r) {
  memset(r, 0, sizeof *r);
  long patient = n / 5;
  long mixed = (patient * 2654435761L + seed) & 0x7fffffff;
  char text[256];
  snprintf(text, sizeof text, "%s^%s%ld", kSurnames[mixed % 50], kGiven[(mixed / 50) % 8], patient);
  copyTextBounded(r->patient_name, text);
  snprintf(text, sizeof text, "QX%ld-%ld", seed, patient);
  copyTextBounded(r->patient_extra1, text);
  copyTextBounded(r->patient_extra2, (mixed & 1) ? "F" : "M");
  copyTextBounded(r->patient_extra3, "19700101");
  snprintf(text, sizeof text, "2.25.%ld.%ld", seed, patient);
  copyTextBounded(r->study_key, text);
  snprintf(text, sizeof text, "QX STUDY %ld", patient % 97);
  copyTextBounded(r->study_description, text);
  int y, m, d;
  civilFromDays(10957 + patient % 9000, &y, &m, &d);  // 10957 = 2000-01-01
  snprintf(text, sizeof text, "%04d%02d%02d", y, m, d);
  copyTextBounded(r->study_date, text);
  snprintf(text, sizeof text, "S%ld", patient);
  copyTextBounded(r->study_id, text);
  snprintf(text, sizeof text, "2.25.%ld.%ld.%ld", seed, patient, n % 5 + 1);
  copyTextBounded(r->series_key, text);
  snprintf(text, sizeof text, "QX SERIES %ld CT", n % 5 + 1);
  copyTextBounded(r->series_description, text);
  r->series_number = static_cast<int32_t>(n % 5 + 1);
  copyTextBounded(r->series_extra, "CT");
  r->location_number = static_cast<int32_t>(patient % locations + 1);
}

int usage() {
  fprintf(stderr, "usage: qxindexgen --out PATH --records N [--locations L] [--seed S]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* out = nullptr;
  long records = -1, seed = 1;
  int locations = 2;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    if (a == "--out") out = argv[++i];
    else if (a == "--records") records = atol(argv[++i]);
    else if (a == "--locations") locations = atoi(argv[++i]);
    else if (a == "--seed") seed = atol(argv[++i]);
    else return usage();
  }
  if (!out || records < 0 || locations < 1) return usage();

  std::string temp = std::string(out) + ".tmp";
  int fd = gwOpen(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0660);
  if (fd < 0) {
    fprintf(stderr, "qxindexgen: cannot create %s: %s\n", temp.c_str(), strerror(errno));
    return 1;
  }
  const long chunk = 1365;  // records per write (about 1 MB)
  std::vector<index_record_t> buffer(static_cast<size_t>(chunk));
  for (long n = 0; n < records; n += chunk) {
    long k = records - n < chunk ? records - n : chunk;
    for (long i = 0; i < k; ++i) makeRecord(n + i, seed, locations, &buffer[static_cast<size_t>(i)]);
    const char* p = reinterpret_cast<const char*>(buffer.data());
    size_t left = static_cast<size_t>(k) * sizeof(index_record_t);
    while (left > 0) {
      ssize_t w = write(fd, p, left);
      if (w <= 0) {
        fprintf(stderr, "qxindexgen: write to %s failed: %s\n", temp.c_str(), strerror(errno));
        close(fd);
        gwUnlink(temp.c_str());
        return 1;
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
  }
  if (close(fd) != 0 || gwRename(temp.c_str(), out) != 0) {
    fprintf(stderr, "qxindexgen: cannot write %s: %s\n", out, strerror(errno));
    gwUnlink(temp.c_str());
    return 1;
  }
  printf("%ld records written to %s\n", records, out);
  return 0;
}

// The series index record, the bounded text copy and the small pieces the
// archive queries share (date keys, upper-casing, the attribute test).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "archive/index_record.h"
#include "archive/queries.h"
#include "toolkit/dicomdb.h"

// copyTextBounded(dst, size, src) writes at most size - 1 bytes and a terminator, zeroes the rest
// of the field, and returns whether all of src fit. A UTF-8 character that would cross the limit
// is dropped whole. For example, "ab\xC3\x9C" with size 4 has room for three bytes, so the
// two-byte character starting at index 2 is cut and "ab" remains.
TEST(ArchiveIndexRecord, CopyTextBoundedKeepsTerminatorAndWholeCharacters) {
  struct Case {
    const char* src;
    size_t size;
    const char* expected;
    bool fits;
  } cases[] = {
      {"", 4, "", true},
      {"abc", 4, "abc", true},
      {"abcd", 4, "abc", false},
      {"abcdefgh", 4, "abc", false},
      // "Ü" is two bytes (C3 9C): a cut inside it drops the whole character.
      {"ab\xC3\x9C", 4, "ab", false},
      {"a\xC3\x9C", 4, "a\xC3\x9C", true},
      {"a\xC3\x9Cz", 4, "a\xC3\x9C", false},
      // A three-byte character (E2 82 AC, the euro sign) cut after one byte.
      {"abc\xE2\x82\xAC", 5, "abc", false},
      {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC", false},
  };
  for (const Case& c : cases) {
    char buf[16];
    // Pre-filling with 'X' makes a stray write at buf[size], one past the field, show up in the
    // last check.
    memset(buf, 'X', sizeof buf);
    EXPECT_EQ(copyTextBounded(buf, c.size, c.src), c.fits) << c.src;
    EXPECT_STREQ(buf, c.expected) << c.src;
    // Every byte after the terminator, up to the field size, must be zero rather than left over
    // from the 'X' fill.
    for (size_t i = strlen(c.expected); i < c.size; ++i) EXPECT_EQ(buf[i], 0) << "stale byte at " << i;
    EXPECT_EQ(buf[c.size], 'X') << "wrote past the field";
  }
}

// Each database text fills its own field, so it is longer than the record field it goes to. The
// expected lengths (67, 11, 79, 67) show how much each record field keeps. The cases also show
// which source ends up where: patient id in extra1, sex cut to "OTH" in extra2, birth date in
// extra3, modality in series_extra.
TEST(ArchiveIndexRecord, FillIndexRecordCutsLongerDatabaseTextsWithinTheirFields) {
  db_patient_tag patient{};
  db_study_tag study{};
  db_series_tag series{};
  memset(patient.patient_name, 'N', sizeof patient.patient_name - 1);
  strcpy(patient.patient_id, "ID7");
  strcpy(patient.patient_sex, "OTHERWISE");
  strcpy(patient.patient_birth_date, "19700101");
  strcpy(study.study_key, "1.2.3");
  strcpy(study.study_description, "HEAD");
  memset(study.study_date, '2', sizeof study.study_date - 1);
  strcpy(study.study_id, "S1");
  strcpy(series.series_key, "1.2.3.4");
  memset(series.series_description, 'D', sizeof series.series_description - 1);
  series.series_number = -12;
  memset(series.modality, 'M', sizeof series.modality - 1);

  index_record_t r;
  // The 0x55 fill makes any byte fillIndexRecord leaves unset visible. This includes
  // location_number, expected to be 0, and the unused tail, expected to be all zeros.
  memset(&r, 0x55, sizeof r);
  ASSERT_TRUE(fillIndexRecord(&r, &patient, &study, &series));
  EXPECT_EQ(std::string(r.patient_name), std::string(67, 'N'));
  EXPECT_STREQ(r.patient_extra1, "ID7");
  EXPECT_STREQ(r.patient_extra2, "OTH");
  EXPECT_STREQ(r.patient_extra3, "19700101");
  EXPECT_STREQ(r.study_key, "1.2.3");
  EXPECT_STREQ(r.study_description, "HEAD");
  EXPECT_EQ(std::string(r.study_date), std::string(11, '2'));
  EXPECT_STREQ(r.study_id, "S1");
  EXPECT_STREQ(r.series_key, "1.2.3.4");
  EXPECT_EQ(std::string(r.series_description), std::string(79, 'D'));
  EXPECT_EQ(r.series_number, -12);
  EXPECT_EQ(std::string(r.series_extra), std::string(67, 'M'));
  EXPECT_EQ(r.location_number, 0);
  for (char c : r.unused) EXPECT_EQ(c, 0);
}

// Pins the record layout: series_number starts at byte 672 and location_number at byte 764, lowest
// byte first. -2 is 0xFFFFFFFE, so byte 764 is FE and byte 767 is FF.
TEST(ArchiveIndexRecord, IntegersAreLittleEndianAtTheirOffsets) {
  index_record_t r{};
  r.series_number = 0x01020304;
  r.location_number = -2;
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&r);
  EXPECT_EQ(b[672], 0x04);
  EXPECT_EQ(b[675], 0x01);
  EXPECT_EQ(b[764], 0xFE);
  EXPECT_EQ(b[767], 0xFF);
}

// Records are 768 bytes. 2 * 768 + 100 bytes hold two whole records, and the 100-byte tail does
// not count. Index 2, a negative index, a 767-byte buffer and a null buffer each give nullptr.
TEST(ArchiveIndexRecord, RecordAtCountsOnlyWholeRecords) {
  std::string file(768 * 2 + 100, '\0');
  EXPECT_EQ(indexRecordCount(file.size()), 2u);
  EXPECT_NE(indexRecordAt(file.data(), file.size(), 0), nullptr);
  EXPECT_EQ(indexRecordAt(file.data(), file.size(), 1),
            reinterpret_cast<const index_record_t*>(file.data() + 768));
  EXPECT_EQ(indexRecordAt(file.data(), file.size(), 2), nullptr);
  EXPECT_EQ(indexRecordAt(file.data(), file.size(), -1), nullptr);
  EXPECT_EQ(indexRecordAt(file.data(), 767, 0), nullptr);
  EXPECT_EQ(indexRecordAt(nullptr, 768, 0), nullptr);
}

// The cases show compactDate accepts any separator between year, month and day, ignores text after
// the day, and accepts an empty date as an empty key. A date too short to hold a full day is
// rejected and leaves an empty key.
TEST(ArchiveQueryPieces, CompactDate) {
  struct Case {
    const char* date;
    bool ok;
    const char* key;
  } cases[] = {
      {"2024-01-31", true, "20240131"},
      {"2024/01/31", true, "20240131"},
      {"2024-01-31xyz", true, "20240131"},
      {"", true, ""},
      {"2024-01-3", false, ""},
      {"2024", false, ""},
  };
  for (const Case& c : cases) {
    // Eight digits and a terminator. The 'X' fill shows that even a rejected date gets a
    // terminator at key[0].
    char key[9];
    memset(key, 'X', sizeof key);
    EXPECT_EQ(compactDate(c.date, key), c.ok) << c.date;
    EXPECT_STREQ(key, c.key) << c.date;
  }
}

// Every letter of the names' repertoires gets its capital, each in as many
// bytes as before; other characters stay.
TEST(ArchiveQueryPieces, UpcaseFoldsLatinGreekAndCyrillicLetters) {
  struct Case {
    const char* text;
    const char* capitals;
  };
  // Each capital takes as many bytes as its small letter, so folding can overwrite the text in
  // place. Final sigma becomes Σ. ß and ÷ stay as they are. A lone 0xC3 byte that starts no full
  // character is left untouched, while the ASCII letters around it are still folded.
  const Case cases[] = {{"smith^john 1-z", "SMITH^JOHN 1-Z"},
                        {"müller^schäfer ÿ ß ÷", "MÜLLER^SCHÄFER Ÿ ß ÷"},
                        {"łódź ő ž", "ŁÓDŹ Ő Ž"},
                        {"παπαδόπουλος^νίκος ς", "ΠΑΠΑΔΌΠΟΥΛΟΣ^ΝΊΚΟΣ Σ"},
                        {"иванова^мария ё ї ґ", "ИВАНОВА^МАРИЯ Ё Ї Ґ"},
                        {"\xC3 broken \xC3", "\xC3 BROKEN \xC3"}};
  for (const Case& c : cases) {
    std::string text = c.text;
    // Non-const std::string::data() gives a writable buffer, which upcaseInPlace changes in place.
    upcaseInPlace(text.data());
    EXPECT_EQ(text, c.capitals) << c.text;
  }
}

// attributeMatches ignores case. A pattern without '*' or '?' matches anywhere in the value. A
// pattern with either must match the whole value, so "*A*B" fails on a value that ends in "zz".
// '?' takes one whole UTF-8 character, two bytes for Ü in "M?LLER*". An empty value matches only a
// pattern that can match nothing, such as "*".
TEST(ArchiveQueryPieces, AttributeCriterionTest) {
  struct Case {
    const char* pattern;
    const char* value;
    bool matches;
  } cases[] = {
      {"CT", "CT", true},
      {"ct", "CT", true},
      {"T", "CT", true},          // substring without wildcards
      {"MR", "CT", false},
      {"smith", "Goldsmith^Ann", true},
      {"M", "", false},
      {"C*", "CT", true},
      {"C*", "XCT", false},       // a wildcard pattern matches the whole value
      {"*ith*", "SMITH^JOHN", true},
      {"S?ITH*", "smith^john", true},
      {"S?ITH", "SMITH^JOHN", false},
      {"*", "", true},
      {"?", "", false},
      {"M?LLER*", "M\xC3\x9CLLER^ANNA", true},  // '?' is one whole character
      {"*A*B*", "xxAyyBzz", true},
      {"*A*B", "xxAyyBzz", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(attributeMatches(c.pattern, c.value), c.matches) << c.pattern << " / " << c.value;
}

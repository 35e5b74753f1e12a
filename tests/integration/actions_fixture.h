// actions_fixture.h: a gateway installation with a generated archive, its
// series index and a medium, for the series action tests. Expected values
// come from the DICOM files themselves (read in-process with DicomImage),
// not from the database the program walks.
#pragma once
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "archive/index_record.h"
#include "harness.h"
#include "toolkit/dicomdb.h"

extern char** environ;

namespace actions_test {

inline std::string qxgen() { return std::string(QX_BUILD_DIR) + "/qxgen"; }

// A DICOM attribute of a file, read in-process.
inline std::string attributeOf(const std::string& hostFile, uint16_t group, uint16_t element) {
  DicomImage image;
  char value[300] = {0};
  if (image.open(hostFile.c_str())) image.getAt(group, element, value, sizeof value);
  image.close();
  return value;
}

struct ImageFile {
  std::string path;  // host path
  std::string sopUid;
};

// Every DICOM file below hostDir, grouped by Series Instance UID, each
// group sorted by path.
inline std::map<std::string, std::vector<ImageFile>> filesBySeries(const std::string& hostDir) {
  std::map<std::string, std::vector<ImageFile>> result;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(hostDir)) {
    if (!entry.is_regular_file()) continue;
    std::string name = entry.path().filename().string();
    if (name == "DICOMDIR" || name.find(".sqlite") != std::string::npos || name[0] == '.') continue;
    std::string series = attributeOf(entry.path().string(), 0x0020, 0x000E);
    if (series.empty()) continue;
    result[series].push_back({entry.path().string(), attributeOf(entry.path().string(), 0x0008, 0x0018)});
  }
  for (auto& [key, files] : result)
    std::sort(files.begin(), files.end(), [](const ImageFile& a, const ImageFile& b) { return a.path < b.path; });
  return result;
}

// The installation: marker template, location 1 "Archive One" at
// d:\qx archive (a blank in the path on purpose), its series index, and a
// medium with a DICOMDIR at d:\qx medium.
class ActionsArchive : public ::testing::Test {
 protected:
  GatewayFixture fx;

  std::string archiveHost() const { return fx.drives() + "/d/qx archive"; }
  std::string mediumHost() const { return fx.drives() + "/d/qx medium"; }
  std::string cacheHost() const { return fx.webRoot() + "/Quorin/ImageCache"; }

  void SetUp() override {
    fx.writeMarkerTemplate();
    ASSERT_EQ(runProgram({qxgen(), "--out", archiveHost(), "--patients", "2", "--studies", "1", "--series", "2",
                          "--images", "3", "--seed", "21"}),
              0);
    fx.writeConf("DatabaseLocations.conf", "[1]\nDevice=Archive One\nDirectory=d:\\qx archive\n");
    CgiResult r = fx.get("kv1=idxgen");
    ASSERT_NE(r.body().find("Write 4 records"), std::string::npos) << r.body();
  }

  void makeMedium() const {
    ASSERT_EQ(runProgram({qxgen(), "--out", mediumHost(), "--patients", "2", "--studies", "1", "--series", "2",
                          "--images", "2", "--seed", "22", "--dicomdir"}),
              0);
  }

  std::vector<index_record_t> records() const {
    std::string data = readFile(fx.root() + "/FDB/dblocations.dat");
    std::vector<index_record_t> result(data.size() / sizeof(index_record_t));
    memcpy(result.data(), data.data(), result.size() * sizeof(index_record_t));
    return result;
  }

  // A page of the program, with the trace flags given.
  // The page as its lines read: the hidden progress markers between them
  // are left out here (their own tests read runWithProgress).
  std::string run(const std::string& query, const std::string& trace = "0",
                  std::map<std::string, std::string> extra = {}) const {
    return withoutProgressMarkers(runWithProgress(query, trace, std::move(extra)));
  }
  std::string runWithProgress(const std::string& query, const std::string& trace = "0",
                              std::map<std::string, std::string> extra = {}) const {
    extra["QUORIN_TRACE"] = trace;
    CgiResult r = fx.get(query, extra);
    EXPECT_EQ(r.exitStatus, 1);
    return r.body();
  }
};

}  // namespace actions_test

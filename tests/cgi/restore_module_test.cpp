// restore_module_test.cpp: without the DICOM module the restore page says so
// and writes no restore list, rather than one that names no patient.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "harness.h"

namespace {

TEST(RestoreModuleTest, MissingModuleWritesNothingAndSaysSo) {
  GatewayFixture gw;
  gw.writeMarkerTemplate();
  std::string backupRoot = gw.drives() + "/d/Backup.MR.Root/Station2";
  gw.dir().write("drives/d/Backup.MR.Root/Station2/B1/IM000001.dcm", "not read");
  gw.writeConf("RestoreLocations.conf", "[earlier]\nPatientName=KEPT\n");
  CgiResult r = gw.get("kv1=restore", {{"QX_DICOM_MODULE", gw.dir().file("no-such-module.so")}});
  EXPECT_NE(r.body().find("<p class=\"failed\">The restore list d:\\HalvornRoot\\conf\\RestoreLocations.conf was not "
                          "written: DICOM module not available"),
            std::string::npos)
      << r.body();
  EXPECT_EQ(readFile(gw.conf("RestoreLocations.conf")), "[earlier]\nPatientName=KEPT\n");
  EXPECT_EQ(r.body().find("KEPT"), std::string::npos) << "an unwritten list is not shown as current";
}

}  // namespace

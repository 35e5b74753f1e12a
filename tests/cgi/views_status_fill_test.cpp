// views_status_fill_test.cpp: the home page writes its tables before any
// check has ended, a checked partner as "checking", and then each row's
// verdict as its check ends, the quickest first.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "harness.h"

namespace {

TEST(ViewsStatusFillTest, TablesFirstThenEachVerdictAsItsCheckEnds) {
  GatewayFixture fx;
  fx.writeMarkerTemplate({{"TABLE_DESTINATION", "<DEST $key$|$value$>\n"}, {"TABLE_RECEIVER", "<REC $key$|$value$>\n"}});
  // SLOW answers after a while, FAST at once; the log is the last argument.
  fx.dir().write("bin/CheckSCP.bat", "#!/bin/sh\nfor a in \"$@\"; do log=\"$a\"; done\n"
                                     "case \"$1\" in SLOW) sleep 1; printf '0\\n' > \"$log\" ;; "
                                     "*) printf '1\\n' > \"$log\" ;; esac\n");
  chmod(fx.dir().file("bin/CheckSCP.bat").c_str(), 0755);
  fx.writeConf("Destinations.conf", "[SLOWPARTNER]\nEchoCheck=SLOW h 1\n[PLAIN]\nx=1\n");
  fx.writeConf("Receivers.conf", "[FASTPARTNER]\nEchoCheck=FAST h 1\n");
  std::string body = fx.get("kv1=hp&kv2=check", {{"PATH", fx.dir().file("bin") + ":/usr/bin:/bin"}}).body();
  EXPECT_NE(body.find("<TABLE_DESTINATION_HEADER>\n<DEST SLOWPARTNER|checking>\n<DEST PLAIN|echo not configured>\n"
                      "<TABLE_FOOTER>\n"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("<TABLE_RECEIVER_HEADER>\n<REC FASTPARTNER|checking>\n<TABLE_FOOTER>\n"), std::string::npos);
  const std::string fast = "<template class=\"status-fill\" data-table=\"receivers\" data-row=\"0\"><REC FASTPARTNER|down>\n</template>\n";
  const std::string slow = "<template class=\"status-fill\" data-table=\"destinations\" data-row=\"0\"><DEST SLOWPARTNER|running>\n</template>\n";
  size_t fastAt = body.find(fast), slowAt = body.find(slow);
  ASSERT_NE(fastAt, std::string::npos) << body;
  ASSERT_NE(slowAt, std::string::npos) << body;
  EXPECT_LT(body.find("<RESOURCES>\n"), fastAt);
  EXPECT_LT(fastAt, slowAt) << "the quicker check's verdict comes first";
  EXPECT_EQ(body.substr(slowAt + slow.size(), strlen("<FOOTER_HTML>\n")), "<FOOTER_HTML>\n");
  std::string settled = settleStatusFills(body);
  EXPECT_NE(settled.find("<DEST SLOWPARTNER|running>\n<DEST PLAIN|echo not configured>\n"), std::string::npos);
  EXPECT_NE(settled.find("<REC FASTPARTNER|down>\n"), std::string::npos);
}

}  // namespace

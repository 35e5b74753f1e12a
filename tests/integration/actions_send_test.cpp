// "Send" of ticked series to a storescp started by the test: every image
// arrives, one storescu run per image, through the receiver's SendCommand.
#include <memory>
#include <set>

#include "actions_fixture.h"
#include "html/page.h"

namespace actions_test {
namespace {

class ActionsSend : public ActionsArchive {
 protected:
  TempDir received;

  // Section 0 sends nowhere useful; section 1 is the storescp.
  void writeReceivers(int port) const {
    fx.writeConf("receivers.conf",
                 "[OTHER]\nSendCommand=false\n[QXSTORE]\nEchoCheck=QXSTORE 127.0.0.1 " + std::to_string(port) +
                     "\nSendCommand=storescu -aec QXSTORE 127.0.0.1 " + std::to_string(port) + "\n");
  }

  std::multiset<std::string> receivedUids() const {
    std::multiset<std::string> uids;
    for (const auto& name : listDirectory(received.path()))
      uids.insert(attributeOf(received.file(name), 0x0008, 0x0018));
    return uids;
  }
};

TEST_F(ActionsSend, EveryImageOfTheSeriesArrives) {
  StoreScp scp("QXSTORE", received.path(), 0, {"+B"});
  ASSERT_TRUE(scp.running());
  writeReceivers(scp.port());
  auto recs = records();
  auto bySeries = filesBySeries(archiveHost());

  std::string page = run("qryexdata=Send&cb2=on&AET_selection=1", "1");
  const auto& files = bySeries[recs[2].series_key];
  ASSERT_EQ(files.size(), 3u);
  std::multiset<std::string> expected;
  std::string block;
  for (const auto& f : files) {
    expected.insert(f.sopUid);
    std::string rel = f.path.substr(archiveHost().size() + 1);
    std::replace(rel.begin(), rel.end(), '/', '\\');
    // The path with a blank is quoted and reaches storescu as one argument.
    block += "Send command storescu -aec QXSTORE 127.0.0.1 " + std::to_string(scp.port()) +
             " &quot;d:\\qx archive\\" + rel + "&quot;<br>\n";
  }
  block += "<p>Series send completed</p>\n";
  EXPECT_NE(page.find("Patient Name " + std::string(recs[2].patient_name) + ", Study " + recs[2].study_id +
                      ", Series " + std::to_string(recs[2].series_number) +
                      "<br>\nLoading images from Archive One...<BR>\nAET_selection=1<br>\n"
                      "Send to storescu -aec QXSTORE 127.0.0.1 " + std::to_string(scp.port()) + "<br>\n"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find(block), std::string::npos) << block << "\n---\n" << page;
  EXPECT_EQ(page.find("can't invoke"), std::string::npos);
  EXPECT_EQ(receivedUids(), expected);
}

TEST_F(ActionsSend, DirectorySendDeliversTheFirstMatchingSeries) {
  makeMedium();
  StoreScp scp("QXSTORE", received.path(), 0, {"+B"});
  ASSERT_TRUE(scp.running());
  writeReceivers(scp.port());
  auto bySeries = filesBySeries(mediumHost());
  const auto& [key, files] = *bySeries.rbegin();
  std::string page = run("qrycddata=Send&fs=" + urlEncode("d:\\qx medium") + "&cb_" + key + "=on&AET_selection=1");
  EXPECT_EQ(countOf(page, "Send command storescu -aec QXSTORE"), files.size());
  EXPECT_EQ(countOf(page, "<p>Series send completed</p>\n"), 1u);
  std::multiset<std::string> expected;
  for (const auto& f : files) expected.insert(f.sopUid);
  EXPECT_EQ(receivedUids(), expected);
}

TEST_F(ActionsSend, AnUnstartableCommandIsReportedPerImage) {
  fx.writeConf("receivers.conf", "[R]\nSendCommand=qx-no-such-sender --flag\n");
  std::string page = run("qryexdata=Send&cb0=on&AET_selection=0");
  EXPECT_EQ(countOf(page, "can't invoke qx-no-such-sender --flag &quot;d:\\qx archive\\"), 3u) << page;
  EXPECT_EQ(countOf(page, "<p>Series send completed</p>\n"), 0u);
  EXPECT_EQ(countOf(page, "<p class=\"failed\">Series send failed: 3 of 3 images not sent</p>\n"), 1u);
}

// The page's lines and its last line match what arrived: a receiver that
// accepts, one that is down and one that aborts the association.
TEST_F(ActionsSend, TheOutcomeLinesMatchWhatArrived) {
  struct Case {
    const char* name;
    std::vector<std::string> storescpArgs;  // empty: nothing listens
    bool delivers;
  };
  const Case cases[] = {{"accepts", {"+B"}, true}, {"down", {}, false}, {"aborts", {"--abort-during"}, false}};
  auto recs = records();
  auto bySeries = filesBySeries(archiveHost());
  const auto& files = bySeries[recs[2].series_key];
  ASSERT_EQ(files.size(), 3u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir inbox;
    std::unique_ptr<StoreScp> scp;
    int port = freeLoopbackPort();
    if (!c.storescpArgs.empty()) {
      scp = std::make_unique<StoreScp>("QXSTORE", inbox.path(), 0, c.storescpArgs);
      ASSERT_TRUE(scp->running());
      port = scp->port();
    }
    writeReceivers(port);
    std::string page = run("qryexdata=Send&cb2=on&AET_selection=1");
    std::multiset<std::string> arrived;
    for (const auto& name : listDirectory(inbox.path())) arrived.insert(attributeOf(inbox.file(name), 0x0008, 0x0018));
    if (c.delivers) {
      std::multiset<std::string> expected;
      for (const auto& f : files) expected.insert(f.sopUid);
      EXPECT_EQ(arrived, expected);
      EXPECT_EQ(countOf(page, "not sent:"), 0u) << page;
      EXPECT_EQ(countOf(page, "<p>Series send completed</p>\n"), 1u) << page;
    } else {
      EXPECT_TRUE(arrived.empty());
      for (const auto& f : files) {
        std::string rel = f.path.substr(archiveHost().size() + 1);
        std::replace(rel.begin(), rel.end(), '/', '\\');
        // The image, and the command and how it ended where it was tried:
        // once the receiver refused, the rest are not tried again.
        std::string line = "<span class=\"failed\">Image d:\\qx archive\\" + rel + " not sent: ";
        EXPECT_EQ(countOf(page, line), 1u) << line << "\n---\n" << page;
      }
      EXPECT_EQ(countOf(page, "<p>Series send completed</p>"), 0u) << page;
      EXPECT_NE(page.find("<p class=\"failed\">Series send failed: 3 of 3 images not sent</p>\n"), std::string::npos)
          << page;
      std::string first = "<span class=\"failed\">Image d:\\qx archive\\" +
                          files[0].path.substr(archiveHost().size() + 1) + " not sent: storescu -aec QXSTORE 127.0.0.1 " +
                          std::to_string(port);
      std::replace(first.begin(), first.end(), '/', '\\');
      EXPECT_EQ(countOf(page, first), 1u) << first << "\n---\n" << page;
    }
  }
}

// A command ended by a signal is named with the signal; one image of two
// failing gives the counts.
TEST_F(ActionsSend, ASignalAndAPartialFailureAreNamed) {
  TempDir bin;
  // Fails for the second file of the series only, by killing itself.
  bin.write("qx-flaky-send", "#!/bin/sh\ncase \"$1\" in *I2.dcm) kill -9 $$ ;; esac\nexit 0\n");
  chmod(bin.file("qx-flaky-send").c_str(), 0755);
  fx.writeConf("receivers.conf", "[R]\nSendCommand=" + bin.file("qx-flaky-send") + "\n");
  std::string page = run("qryexdata=Send&cb0=on&AET_selection=0");
  EXPECT_EQ(countOf(page, "ended with signal 9"), 1u) << page;
  EXPECT_NE(page.find("<p class=\"failed\">Series send failed: 1 of 3 images not sent</p>\n"), std::string::npos)
      << page;
}

// A receiver marked "SendCommandTakesFiles=yes" gets the whole series in one
// call (or as few as the argument space allows); without the mark, one call
// per image. Every image arrives either way.
TEST_F(ActionsSend, OneCallPerSeriesWhereTheReceiverTakesFiles) {
  auto recs = records();
  auto bySeries = filesBySeries(archiveHost());
  const auto& files = bySeries[recs[2].series_key];
  ASSERT_EQ(files.size(), 3u);
  std::multiset<std::string> expected;
  for (const auto& f : files) expected.insert(f.sopUid);
  struct Case {
    const char* name;
    const char* item;
    std::string space;  // QX_SEND_ARGUMENT_SPACE, "" for the system's
    size_t calls;
  };
  // Room for two of the three paths (each with its pointer and terminator).
  const std::string roomForTwo = std::to_string(2 * (files[0].path.size() + 1 + sizeof(char*)));
  const Case cases[] = {{"per image", "", "", 3},
                        {"one call", "SendCommandTakesFiles=yes\n", "", 1},
                        {"split", "SendCommandTakesFiles=yes\n", roomForTwo, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir inbox, bin;
    StoreScp scp("QXSTORE", inbox.path(), 0, {"+B"});
    ASSERT_TRUE(scp.running());
    // Counts its calls, then runs storescu with its arguments.
    bin.write("qx-counting-send", "#!/bin/sh\necho x >> \"" + bin.file("calls") + "\"\nexec storescu \"$@\"\n");
    chmod(bin.file("qx-counting-send").c_str(), 0755);
    fx.writeConf("receivers.conf", "[QXSTORE]\nSendCommand=" + bin.file("qx-counting-send") +
                                       " -v -aec QXSTORE 127.0.0.1 " + std::to_string(scp.port()) + "\n" + c.item);
    std::map<std::string, std::string> env;
    if (!c.space.empty()) env["QX_SEND_ARGUMENT_SPACE"] = c.space;
    std::string page = run("qryexdata=Send&cb2=on&AET_selection=0", "0", env);
    std::multiset<std::string> arrived;
    for (const auto& name : listDirectory(inbox.path())) arrived.insert(attributeOf(inbox.file(name), 0x0008, 0x0018));
    EXPECT_EQ(arrived, expected);
    EXPECT_EQ(readFile(bin.file("calls")).size(), 2 * c.calls) << page;
    EXPECT_EQ(countOf(page, "<p>Series send completed</p>\n"), 1u) << page;
    if (*c.item) {
      EXPECT_EQ(countOf(page, "Sent d:\\qx archive\\"), 3u) << page;
    }
  }
}

// In one-call mode the images a failed call did not hand over are named.
TEST_F(ActionsSend, OneCallToAReceiverThatIsDownNamesEveryImage) {
  fx.writeConf("receivers.conf", "[DOWN]\nSendCommand=storescu -v -aec DOWN 127.0.0.1 " +
                                     std::to_string(freeLoopbackPort()) + "\nSendCommandTakesFiles=yes\n");
  std::string page = run("qryexdata=Send&cb2=on&AET_selection=0");
  EXPECT_EQ(countOf(page, "<span class=\"failed\">Image d:\\qx archive\\"), 3u) << page;
  EXPECT_NE(page.find("<p class=\"failed\">Series send failed: 3 of 3 images not sent</p>\n"), std::string::npos)
      << page;
}

}  // namespace
}  // namespace actions_test

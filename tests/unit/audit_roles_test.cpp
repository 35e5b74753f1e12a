// audit_roles_test.cpp: the roles file, the marking of links and buttons a
// role may not use, and the audit message's XML text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "audit/audit_message.h"
#include "audit/menu_links.h"
#include "audit/roles.h"

namespace {

// The cases show roleInText skips surrounding spaces, tabs and a CR, and matches user names with
// case. The first line naming a user wins, so alice is admin despite the later "alice viewer".
// Users with an unknown role word, no role word or no line at all get Viewer, as do "#" and the
// empty name.
TEST(AuditRoles, RoleOfUserInFile) {
  const std::string file =
      "# who may do what\n"
      "alice admin\n"
      "  bob\toperator  \r\n"
      "\n"
      "carol viewer\n"
      "dave superuser\n"
      "alice viewer\n"
      "erin\n";
  const struct {
    const char* user;
    Role role;
  } cases[] = {{"alice", Role::Admin},   {"bob", Role::Operator}, {"carol", Role::Viewer},
               {"dave", Role::Viewer},   {"erin", Role::Viewer},  {"mallory", Role::Viewer},
               {"Alice", Role::Viewer},  {"#", Role::Viewer},     {"", Role::Viewer}};
  for (const auto& c : cases) EXPECT_EQ(roleInText(file, c.user), c.role) << c.user;
}

// Maps an action to the role it needs. For "confirm", the thing being confirmed (kv2) decides. The
// mapping is passed into markUnavailableActions, so the marking code knows no actions itself.
Role roleOf(const char* action, const char* what) {
  if (strcmp(action, "confirm") == 0) action = what;
  if (strcmp(action, "stop") == 0 || strcmp(action, "audit") == 0) return Role::Admin;
  if (strcmp(action, "qryexdata") == 0 || strcmp(action, "tcex") == 0) return Role::Operator;
  return Role::Viewer;
}
// Maps a submit button's name to its action, where "tc" stands for "tcex". nullptr marks a button
// that names no action, and such a button is left alone.
const char* actionOfField(const char* field) {
  if (strcmp(field, "tc") == 0) return "tcex";
  if (strcmp(field, "qryexdata") == 0) return "qryexdata";
  return nullptr;
}

// For the viewer, links whose kv1 (and for confirm, kv2 after the "&amp;") needs a higher role
// lose their href. They get "unavailable" added to any existing class, aria-disabled and a title
// naming the role. Buttons get disabled and a title. Links outside the portal script and buttons
// with no name stay as they are. The operator keeps every button but not the audit link. The admin
// gets the HTML unchanged.
TEST(AuditRoles, ForbiddenLinksAndButtonsAreMarked) {
  const std::string html =
      "<a href=\"/QX/qxportal.exe?kv1=main\">Overview</a>\n"
      "<a class=\"danger\" href=\"/QX/qxportal.exe?kv1=confirm&amp;kv2=stop\">Stop servers&hellip;</a>\n"
      "<a href=\"/QX/qxportal.exe?kv1=audit\">Audit log</a>\n"
      "<a href=\"/QX/log/\">Logs</a>\n"
      "<button type=\"submit\" name=\"qryexdata\" value=\"Send\">Send</button>\n"
      "<button type=\"submit\" name=\"tc\" value=\"Run\">Run</button>\n"
      "<button type=\"submit\" class=\"secondary\">Filter</button>\n";
  std::string viewer = markUnavailableActions(html, Role::Viewer, roleOf, actionOfField);
  EXPECT_EQ(viewer,
            "<a href=\"/QX/qxportal.exe?kv1=main\">Overview</a>\n"
            "<a class=\"danger unavailable\" aria-disabled=\"true\" title=\"Needs the role admin\">Stop "
            "servers&hellip;</a>\n"
            "<a class=\"unavailable\" aria-disabled=\"true\" title=\"Needs the role admin\">Audit log</a>\n"
            "<a href=\"/QX/log/\">Logs</a>\n"
            "<button type=\"submit\" name=\"qryexdata\" value=\"Send\" disabled title=\"Needs the role "
            "operator\">Send</button>\n"
            "<button type=\"submit\" name=\"tc\" value=\"Run\" disabled title=\"Needs the role operator\">Run</button>\n"
            "<button type=\"submit\" class=\"secondary\">Filter</button>\n");
  std::string op = markUnavailableActions(html, Role::Operator, roleOf, actionOfField);
  EXPECT_EQ(op.find(" disabled "), std::string::npos);
  EXPECT_NE(op.find("title=\"Needs the role admin\">Audit log"), std::string::npos);
  EXPECT_EQ(markUnavailableActions(html, Role::Admin, roleOf, actionOfField), html);
}

TEST(AuditMessage, XmlOnOneLineWithEscapedValues) {
  audit_event_t e;
  e.eventId = dcmCode("110104", "DICOM Instances Transferred");
  e.actionCode = 'R';
  e.dateTime = "2026-12-14T10:00:00.000Z";
  e.outcome = AUDIT_MINOR_FAILURE;
  e.outcomeDescription = "a <b>\nc";
  e.user = "o'neil&co";
  e.address = "10.0.0.1";
  e.action = "Send";
  e.sourceId = "gw";
  audit_object_t study = studyObject("1.2.3");
  study.details.emplace_back("SeriesInstanceUID", "1.2.3.4");
  e.objects = {patientObject("PID\"1", "DOE^JOHN"), study, targetObject("STORE1", false),
               queryObject("pn=A&b")};
  std::string xml = auditMessageXml(e);
  EXPECT_EQ(xml.find('\n'), std::string::npos);
  for (const char* part :
       {"<EventIdentification EventActionCode=\"R\" EventDateTime=\"2026-12-14T10:00:00.000Z\" "
        "EventOutcomeIndicator=\"4\"><EventID csd-code=\"110104\" codeSystemName=\"DCM\" originalText=\"DICOM "
        "Instances Transferred\"/><EventOutcomeDescription>a &lt;b&gt;&#10;c</EventOutcomeDescription>",
        "<ActiveParticipant UserID=\"o&apos;neil&amp;co\" UserIsRequestor=\"true\" NetworkAccessPointID=\"10.0.0.1\"",
        "<AuditSourceIdentification AuditSourceID=\"gw\">",
        "<ParticipantObjectIdentification ParticipantObjectID=\"PID&quot;1\" ParticipantObjectTypeCode=\"1\" "
        "ParticipantObjectTypeCodeRole=\"1\"><ParticipantObjectIDTypeCode csd-code=\"2\" codeSystemName=\"RFC-3881\" "
        "originalText=\"Patient Number\"/><ParticipantObjectName>DOE^JOHN</ParticipantObjectName>",
        "<ParticipantObjectDetail type=\"SeriesInstanceUID\" value=\"MS4yLjMuNA==\"/>",
        "<ParticipantObjectQuery>cG49QSZi</ParticipantObjectQuery>"})
    EXPECT_NE(xml.find(part), std::string::npos) << part << "\n" << xml;
  // Five bytes, including 0xFF and 0x01, so the round trip covers a partial last group and bytes
  // outside ASCII.
  EXPECT_EQ(base64Decode(base64Encode("x\xff\x01yz")), "x\xff\x01yz");
}

}  // namespace

#!/usr/bin/env python3
# audit_check.py: reads an audit log the way an audit repository would: every
# line an RFC 5424 frame with MSGID IHE+RFC-3881 whose message is a DICOM
# audit message (XML). Checks the elements and attributes the message schema
# requires, then prints each record as "key=value" lines, records separated
# by a blank line. Exit status 3 names the first line that fails a check.
#   audit_check.py LOGFILE
import base64
import re
import sys
import xml.etree.ElementTree as ET

FRAME = re.compile(r'^<(\d+)>1 (\S+) (\S+) (\S+) (\S+) (\S+) (\[.*?\]) (.*)$')


def fail(number, why):
    print(f"line {number}: {why}")
    sys.exit(3)


def need(number, element, attributes):
    for a in attributes:
        if element.get(a) in (None, ""):
            fail(number, f"<{element.tag}> lacks {a}")


def coded(number, element):
    need(number, element, ["csd-code", "codeSystemName", "originalText"])
    return element.get("csd-code")


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    for number, raw in enumerate(data.split(b"\n")[:-1], 1):
        line = raw.decode("utf-8")
        m = FRAME.match(line)
        if not m:
            fail(number, "not an RFC 5424 frame")
        pri, stamp, host, app, procid, msgid, sd, msg = m.groups()
        if msgid != "IHE+RFC-3881":
            fail(number, f"MSGID {msgid}")
        if not msg.startswith("\ufeff"):
            fail(number, "message without byte order mark")
        root = ET.fromstring(msg[1:].encode("utf-8"))
        if root.tag != "AuditMessage":
            fail(number, f"root {root.tag}")
        ev = root.find("EventIdentification")
        if ev is None:
            fail(number, "no EventIdentification")
        need(number, ev, ["EventActionCode", "EventDateTime", "EventOutcomeIndicator"])
        if ev.get("EventOutcomeIndicator") not in ("0", "4", "8", "12"):
            fail(number, "outcome not 0, 4, 8 or 12")
        event_id = ev.find("EventID")
        if event_id is None:
            fail(number, "no EventID")
        print(f"line={number}")
        print(f"event={coded(number, event_id)}")
        print("types=" + ",".join(coded(number, t) for t in ev.findall("EventTypeCode")))
        print(f"actioncode={ev.get('EventActionCode')}")
        print(f"outcome={ev.get('EventOutcomeIndicator')}")
        d = ev.find("EventOutcomeDescription")
        print(f"description={d.text if d is not None and d.text else ''}")
        participants = root.findall("ActiveParticipant")
        if not participants:
            fail(number, "no ActiveParticipant")
        requestor = None
        for p in participants:
            need(number, p, ["UserID", "UserIsRequestor"])
            if p.get("UserIsRequestor") == "true" and requestor is None:
                requestor = p
        if requestor is None:
            fail(number, "no requesting participant")
        print(f"user={requestor.get('UserID')}")
        print(f"address={requestor.get('NetworkAccessPointID')}")
        src = root.find("AuditSourceIdentification")
        if src is None:
            fail(number, "no AuditSourceIdentification")
        need(number, src, ["AuditSourceID"])
        for o in root.findall("ParticipantObjectIdentification"):
            need(number, o, ["ParticipantObjectID", "ParticipantObjectTypeCode"])
            idtype = o.find("ParticipantObjectIDTypeCode")
            if idtype is None:
                fail(number, "participant object without ParticipantObjectIDTypeCode")
            coded(number, idtype)
            details = [f"{x.get('type')}:{base64.b64decode(x.get('value')).decode()}"
                       for x in o.findall("ParticipantObjectDetail")]
            q = o.find("ParticipantObjectQuery")
            query = base64.b64decode(q.text).decode() if q is not None else ""
            print(f"object={idtype.get('originalText')}|{o.get('ParticipantObjectID')}|{';'.join(details)}|{query}")
        print()


main()

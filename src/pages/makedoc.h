// makedoc.h: the page builder.
#pragma once

#include <string>

// True when the action reads DICOM files or location databases, and so
// needs the DICOM module.
bool actionReadsDicom(const std::string& action);

// Writes the body of the page for action with its argument what. True when
// the action is in the table and the template file could be opened.
bool makeDoc(const char* action, const char* what);

// Called before the response header: when the request's user may not run
// the action (roles) or its audit record cannot be written, writes the whole
// answer (status 403 or 503, one line saying why) and returns true; the
// action must then not run. Else opens the action's audit record (written
// by makeDoc once the action ends) and returns false.
bool refuseBeforeAction(const char* action, const char* what);

// True when the request's user may run action (always without roles).
bool actionAllowed(const char* action);
// True when the action answers the request alone, its own header included
// (no "text/html" header, no template): the metrics endpoint.
bool actionAnswersAlone(const std::string& action);

// makedoc.h: the page builder.
#pragma once

#include <string>

// True when the action reads DICOM files or location databases, and so
// needs the DICOM module.
bool actionReadsDicom(const std::string& action);

// Writes the body of the page for action with its argument what. True when
// the action is in the table and the template file could be opened.
bool makeDoc(const char* action, const char* what);

// True when the action answers the request alone, its own header included
// (no "text/html" header, no template): the metrics endpoint.
bool actionAnswersAlone(const std::string& action);

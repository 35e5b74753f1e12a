// dispatch.h: picks the action from the form fields and calls makeDoc.
#pragma once

#include <string>

// The action the request's form asks for, as dispatchRequest picks it.
std::string requestedAction();

// Writes the header, sets the trace flags, calls makeDoc once; returns 1.
int dispatchRequest();

// The action a form field of the dispatch runs ("tc" runs "tcex"), or null
// when the field is no action field.
const char* actionOfField(const char* field);

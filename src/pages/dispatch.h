// dispatch.h: picks the action from the form fields and calls makeDoc.
#pragma once

#include <string>

// The action the request's form asks for, as dispatchRequest picks it.
std::string requestedAction();

// Writes the header, sets the trace flags, calls makeDoc once; returns 1.
int dispatchRequest();

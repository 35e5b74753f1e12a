// dispatch.h: picks the action from the form fields and calls makeDoc.
#pragma once

// Writes the header, sets the trace flags, calls makeDoc once; returns 1.
int dispatchRequest();

// hand_over.h: the front program and the full one.
//
// The web server starts `qxportal` for every request. Built as the front, it
// is linked statically and carries everything but the DICOM module: a page
// that reads no DICOM (the home page, the configuration tables, the query
// forms, the index query) starts in little more than a trivial C program.
// A request for an action that reads DICOM files or location databases is
// handed, before anything of it is answered, to the full program
// `qxportal-dicom`, which loads the module as it needs it. The full program
// is found through QX_DICOM_PROGRAM, else beside the front, else one folder
// up, else where the installation puts it (/usr/libexec/qxportal).
#pragma once

// Called once the request's environment is captured, before the form is
// decoded. Hands a multipart request (an upload) over at once, unread, and
// keeps the body of any other POST in memory so that it can still be handed
// over once the action is known. Returns only when the front goes on.
void prepareFrontRequest();

// Called once the form is decoded: hands the request over when its action
// needs the DICOM module. Returns only when the front answers it itself.
void handOverIfDicomRequest();

// views.h: every view and action the page builder calls. Each takes the
// template file and the page (standard output) and writes into the page;
// the results are not acted on by the caller.
#pragma once
#include <cstdio>

// Configuration views.
bool create_iniload_code(FILE* page, FILE* tpl, const char* fileName);
bool writeAetTable(FILE* page, FILE* tpl);
bool writeFileLines(FILE* page, FILE* tpl, const char* path);
bool writeQrConfigFile(FILE* page, FILE* tpl, const char* path);  // "qrconf": checked against the QR file
bool writeRulesTable(FILE* page, FILE* tpl, const char* aetName);  // "aet": refuses path-like names

// Status and location tables.
bool checkScpRunning(FILE* page, const char* echoArguments);
// With "check": starts the checks of the named configuration files ("Destinations",
// ...) at once, so that they run side by side; the status tables written next take
// their results. The form field "only" limits them to the partner of that name.
void startPartnerChecks(const char* checkRequest, const char* const baseNames[], int count);
bool writeDestinationTable(FILE* page, FILE* tpl, const char* baseName, const char* checkRequest);
bool writeReceiverTable(FILE* page, FILE* tpl, const char* baseName, const char* checkRequest);
// The tables show a checked partner as "checking" at once; this waits for
// the checks and writes each row's verdict as its check ends, for the page's
// script to put in place.
void finishPartnerChecks(FILE* page, FILE* tpl);
bool writeDbLocationTable(FILE* page, FILE* tpl);
bool writeDbTable(FILE* page, FILE* tpl);
bool writeQrTable(FILE* page, FILE* tpl, const char* baseName);

// "confirm": what a dangerous action (kv2: stop, restart, idxgen, idxgen2)
// will do, and a form that posts it; nothing runs from this page itself.
bool writeConfirmation(FILE* page, FILE* tpl, const char* action);
// An acting request that a browser sent as a navigation or subresource (see
// judgeActingRequest): says why nothing ran and offers a form that posts
// every field of the request again, from the console's own page.
bool writeRequestConfirmation(FILE* page, const char* action, const char* why);
// The title of the question asked before action ("Stop servers?"), or
// nullptr when it asks none.
const char* confirmationTitle(const char* action);

// Server control.
bool stopServers(FILE* page, const char* receiversPath);
bool QX_StartServers(FILE* page, const char* receiversPath);
// Stop, then start; a server that could not be started again is not stopped.
bool restartServers(FILE* page, const char* receiversPath);
// The "stop" and "restart" pages: a heading, the one-time token of the
// question's form (a reload stops or starts nothing), the progress block
// and the outcome line ("2 of 2 receivers running again").
// True when every receiver was handled; false when a reload ran nothing.
bool writeServerControlPage(FILE* page, bool restart, const char* receiversPath);

// Archive index and queries.
bool generateSeriesIndex(FILE* tpl, FILE* page);
bool recreateLocationIndexes(FILE* tpl, FILE* page);
bool showQueryForm(FILE* tpl, FILE* page);
bool showAttributeQueryForm(FILE* tpl, FILE* page);
bool showFilesystemQueryForm(FILE* tpl, FILE* page);
bool showReplaceQueryForm(FILE* tpl, FILE* page);
bool queryIndex(FILE* tpl, FILE* page);
bool queryFilesystem(FILE* tpl, FILE* page);
bool queryReplace(FILE* tpl, FILE* page);
bool queryAttributes(FILE* tpl, FILE* page);

// Series actions.
bool runIndexedSeriesAction(FILE* tpl, FILE* page, const char* what);
bool runDirectorySeriesAction(FILE* tpl, FILE* page, const char* what);

// Database browser.
bool showDatabaseTree(FILE* tpl, FILE* page);
bool showSeriesImages(FILE* tpl, FILE* page, const char* locationName, const char* seriesKey);
// "dcmhdr": the attributes of the DICOM file a request names (a path inside
// the gateway's drives).
bool showDicomHeader(FILE* tpl, FILE* page, const char* path);

// Restore selection.
bool writeRestoreTable(FILE* page, FILE* tpl);

// Test center.
bool writeTestCenterPage(FILE* page, FILE* tpl);
bool runTestCenter(FILE* page, FILE* tpl);
// The gateway's queue: its jobs, and Retry and Delete of one job by name.
bool writeQueuePage(FILE* page, FILE* tpl);
bool retryQueueJob(FILE* page, FILE* tpl, const char* name);
bool deleteQueueJob(FILE* page, FILE* tpl, const char* name);

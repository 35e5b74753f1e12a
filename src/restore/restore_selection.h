// restore_selection.h: the restore list of the backups (the page builder
// reaches the table through pages/views.h).
#pragma once
#include <cstdio>
#include <ctime>
#include <string>

// Scans the backup root and writes "<gateway root>\conf\RestoreLocations.conf"
// (written beside its final name and renamed into place). Trace lines and a
// failure to write the list go into the page; false on that failure.
bool buildRestoreList(FILE* page);

// "Thu Mar 06 09:15:00 2014": local time, English names whatever the locale.
std::string formatCreationTime(time_t when);

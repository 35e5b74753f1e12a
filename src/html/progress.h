// progress.h: progress markers for long work.
//
// A marker is an empty, hidden element the browser's page script reads while
// the response still streams in: the latest marker becomes the text of a
// fixed progress bar ("Image 37 of 290"). Without a script the marker shows
// nothing, so the page's own lines stay as readable as before. Each marker
// is flushed at once: a marker held in a buffer tells nobody anything.
#pragma once
#include <cstdio>

// Writes <span class="progress" data-done=.. data-total=.. data-unit=.. hidden>
// and flushes page. unit is this program's own word ("image", "use case").
void writeProgress(FILE* page, long long done, long long total, const char* unit);

// progress.cpp: progress markers for long work (see progress.h).
#include "html/progress.h"

#include "html/page.h"

void writeProgress(FILE* page, long long done, long long total, const char* unit) {
  pagef(page, "<span class=\"progress\" data-done=\"%lld\" data-total=\"%lld\" data-unit=\"%s\" hidden></span>\n", done,
        total, unit);
  fflush(page);
}

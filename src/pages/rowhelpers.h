// rowhelpers.h: one table row from a row section of the template file.
// Values are HTML-escaped by the template transfer. A non-zero shading flag
// makes "$color$" the shading attribute, else the empty text.
#pragma once
#include <cstdio>

bool do_doc_params(FILE* page, FILE* tpl, const char* section, const char* key, const char* value, int shade);
bool do_doc_params(FILE* page, FILE* tpl, const char* section, const char* key1, const char* key2,
                   const char* value, int shade);
bool do_doc_params(FILE* page, FILE* tpl, const char* section, const char* key, int shade);
bool do_docrec_params(FILE* page, FILE* tpl, const char* section, const char* key, const char* value,
                      const char* logFile, int shade);
// A status row: name, status, log link, when the check ran and why it
// failed ("" when not checked or not failed).
bool do_status_params(FILE* page, FILE* tpl, const char* section, const char* key, const char* status,
                      const char* logFile, const char* checkedAt, const char* reason, int shade);
bool do_cn_params(FILE* page, FILE* tpl, const char* section, const char* className);

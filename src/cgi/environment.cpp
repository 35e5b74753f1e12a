// environment.cpp: not built yet (minimal GET decoding only).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cgi/request.h"

request_env_t requestEnv;
form_entry_t* formEntries = nullptr;
int hexDigitValue[256];

void buildHexTable() {}
void captureRequestEnvironment() {}
void splitContentType(request_env_t&) {}
int decodeFormData() { return DECODE_OK; }
void writeContentType(const char* mediaType) { printf("Content-type: %s\r\n\r\n", mediaType); }
void dumpEnvironment() {}
bool equalNoCase(const char* a, const char* b) { return strcasecmp(a, b) == 0; }
bool beginsWithNoCase(const char* t, const char* p) { return strncasecmp(t, p, strlen(p)) == 0; }
void freeFormEntries() {}
int readUrlEncodedBody() { return DECODE_OK; }
int decodeQueryString() { return DECODE_OK; }
int parseUrlEncoded(const char*, size_t) { return DECODE_OK; }
char* urlDecode(const char*, size_t) { return nullptr; }
form_entry_t* findFormEntry(const char*) { return nullptr; }
int getFormString(const char*, char* buffer, int) { buffer[0] = 0; return FORM_NOT_FOUND; }
int getFormEntryNames(char*** names) { *names = static_cast<char**>(calloc(1, sizeof(char*))); return FORM_OK; }
int freeStringArray(char** names) { free(names); return 0; }
void listFormFieldNames() {}
int parseMultipartBody() { return DECODE_OK; }

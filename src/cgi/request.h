// request.h: the request environment, the form entries and their lookups.
//
// One request is one process: the environment is captured once at start-up,
// the form entries are decoded once before the dispatch and only read
// afterwards. Texts are zero-terminated byte strings owned by their record.
#pragma once
#include <cstdint>
#include <cstdio>

enum DecodeResult { DECODE_OK = 0, DECODE_NO_MEMORY = 1, DECODE_IO_ERROR = 2 };

enum FormResult {
  FORM_OK = 0,
  FORM_TRUNCATED = 1,
  FORM_EMPTY = 3,
  FORM_NOT_FOUND = 4,
  FORM_NO_MEMORY = 7,
};

// The CGI meta-variables of this request; unset variables are empty texts.
struct request_env_t {
  const char* serverSoftware = "";
  const char* serverName = "";
  const char* gatewayInterface = "";
  const char* serverProtocol = "";
  const char* serverPort = "";
  const char* requestMethod = "";
  const char* pathInfo = "";
  const char* pathTranslated = "";
  const char* scriptName = "";
  const char* queryString = "";
  const char* remoteHost = "";
  const char* remoteAddr = "";
  const char* authType = "";
  const char* remoteUser = "";
  const char* remoteIdent = "";
  char contentType[1024] = {0};  // media type only; parameters split off
  const char* boundary = "";     // points into contentType's buffer, or ""
  int32_t contentLength = 0;     // POST: declared body length; GET: query length
  const char* httpAccept = "";
  const char* httpUserAgent = "";
  const char* httpReferer = "";
  const char* httpCookie = "";
};

// One decoded form field; every text is owned by the entry.
struct form_entry_t {
  char* name;
  char* value;           // always followed by a zero byte
  int32_t valueLength;
  char* fileName;
  char* contentType;
  char* tempFileName;    // upload's temporary file (host path), else ""
  form_entry_t* next;
};

extern request_env_t requestEnv;
extern form_entry_t* formEntries;
extern int hexDigitValue[256];
// The request body (standard input). Read with read(2) and never beyond
// contentLength bytes, so no buffering layer reads ahead of the body.
extern int requestBodyFd;

// Reads a number like atoi (leading white space, optional sign, leading
// digits; 0 when none) without atoi's undefined overflow: clamps to int32.
int32_t parseDecimalInt(const char* text);

// Start-up: hex table, environment capture, content-type split.
void buildHexTable();
void captureRequestEnvironment();
// Splits "type; boundary=..." in place (contentType and boundary of env).
void splitContentType(request_env_t& env);
// Runs the decoder the method and content type call for.
int decodeFormData();

void writeContentType(const char* mediaType);
void dumpEnvironment();
bool equalNoCase(const char* a, const char* b);
bool beginsWithNoCase(const char* text, const char* prefix);
void freeFormEntries();
// Back to the start-up state: form entries freed (temporary files deleted),
// environment record emptied, body read from standard input. For tests that
// run several requests in one process.
void resetRequestState();

// Appends an entry to formEntries, taking ownership of every text (all
// malloc'ed). When any text is null (its allocation failed) the others are
// released and false is returned; the list is then unchanged.
bool appendFormEntry(char* name, char* value, int32_t valueLength, char* fileName, char* contentType,
                     char* tempFileName);

// URL-encoded data.
int readUrlEncodedBody();
int decodeQueryString();
int parseUrlEncoded(const char* start, size_t length);
char* urlDecode(const char* start, size_t length);  // malloc'ed, or null

// Lookups.
form_entry_t* findFormEntry(const char* name);
int getFormString(const char* name, char* buffer, int size);
int getFormEntryNames(char*** names);
int freeStringArray(char** names);
void listFormFieldNames();

// Multipart data (details in cgi/multipart.h).
int parseMultipartBody();

// request.h: the request environment, the form entries and their lookups.
//
// One request is one process: the environment is captured once at start-up,
// the form entries are decoded once before the dispatch and only read
// afterwards. Texts are zero-terminated byte strings owned by their record.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

enum DecodeResult {
  DECODE_OK = 0,
  DECODE_NO_MEMORY = 1,
  DECODE_IO_ERROR = 2,
  DECODE_TOO_LARGE = 3,
  DECODE_TOO_MANY_PARTS = 4,  // a multipart body of more than kMaxFormParts parts
};

// The most parts a multipart body may have: each costs a header parse and,
// for a file, a temporary file. A result form with every row ticked stays
// far below; 100,000 tiny parts would cost seconds.
constexpr int kMaxFormParts = 10000;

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
  // Where the request came from, as the browser tells it; "" when not sent.
  const char* httpOrigin = "";
  const char* httpSecFetchSite = "";
  const char* httpSecFetchMode = "";
  const char* httpHost = "";
  const char* https = "";          // "on" behind TLS (most servers)
  const char* requestScheme = "";  // "http" or "https" where the server sets it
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

// The most body bytes the program reads: $QX_MAX_BODY when it is a positive
// number, else 64 MiB. A larger declared body is refused before any byte of
// it is read (decodeFormData returns DECODE_TOO_LARGE).
int64_t maxRequestBody();
// Answers a refused body: a page with status 413 that says why.
void writeBodyTooLargePage();
// Answers a multipart body of too many parts: status 413 and why.
void writeTooManyPartsPage();

// Why a request that changes something must be refused: "" when the request
// may come from the console's own pages (or carries no browser origin
// headers at all), else one sentence naming the foreign origin. Origins are
// compared whole (scheme, host, port): another port of the same host is
// another site.
std::string foreignOriginReason(const request_env_t& env);

// What an action that starts a program or writes a file does with this
// request. Browsers never act by GET: a navigation or subresource (any
// Sec-Fetch-* header, or Sec-Fetch-Site: none for a link opened from another
// program, a bookmark or a typed address) gets the confirmation page, whose
// POST carries the console's own Origin. A request without any browser header
// acts only when the console is reached at a loopback address or over HTTPS,
// where browsers always send Sec-Fetch-*: over plain HTTP to a host name a
// browser sends none, and a hostile page's <img> would look like a script.
enum class ActingVerdict { Act, Confirm, Refuse };
struct ActingDecision {
  ActingVerdict verdict;
  std::string why;  // for Confirm and Refuse: one sentence, no full stop
};
ActingDecision judgeActingRequest(const request_env_t& env);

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
// A field's whole value ("" when missing): never cut at a buffer size, so an
// over-long path is refused by its user, never shortened into another path.
std::string formValue(const char* name);
int getFormEntryNames(char*** names);
int freeStringArray(char** names);
void listFormFieldNames();

// Multipart data (details in cgi/multipart.h).
int parseMultipartBody();

// Upload files deleted also when a signal ends the request (SIGTERM from the
// web server, SIGPIPE from a closed connection, SIGHUP, SIGINT): the upload
// in progress and those of the form entries. Installed once, before the
// first upload; the form entries are taken apart with those signals held
// back (CleanupSignalsBlocked).
void installUploadCleanup();
void setUploadInProgress(const char* hostPath);  // copied; "" or null clears
void clearUploadInProgress();

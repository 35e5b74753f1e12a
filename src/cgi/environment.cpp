// environment.cpp: the request environment, the response header, protocol
// word comparisons, decoder choice and the release of the form entries.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "cgi/request.h"
#include "host/files.h"
#include "host/signal_cleanup.h"
#include "html/page.h"

// Gathers the CGI request into shared state that later steps read. captureRequestEnvironment fills
// requestEnv and splits the content type. decodeFormData then picks a decoder by method and media
// type, and that decoder fills formEntries. buildHexTable must run before hexDigitValue is read.
// freeFormEntries and resetRequestState release the list and its temporary files and clear the
// state, so one request's entries never reach the next. Protocol words such as the method and the
// media type compare with ASCII letters matching in either case.
request_env_t requestEnv;
form_entry_t* formEntries = nullptr;
// Value of each byte as a hexadecimal digit. Every byte that is not one holds 0, so it reads like
// '0'.
int hexDigitValue[256];
int requestBodyFd = 0;

namespace {

// The white space of the C locale; line ends included.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// One character pair by the protocol-word rule: a letter of the first text
// matches either case, any other byte must match exactly.
bool sameNoCase(char a, char b) { return isLetter(a) ? lower(a) == lower(b) : a == b; }

const char* envText(const char* name) {
  const char* value = getenv(name);
  return value ? value : "";
}

}  // namespace

// The whole table is zeroed first, so a rebuild leaves no stale entries. Both 'b' and 'B' map to
// 11.
void buildHexTable() {
  for (int& v : hexDigitValue) v = 0;
  for (int c = '0'; c <= '9'; ++c) hexDigitValue[c] = c - '0';
  for (int c = 'A'; c <= 'F'; ++c) hexDigitValue[c] = c - 'A' + 10;
  for (int c = 'a'; c <= 'f'; ++c) hexDigitValue[c] = c - 'a' + 10;
}

// Skips leading white space, reads an optional sign and then digits up to the first other byte;
// null or no digits give 0. The magnitude stops at INT32_MAX+1 so the long long cannot overflow.
// After the sign, a negative result can reach INT32_MIN exactly, while a positive one is cut to
// INT32_MAX: "-99999999999" gives -2147483648, "99999999999" gives 2147483647.
int32_t parseDecimalInt(const char* text) {
  if (!text) return 0;
  while (isBlank(*text)) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  long long value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    if (value > static_cast<long long>(INT32_MAX) + 1) value = static_cast<long long>(INT32_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) value = INT32_MAX;
  return static_cast<int32_t>(value);
}

// Cuts env.contentType in place at its first ';', leaving only the media type for the equalNoCase
// tests. env.boundary is pointed into the same buffer at the first "boundary=" parameter and ends
// at white space; it stays empty when there is none. Example: "multipart/form-data; boundary=xy"
// leaves "multipart/form-data" and boundary "xy".
void splitContentType(request_env_t& env) {
  env.boundary = "";
  char* p = strchr(env.contentType, ';');
  while (p) {
    *p++ = '\0';  // the media type ends before the first ';'
    while (isBlank(*p)) ++p;
    if (beginsWithNoCase(p, "boundary=")) {
      // 9 is the length of "boundary=".
      char* value = p + 9;
      char* end = value;
      while (*end && !isBlank(*end)) ++end;
      *end = '\0';
      env.boundary = value;
      return;
    }
    p = strchr(p, ';');
  }
}

// Each unset variable yields "", so readers need no null test. The content type goes into the
// request's own buffer because splitContentType writes into it.
void captureRequestEnvironment() {
  request_env_t& e = requestEnv;
  e.serverSoftware = envText("SERVER_SOFTWARE");
  e.serverName = envText("SERVER_NAME");
  e.gatewayInterface = envText("GATEWAY_INTERFACE");
  e.serverProtocol = envText("SERVER_PROTOCOL");
  e.serverPort = envText("SERVER_PORT");
  e.requestMethod = envText("REQUEST_METHOD");
  e.pathInfo = envText("PATH_INFO");
  e.pathTranslated = envText("PATH_TRANSLATED");
  e.scriptName = envText("SCRIPT_NAME");
  e.queryString = envText("QUERY_STRING");
  e.remoteHost = envText("REMOTE_HOST");
  e.remoteAddr = envText("REMOTE_ADDR");
  e.authType = envText("AUTH_TYPE");
  e.remoteUser = envText("REMOTE_USER");
  e.remoteIdent = envText("REMOTE_IDENT");
  // The copy is cut to 1023 characters: the buffer bounds every later scan.
  strncpy(e.contentType, envText("CONTENT_TYPE"), sizeof e.contentType - 1);
  e.contentType[sizeof e.contentType - 1] = '\0';
  splitContentType(e);
  // An unset CONTENT_LENGTH, or one without leading digits, reads as 0. A negative value is kept
  // here and zeroed in decodeFormData.
  e.contentLength = parseDecimalInt(getenv("CONTENT_LENGTH"));
  e.httpAccept = envText("HTTP_ACCEPT");
  e.httpUserAgent = envText("HTTP_USER_AGENT");
  e.httpReferer = envText("HTTP_REFERER");
  e.httpCookie = envText("HTTP_COOKIE");
  e.httpOrigin = envText("HTTP_ORIGIN");
  e.httpSecFetchSite = envText("HTTP_SEC_FETCH_SITE");
  e.httpSecFetchMode = envText("HTTP_SEC_FETCH_MODE");
  e.httpHost = envText("HTTP_HOST");
  e.https = envText("HTTPS");
  e.requestScheme = envText("REQUEST_SCHEME");
}

// 64 MiB unless QX_MAX_BODY is a whole positive decimal number. Trailing bytes, zero or a negative
// value fall back to the default: "1048576" gives 1 MiB, "1M" gives 64 MiB.
int64_t maxRequestBody() {
  constexpr int64_t kDefault = int64_t{64} << 20;
  const char* text = getenv("QX_MAX_BODY");
  if (!text || !*text) return kDefault;
  char* end = nullptr;
  long long value = strtoll(text, &end, 10);
  return (end && *end == '\0' && value > 0) ? value : kDefault;
}

// Writes the Status and Content-type header itself, so it must be the first output of the
// response.
void writeBodyTooLargePage() {
  pagef(stdout, "Status: 413 Content Too Large\r\nContent-type: text/html\r\n\r\n");
  pagef(stdout,
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Request refused</title></head><body>\n"
        "<p>Request refused: the form data has %lld bytes, more than the %lld bytes this console accepts."
        " Nothing was done.</p>\n</body></html>\n",
        static_cast<long long>(requestEnv.contentLength), static_cast<long long>(maxRequestBody()));
}

void writeTooManyPartsPage() {
  pagef(stdout, "Status: 413 Content Too Large\r\nContent-type: text/html\r\n\r\n");
  pagef(stdout,
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Request refused</title></head><body>\n"
        "<p>Request refused: the form data has more than %d parts. Nothing was done.</p>\n</body></html>\n",
        kMaxFormParts);
}

// Returns a DECODE_ code for the caller, e.g. DECODE_TOO_LARGE before any byte of the body is
// read. A POST body is decoded only for the two form media types, compared after splitContentType
// has cut the parameters. Any other POST type or method gives DECODE_OK with no entries. For GET,
// the query string's length becomes contentLength, capped at INT32_MAX.
int decodeFormData() {
  // POSIX streams make no line-end translation: standard input and output
  // are binary already, so "\r\n" of the header goes out as written.
  formEntries = nullptr;
  request_env_t& e = requestEnv;
  if (equalNoCase(e.requestMethod, "post")) {
    // A negative declared length would make every bound below meaningless;
    // it counts as an empty body.
    if (e.contentLength < 0) e.contentLength = 0;
    // Refused unread: a body over the limit would only cost memory, disk
    // and time before failing anyway.
    if (e.contentLength > maxRequestBody()) return DECODE_TOO_LARGE;
    if (equalNoCase(e.contentType, "application/x-www-form-urlencoded")) return readUrlEncodedBody();
    if (equalNoCase(e.contentType, "multipart/form-data")) return parseMultipartBody();
    return DECODE_OK;
  }
  if (equalNoCase(e.requestMethod, "get")) {
    size_t length = strlen(e.queryString);
    e.contentLength = length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(length);
    return decodeQueryString();
  }
  return DECODE_OK;
}

void writeContentType(const char* mediaType) { pagef(stdout, "Content-type: %s\r\n\r\n", mediaType); }

void dumpEnvironment() {
  static const char* const kNames[] = {
      "SERVER_SOFTWARE", "SERVER_NAME",  "GATEWAY_INTERFACE", "SERVER_PROTOCOL", "SERVER_PORT", "REQUEST_METHOD",
      "PATH_INFO",       "PATH_TRANSLATED", "SCRIPT_NAME",   "QUERY_STRING",    "REMOTE_HOST", "REMOTE_ADDR",
      "AUTH_TYPE",       "REMOTE_USER",  "REMOTE_IDENT",      "CONTENT_TYPE"};
  for (const char* name : kNames) {
    const char* value = getenv(name);  // afresh: the content type shows whole
    pagef(stdout, "%s=%s<BR>\n", name, value ? value : "undef");
  }
}

// Both texts must end together: "post" equals "POST" but not "POSTX" or "pos".
bool equalNoCase(const char* a, const char* b) {
  for (; *a; ++a, ++b) {
    if (!*b || !sameNoCase(*a, *b)) return false;
  }
  return *b == '\0';
}

// An empty prefix matches any text. The text may go on past the prefix, as "Boundary=xy" does
// against "boundary=".
bool beginsWithNoCase(const char* text, const char* prefix) {
  for (; *prefix; ++prefix, ++text) {
    if (!*text || !sameNoCase(*prefix, *text)) return false;
  }
  return true;
}

// The list is detached from formEntries before anything is freed, so formEntries never points at
// freed entries; all of this runs while blocked is alive.
void freeFormEntries() {
  CleanupSignalsBlocked blocked;
  form_entry_t* entry = formEntries;
  formEntries = nullptr;
  while (entry) {
    form_entry_t* next = entry->next;
    free(entry->name);
    free(entry->value);
    free(entry->fileName);
    free(entry->contentType);
    // An entry's temporary file is removed only when it has a non-empty name, and before that name
    // is freed.
    if (entry->tempFileName && entry->tempFileName[0]) gwUnlink(entry->tempFileName);
    free(entry->tempFileName);
    free(entry);
    entry = next;
  }
}

// The entries go first because freeFormEntries walks formEntries; the environment and the body
// descriptor then return to their starting values.
void resetRequestState() {
  freeFormEntries();
  requestEnv = request_env_t{};
  requestBodyFd = 0;
}

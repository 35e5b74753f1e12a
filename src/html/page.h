// page.h: the one writer of the HTML page (standard output).
//
// pagef() is printf with one difference: every %s argument is HTML-escaped
// (& < > " ') before it reaches the page, so texts from requests, DICOM
// headers, configuration files and command output always show as text. The
// format string itself is this program's own HTML and goes out as it stands.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

// Formatted write with %s arguments escaped. Supports the conversions
// d i u x X o c s f e g p % with flags, width, precision and l/ll/z sizes.
void pagef(FILE* page, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void vpagef(FILE* page, const char* fmt, va_list args);

// Text that is already HTML (template sections): written unchanged.
void pageWriteHtml(FILE* page, std::string_view html);

// Appends the HTML-escaped form of text to out.
void appendHtmlEscaped(std::string& out, std::string_view text);
std::string htmlEscape(std::string_view text);

// Percent-encodes a value for a link's query string (unreserved bytes stay).
std::string urlEncode(std::string_view value);

// Builds a link to the program: "qxportal.exe?k1=v1&k2=v2", each value
// URL-encoded. The result is URL text; it still needs HTML escaping when
// placed in an attribute (pagef does that for a %s argument).
std::string programLink(std::initializer_list<std::pair<const char*, std::string_view>> query);

// template.h: template files and their sections.
//
// A line "[[NAME]]" starts section NAME; its text is every following line up
// to the next such line or the end, line ends included. A file is parsed once
// per process and kept. With NV_TRACE=1 in the environment each transfer also
// writes an HTML comment naming the section.
#pragma once
#include <cstdio>
#include <string>

struct replacement_t {
  const char* key;    // with its dollar signs, e.g. "$key$"
  const char* value;
};

// Opens a template file (gateway path); null when it cannot be opened. The
// caller closes the stream with fclose.
FILE* nv_FileOpen(const char* gatewayPath, const char* mode);

// Writes the named section to out. A missing section writes nothing.
bool nv_TransferSection(FILE* tpl, const char* section, FILE* out);

// Same, with every occurrence of each key replaced in one pass by its value,
// HTML-escaped (a value holding a placeholder is not expanded again).
bool nv_TransferSection_r(FILE* tpl, const char* section, FILE* out, int count,
                          const replacement_t* replacements);

// Same as nv_TransferSection_r but the values go in unescaped: for writing
// files that are not HTML (server log configurations). It never writes the
// NV_TRACE comment, which would corrupt such a file.
bool nv_TransferSection_r_unescaped(FILE* tpl, const char* section, FILE* out, int count,
                                    const replacement_t* replacements);

// A filter every transfer into a page (not the unescaped one) passes
// through: the page builder sets one when the user's role makes some of the
// sections' links unavailable. Null: none.
using SectionFilter = std::string (*)(const std::string& html);
void nv_SetSectionFilter(SectionFilter filter);

// Drops every parsed template of this process. For programs that open many
// template files in one process (fuzzing, tests): the next open parses afresh.
void nv_ForgetTemplates();

// fuzz_template.cpp: the template reader and its transfers. Input: a
// section name up to the first line feed, then the template file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "toolkit/template.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* sink = fopen("/dev/null", "wb");
  if (!sink) abort();
  const uint8_t* lineEnd = static_cast<const uint8_t*>(memchr(data, '\n', size));
  std::string section(reinterpret_cast<const char*>(data), lineEnd ? static_cast<size_t>(lineEnd - data) : size);
  const uint8_t* text = lineEnd ? lineEnd + 1 : data + size;
  std::string path = fuzzsupport::writeInput("template.conf", text, static_cast<size_t>(data + size - text));

  // Each input is a new file: the per-process cache must not keep the old one.
  nv_ForgetTemplates();
  FILE* tpl = nv_FileOpen(path.c_str(), "rb");
  if (!tpl) abort();
  static const replacement_t reps[] = {
      {"$key$", "<script>alert(1)</script>"}, {"$key1$", "$key$"}, {"$value$", "\"'><img onerror=x>"},
      {"$", "&"},  {"$color$", ""}, {"$k", nullptr},
  };
  nv_TransferSection(tpl, section.c_str(), sink);
  nv_TransferSection_r(tpl, section.c_str(), sink, sizeof reps / sizeof reps[0], reps);
  nv_TransferSection_r_unescaped(tpl, section.c_str(), sink, 2, reps);
  nv_TransferSection(tpl, "HEADER_HTML", sink);
  fclose(tpl);
  return 0;
}

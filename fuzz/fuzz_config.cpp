// fuzz_config.cpp: the configuration reader over one file of any content;
// the cursor walk must visit exactly what sections() holds.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "toolkit/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = fuzzsupport::writeInput("conf.ini", data, size);
  KeyValueHandling conf;
  if (!conf.Open(path.c_str())) abort();
  size_t sections = 0, items = 0;
  for (; conf.sectionValid(); conf.nextSection()) {
    ++sections;
    if (strlen(conf.sectionName()) > size) abort();
    for (; conf.itemValid(); conf.nextItem()) {
      ++items;
      if (strlen(conf.itemName()) + strlen(conf.itemValue()) > size) abort();
    }
  }
  size_t expectedItems = 0;
  for (const auto& s : conf.sections()) expectedItems += s.items.size();
  if (sections != conf.sections().size() || items != expectedItems) abort();
  conf.Close();
  return 0;
}

// fuzz_echo_answers.cpp: qxecho's readers of what a partner answers, over any
// bytes. First byte: which reader (association accept, reject, abort, the
// P-DATA-TF bodies of a response); the rest is the PDU body, or for the
// response several bodies separated by the byte 0xff. Every reader must
// return a reason or success without reading outside its input.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      qxecho::acceptProblem(body);
      break;
    case 1:
      if (qxecho::describeReject(body).empty()) abort();
      break;
    case 2:
      if (qxecho::describeAbort(body).empty()) abort();
      break;
    default: {
      qxecho::CommandAssembler response;
      std::string problem;
      size_t start = 0;
      while (start <= body.size() && !response.complete()) {
        size_t end = body.find('\xff', start);
        if (end == std::string::npos) end = body.size();
        if (!response.add(body.substr(start, end - start), &problem)) {
          if (problem.empty()) abort();  // a refusal always says why
          return 0;
        }
        start = end + 1;
      }
      if (response.commandSet().size() > qxecho::kMaxCommandSet) abort();
      uint16_t status = 0;
      std::string why = qxecho::echoResponseProblem(response.commandSet(), &status);
      if (why.empty() && status != 0) abort();  // success only with status 0
      break;
    }
  }
  return 0;
}

// send_batch.h: sending a whole series with one call of a send command that
// takes many files (the receiver's "SendCommandTakesFiles=yes"), split into
// as few calls as the system's argument space allows.
#pragma once
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/dicomdb.h"

// The files a storescu-like sender reports as stored, read line by line from
// its output: "Sending file: <path>" followed by "Received Store Response
// (Success" or "(Warning" confirms <path>. Other senders report nothing;
// their exit status alone then tells.
class StoreReport {
 public:
  void addLine(std::string_view line);
  bool reported() const { return reported_; }  // some "Sending file:" line was seen
  bool confirmed(const std::string& hostPath) const { return stored_.count(hostPath) != 0; }
  // The path just confirmed by the last line added, else "".
  const std::string& justStored() const { return justStored_; }

 private:
  bool reported_ = false;
  std::string sending_;
  std::string justStored_;
  std::set<std::string> stored_;
};

// Splits the images into calls whose argument vectors fit: each call's host
// paths (with their pointers and terminators) take at most space bytes; a
// call holds at least one image.
std::vector<std::vector<size_t>> planSendCalls(const std::vector<std::string>& hostPaths, size_t space);

// The room for file arguments of one call: the system's argument space less
// the environment and the send command, with a margin; QX_SEND_ARGUMENT_SPACE
// (bytes) sets a smaller one.
size_t sendArgumentSpace(const std::string& sendCommand);

// loopback_environment.cpp: every integration test runs with the loopback
// preload, so the DCMTK servers it starts listen on 127.0.0.1 only.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

class LoopbackEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { keepServersOnLoopback(); }
};

const auto* const kLoopback = ::testing::AddGlobalTestEnvironment(new LoopbackEnvironment);

}  // namespace

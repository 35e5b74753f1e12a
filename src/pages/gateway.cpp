// gateway.cpp: where the gateway's configuration and series index live.
#include "pages/gateway.h"

#include <cstdlib>

std::string gatewayRoot() {
  const char* root = getenv("QUORIN_ROOT");
  return root ? std::string(root) : std::string("d:\\HalvornRoot");
}

// With QUORIN_ROOT unset, confPath("Receivers.conf") gives "d:\HalvornRoot\conf\Receivers.conf".
std::string confPath(const std::string& name) { return gatewayRoot() + "\\conf\\" + name; }

std::string indexRoot() {
  const char* root = getenv("FDB_ROOT");
  return root ? std::string(root) : std::string("d:\\HalvornRoot\\FDB");
}

std::string seriesIndexPath() { return indexRoot() + "\\dblocations.dat"; }

// A null text gives 0 here instead of being passed to atoi.
int atoiText(const char* text) { return text ? atoi(text) : 0; }

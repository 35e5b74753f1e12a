// gateway.h: the gateway root, the configuration directory and the index root.
#pragma once
#include <string>

// QUORIN_ROOT when set (even empty), else "d:\HalvornRoot".
std::string gatewayRoot();
// "<root>\conf\<name>".
std::string confPath(const std::string& name);
// FDB_ROOT when set, else "d:\HalvornRoot\FDB".
std::string indexRoot();
// "<index root>\dblocations.dat".
std::string seriesIndexPath();
// Reads a number the way atoi does: blanks, optional sign, digits; 0 if none.
int atoiText(const char* text);

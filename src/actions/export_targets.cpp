// export_targets.cpp: where a request may have files written (see export_targets.h).
#include "actions/export_targets.h"

#include <cstdlib>

#include "pages/gateway.h"

// Reads QX_EXPORT_ROOTS, or "d:\Export" when it is unset or empty, splits it at ';', trims spaces
// at both ends of each piece and drops empty pieces; for example " d:\A ; ;e:\B" gives "d:\A" and
// "e:\B".
std::vector<std::string> exportRoots() {
  const char* setting = getenv("QX_EXPORT_ROOTS");
  std::string text = setting && *setting ? setting : "d:\\Export";
  std::vector<std::string> roots;
  size_t start = 0;
  // The "<=" lets the loop read the piece after the last ';'. Each pass sets start past the piece
  // it read, so start ends beyond the text's size and the loop stops.
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    std::string root = text.substr(start, end - start);
    while (!root.empty() && root.front() == ' ') root.erase(0, 1);
    while (!root.empty() && root.back() == ' ') root.pop_back();
    if (!root.empty()) roots.push_back(root);
    start = end + 1;
  }
  return roots;
}

// Checks run in this order: the general request confinement, then the forbidden directories, then,
// for an export only, the export roots. The first check that fails decides the message.
ConfinedPath confineWriteTarget(std::string_view field, std::string_view gatewayPath, WriteTarget kind,
                                size_t maxLength) {
  ConfinedPath target = confineRequestPath(field, gatewayPath, true, maxLength);
  if (!target.ok) return target;
  // The refusal keeps the confined paths but clears ok and replaces the message with one naming
  // the field, the requested path and the reason.
  auto refuse = [&](const std::string& why) {
    target.ok = false;
    target.message = "Field " + std::string(field) + " refused: '" + std::string(gatewayPath) + "' " + why;
    return target;
  };
  const std::string root = gatewayRoot();
  const struct {
    std::string directory;
    const char* what;
  } forbidden[] = {
      {root + "\\log", "holds the gateway's logs, which the web server serves"},
      {root + "\\conf", "holds the gateway's configuration"},
      {root + "\\Queue", "holds the gateway's queue jobs"},
      {root + "\\work", "holds the console's own records"},
      {indexRoot(), "holds the series index"},
      {kWebDocumentRoot, "lies in the web server's document root"},
  };
  // Every kind of target is checked here before the export-root test. A forbidden directory that
  // lies below an export root is therefore still refused.
  for (const auto& f : forbidden) {
    if (hostPathWithin(target.hostPath, hostPath(f.directory)))
      return refuse("lies in " + f.directory + ", which " + f.what + "; nothing is written there");
  }
  // A location index only needs to pass the forbidden list. An export must also lie within one of
  // the roots.
  if (kind == WriteTarget::Export) {
    std::vector<std::string> roots = exportRoots();
    for (const std::string& allowed : roots) {
      if (hostPathWithin(target.hostPath, hostPath(allowed))) return target;
    }
    std::string list;
    // The roots are joined with ", " so the message can name them. If no roots are configured, the
    // list is empty and every export is refused.
    for (const std::string& allowed : roots) list += (list.empty() ? "" : ", ") + allowed;
    return refuse("is not below an export root (" + list + ")");
  }
  return target;
}

// export_targets.h: the directories a request may have the console write
// into (exports, the replace query's location index).
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "host/paths.h"

// What the console writes into the directory a request names.
enum class WriteTarget {
  Export,         // copies of images: only below an export root
  LocationIndex,  // a location's index file (replace query)
};

// The export roots: $QX_EXPORT_ROOTS, gateway paths separated by ';', else
// "d:\Export" (the demo's).
std::vector<std::string> exportRoots();

// confineRequestPath for a directory the console writes into: inside the
// gateway's drives, never at or below the web server's document root, the
// gateway root's log, conf, Queue or work directory, or the index root
// (files there are served, read as configuration, run as jobs or trusted
// as the console's own); an export only below an export root. The message
// names the field and the reason.
ConfinedPath confineWriteTarget(std::string_view field, std::string_view gatewayPath, WriteTarget kind,
                                size_t maxLength = kMaxRequestPathLength);

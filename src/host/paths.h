// paths.h: gateway paths (Windows form, as configured and shown) to host
// paths (POSIX), and Windows command-line splitting. The program keeps every
// path in gateway form and translates only at the system call.
#pragma once
#include <string>
#include <string_view>
#include <vector>

// Root of the drive letters: $QX_DRIVES, default /var/lib/qxportal/drives.
std::string drivesRoot();

// Host directory of a drive letter: $QX_DRIVE_<LETTER> (the configuration
// file's "d: = /srv/gateway/d") when set, else $QX_DRIVES/<letter>.
std::string driveHostRoot(char letter);

// Makes a relative $QX_DRIVES absolute against the current directory. Called
// once at start-up: server control changes the current directory, after
// which a relative root would name another place.
void pinDrivesRoot();

// The web server's document root: whatever lies below it can be downloaded.
constexpr const char* kWebDocumentRoot = "c:\\xampp\\htdocs";

// The longest path a request may name (Windows' limit without its zero).
constexpr size_t kMaxRequestPathLength = 259;

// A path taken from a request, checked.
struct ConfinedPath {
  bool ok = false;
  std::string gatewayPath;  // the path to use: "." and ".." taken out
  std::string hostPath;     // its host path
  std::string message;      // why it was refused (names the field), when !ok
};

// What a request may name as a path: a drive-letter path of a drive that is
// mapped under $QX_DRIVES, at most kMaxRequestPathLength characters, that
// stays inside its drive when ".." is resolved (by name: a ".." never climbs
// out of the drive, whatever links lie below). With writeTarget, a path at
// or below the web server's document root is refused as well (symbolic
// links of the existing part resolved on both sides), since files written
// there could be downloaded. Paths from the environment and configuration
// files are the administrator's and are not checked here.
// maxLength: a field read into a smaller buffer refuses what it would cut (a
// cut path names another place).
ConfinedPath confineRequestPath(std::string_view field, std::string_view gatewayPath, bool writeTarget = false,
                                size_t maxLength = kMaxRequestPathLength);

// True when a host path lies at or below a host directory, links of the
// existing parts of both resolved, names compared without regard to ASCII
// case (gateway paths are Windows paths: "LOG" and "log" are one directory).
bool hostPathWithin(const std::string& hostPath, const std::string& hostDirectory);

// "X:..." -> $QX_DRIVES/x/...; "\..." or "/..." absolute; else relative.
// Both separators split; runs count as one; each existing component is
// matched without regard to ASCII case when no exact entry exists.
std::string hostPath(std::string_view gatewayPath);

// Splits a command line by the Windows rules: white space separates, double
// quotes group, backslashes are literal except before a quote.
std::vector<std::string> splitCommandLine(std::string_view commandLine);

// True for "X:\..." or "X:/..." (a drive-letter path).
bool isDrivePath(std::string_view text);

// Quotes a path for appending to a command line when it holds blanks.
std::string quoteArgument(std::string_view path);

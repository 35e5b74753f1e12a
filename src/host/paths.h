// paths.h: gateway paths (Windows form, as configured and shown) to host
// paths (POSIX), and Windows command-line splitting. The program keeps every
// path in gateway form and translates only at the system call.
#pragma once
#include <string>
#include <string_view>
#include <vector>

// Root of the drive letters: $QX_DRIVES, default /var/lib/qxportal/drives.
std::string drivesRoot();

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

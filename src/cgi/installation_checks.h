// installation_checks.h: checks made before a request is read.
#pragma once

// Applies the configuration file QX_CONFIG names (host/settings_file.h).
// When it cannot be read or a line is malformed, writes a page that names
// the file and the line and returns false: the request is not answered
// otherwise.
bool checkSettingsFile();

// With QX_HOST_NAMES set (from the environment or the configuration file), a
// request sent to another host name than 127.0.0.1, localhost, [::1] or one
// of those names (blank- or comma-separated) gets 403 and one line, so that
// a page whose own name is made to point at this host (DNS rebinding)
// cannot read the console. Returns false after writing that page.
bool checkHostName();

// The rule of checkHostName: hostHeader as the request's Host header
// (nullptr or empty: no header), configuredNames as QX_HOST_NAMES (nullptr:
// no list, every name is answered).
bool hostNameAnswered(const char* hostHeader, const char* configuredNames);

// settings_file.h: the installation's configuration file (QX_CONFIG, on a
// packaged host /etc/qxportal/qxportal.conf).
//
// Every setting the program reads from its environment can be written there
// instead, one per line, in the form the environment gives it:
//
//     # comment
//     QUORIN_ROOT = d:\HalvornRoot
//     QX_SEND_ARGUMENT_SPACE = 65536
//     d: = /srv/gateway/d          (drive letter -> host directory)
//     QX_HOST_NAMES = gateway.example.org gateway
//
// A line "NAME = value" puts value into the environment under NAME unless the
// environment has NAME already (what the web server or the operator sets
// there wins). A drive-letter line "x: = dir" is the setting QX_DRIVE_X. The
// file is read once at start-up, before anything else looks at a setting;
// the programs the console starts inherit the result.
#pragma once
#include <string>

struct SettingsFileProblem {
  std::string file;  // as QX_CONFIG names it
  int line = 0;      // 1-based; 0 when the file itself cannot be read
  std::string what;  // why, one sentence
};

// Reads the file QX_CONFIG names (nothing when it is unset or empty) and
// applies its settings. False, with *problem filled, when the file cannot be
// read or a line is malformed; nothing of a malformed file is applied.
bool applySettingsFile(SettingsFileProblem* problem);

// Applies the settings of text, read from a file named file. Exposed for tests.
bool applySettingsText(const std::string& file, const std::string& text, SettingsFileProblem* problem);

// The environment variable that maps drive letter letter (either case) to
// a host directory: "QX_DRIVE_D" for 'd'.
std::string driveSettingName(char letter);

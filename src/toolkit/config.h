// config.h: the sectioned configuration reader (INI syntax).
//
// "[name]" starts a section (name = between the first '[' and the last ']');
// "name=value" is an item (both trimmed; value = rest after the first '=');
// ';' and '#' lines and blank lines are ignored, as are items before the
// first section. Duplicates are kept in file order. A missing file reads as a
// file without sections. The cursor starts on the first item of the first
// section.
#pragma once
#include <string>
#include <vector>

class KeyValueHandling {
 public:
  KeyValueHandling() = default;
  explicit KeyValueHandling(const char* gatewayPath) { Open(gatewayPath); }

  bool Open(const char* gatewayPath);  // false when the file is missing
  void Close();

  int sectionCount() const { return static_cast<int>(sections_.size()); }
  // Current section; valid while sectionIndex() < sectionCount().
  int sectionIndex() const { return section_; }
  bool sectionValid() const { return section_ < sectionCount(); }
  const char* sectionName() const;
  int itemCount() const;
  // Current item; valid while itemIndex() < itemCount().
  int itemIndex() const { return item_; }
  bool itemValid() const { return item_ < itemCount(); }
  const char* itemName() const;
  const char* itemValue() const;

  // Moves to the first item of the next section; false past the last.
  bool nextSection();
  // Moves to the next item of the current section; false past the last.
  bool nextItem();

  struct Item {
    std::string name, value;
  };
  struct Section {
    std::string name;
    std::vector<Item> items;
  };
  const std::vector<Section>& sections() const { return sections_; }

 private:
  std::vector<Section> sections_;
  int section_ = 0;
  int item_ = 0;
};

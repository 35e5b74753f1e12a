// menu_links.cpp: marking the links and buttons a role may not use.
#include "audit/menu_links.h"

#include <cstring>

namespace {

// The value of attribute name="..." inside a tag, and its position.
bool attribute(const std::string& tag, const char* name, std::string& value, size_t& at, size_t& end) {
  // The leading space keeps the key from matching inside a longer attribute name.
  std::string key = std::string(" ") + name + "=\"";
  // at is the position of that space and end that of the closing quote, so at through end spans
  // the whole ' name="value"' text for removal.
  at = tag.find(key);
  if (at == std::string::npos) return false;
  size_t start = at + key.size();
  end = tag.find('"', start);
  if (end == std::string::npos) return false;
  value = tag.substr(start, end - start);
  return true;
}

// The value of a query parameter in an href (with &amp; as separator too).
std::string queryValue(const std::string& href, const char* name) {
  size_t q = href.find('?');
  if (q == std::string::npos) return "";
  std::string query = href.substr(q + 1);
  size_t hash = query.find('#');
  if (hash != std::string::npos) query.resize(hash);
  std::string key = std::string(name) + "=";
  size_t at = 0;
  while (at < query.size()) {
    size_t next = query.find('&', at);
    std::string part = query.substr(at, next == std::string::npos ? std::string::npos : next - at);
    // Splitting on '&' leaves "amp;" in front of names that followed an "&amp;", and removing it
    // restores the name. Example: "kv1=audit&amp;kv2=x" splits into "kv1=audit" and "amp;kv2=x",
    // so kv2 is "x".
    if (part.compare(0, 4, "amp;") == 0) part.erase(0, 4);
    // The first occurrence wins; an absent name yields "".
    if (part.compare(0, key.size(), key) == 0) return part.substr(key.size());
    if (next == std::string::npos) break;
    at = next + 1;
  }
  return "";
}

// Roles are ordered Viewer 0, Operator 1, Admin 2, so a larger number means a higher role.
bool needsMore(Role needed, Role role) { return static_cast<int>(needed) > static_cast<int>(role); }

std::string unavailableTitle(Role needed) { return std::string("Needs the role ") + roleName(needed); }

// Rewrites one <a ...> tag when it leads to a forbidden action.
std::string markLink(const std::string& tag, Role role, RoleOfAction roleOf) {
  std::string href;
  size_t at, end;
  // A tag without href, or whose href does not lead to qxportal.exe with a query, is returned
  // unchanged.
  if (!attribute(tag, "href", href, at, end) || href.find("qxportal.exe?") == std::string::npos) return tag;
  std::string kv1 = queryValue(href, "kv1"), kv2 = queryValue(href, "kv2");
  Role needed = roleOf(kv1.c_str(), kv2.c_str());
  if (!needsMore(needed, role)) return tag;
  // Removes the space, the href and its quoted value.
  std::string out = tag.substr(0, at) + tag.substr(end + 1);  // the href goes
  std::string cls;
  size_t cAt, cEnd;
  // With a class attribute, " unavailable" goes in before its closing quote. Without one, a new
  // class attribute follows "<a".
  if (attribute(out, "class", cls, cAt, cEnd)) out.insert(cEnd, " unavailable");
  else out.insert(2, " class=\"unavailable\"");
  // The text is inserted before the tag's last character, its '>'.
  out.insert(out.size() - 1, " aria-disabled=\"true\" title=\"" + unavailableTitle(needed) + "\"");
  return out;
}

std::string markButton(const std::string& tag, Role role, RoleOfAction roleOf, ActionOfField actionOfField) {
  std::string name, value;
  size_t at, end;
  // A button without a name, or whose name is no action field, stays as it is.
  if (!attribute(tag, "name", name, at, end)) return tag;
  const char* action = actionOfField(name.c_str());
  if (!action) return tag;
  // A missing value leaves value empty, so roleOf receives "".
  attribute(tag, "value", value, at, end);
  Role needed = roleOf(action, value.c_str());
  if (!needsMore(needed, role)) return tag;
  std::string out = tag;
  out.insert(out.size() - 1, " disabled title=\"" + unavailableTitle(needed) + "\"");
  return out;
}

}  // namespace

std::string markUnavailableActions(const std::string& html, Role role, RoleOfAction roleOf,
                                   ActionOfField actionOfField) {
  std::string out;
  out.reserve(html.size() + 256);
  size_t at = 0;
  while (at < html.size()) {
    size_t open = html.find('<', at);
    if (open == std::string::npos) {
      out.append(html, at, std::string::npos);
      break;
    }
    out.append(html, at, open - at);
    size_t close = html.find('>', open);
    // An unclosed tag and everything after it are copied verbatim.
    if (close == std::string::npos) {
      out.append(html, open, std::string::npos);
      break;
    }
    // A tag runs from '<' to the first '>' after it. Only tags starting with exactly "<a " or
    // "<button " are examined.
    std::string tag = html.substr(open, close - open + 1);
    if (tag.compare(0, 3, "<a ") == 0) tag = markLink(tag, role, roleOf);
    else if (tag.compare(0, 8, "<button ") == 0) tag = markButton(tag, role, roleOf, actionOfField);
    out += tag;
    at = close + 1;
  }
  return out;
}

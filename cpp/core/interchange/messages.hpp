#pragma once
// The messages of the interchange readers (TMX, XLIFF), composed here only: the readers and the
// XML layer under them name the file one way and refuse a foreign document one way.

#include <string>
#include <string_view>

namespace varnu::interchange::messages {

// How a reader names its file: "TMX file '/path'".
inline std::string file_label(std::string_view format, const std::string& path) {
  return std::string(format) + " file '" + path + "'";
}

// A language asked for that two locales of a file share.
inline std::string several_locales(const std::string& label, const std::string& wanted, const std::string& first,
                                   const std::string& second) {
  return "Language '" + wanted + "' names more than one locale of " + label + ": '" + first + "' and '" + second +
         "'; ask for one of them";
}

inline std::string no_root_element(const std::string& label, std::string_view format) {
  return label + " is not a" + (format.front() == 'X' ? "n " : " ") + std::string(format) +
         " file: it has no root element";
}

inline std::string wrong_root_element(const std::string& label, std::string_view format,
                                      std::string_view root) {
  return label + " is not a" + (format.front() == 'X' ? "n " : " ") + std::string(format) +
         " file: its root element is <" + std::string(root) + ">";
}

inline std::string unknown_mode(std::string_view format, const std::string& mode) {
  return "Unknown " + std::string(format) + " parse mode: " + mode;
}

}  // namespace varnu::interchange::messages

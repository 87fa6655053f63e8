// Reading one key of an INI file the way the desktop profile-string call does it:
// section and key names match without regard to ASCII letter case, the value is trimmed
// of surrounding white space (and of one pair of enclosing quotes), the first matching
// key wins, the default text is returned when the file, section or key is missing, and
// the result is cut to at most `max_chars` characters.
//
// Written here rather than taken from libinih: Debian builds that library with a
// 200-byte line limit and with ';' inline comments, so the 255-character free-text
// values of mp.ini would be cut and a ';' inside a comment text would end the value.
#pragma once

#include <string>

namespace hdrforge {

std::string ini_read_string(const std::string& ini_path, const std::string& section,
                            const std::string& key, const std::string& default_text,
                            size_t max_chars);

bool path_exists(const std::string& path);

}  // namespace hdrforge

#include "codeSign/src/sign_config.h"

#include <regex>
#include <string_view>
#include <vector>

namespace bnq::sign {

namespace {

// Whether the expression of `glob` holds no syntax beyond what the translation writes itself ("\.", "." and
// ".*"): every other character of the glob then stands for itself.
bool isWildcardOnly(const std::string& glob) { return glob.find_first_of("\\^$+()[]{}|") == std::string::npos; }

// What the expression's "." matches: any character but a line feed or a carriage return.
bool isAnyCharacter(char c) { return c != '\n' && c != '\r'; }

// Whether the expression of the wildcard-only `glob` matches the whole of `text`, as std::regex_match of it
// does, without backtracking: the set of glob positions reachable after each character of the text, in
// time proportional to the product of the two lengths.
bool wildcardMatch(std::string_view glob, std::string_view text) {
  const size_t end = glob.size();
  std::vector<bool> reached(end + 1, false), next(end + 1, false);
  // A "*" may match no character, so reaching it also reaches what follows it.
  const auto passStars = [&](std::vector<bool>& states) {
    for (size_t i = 0; i < end; ++i) {
      if (states[i] && glob[i] == '*') states[i + 1] = true;
    }
  };
  reached[0] = true;
  passStars(reached);
  for (const char c : text) {
    next.assign(end + 1, false);
    bool any = false;
    for (size_t i = 0; i < end; ++i) {
      if (!reached[i]) continue;
      if (glob[i] == '*') {
        if (isAnyCharacter(c)) next[i] = any = true;
      } else if (glob[i] == '?' ? isAnyCharacter(c) : glob[i] == c) {
        next[i + 1] = any = true;
      }
    }
    if (!any) return false;
    passStars(next);
    reached.swap(next);
  }
  return reached[end];
}

}  // namespace

std::string globToRegex(const std::string& glob) {
  std::string out;
  out.reserve(glob.size() * 2);
  for (const char c : glob) {
    switch (c) {
      case '.':
        out += "\\.";
        break;
      case '?':
        out += '.';
        break;
      case '*':
        out += ".*";
        break;
      default:
        out += c;
        break;
    }
  }
  return out;
}

bool SignConfig::shouldExclude(const std::filesystem::path& relative) const {
  for (const std::filesystem::path& excluded : exclude_paths) {
    if (relative == excluded) return true;
  }
  const std::string& text = relative.native();
  const std::string name = relative.filename().native();
  for (const std::string& pattern : exclude_patterns) {
    if (isWildcardOnly(pattern)) {
      if (wildcardMatch(pattern, text) || wildcardMatch(pattern, name)) return true;
      continue;
    }
    try {
      const std::regex expression(globToRegex(pattern), std::regex::ECMAScript);
      if (std::regex_match(text, expression) || std::regex_match(name, expression)) return true;
    } catch (const std::regex_error&) {
      // An invalid expression (an unclosed "(" or "[") or one too complex to match: passed over.
    }
  }
  return false;
}

}  // namespace bnq::sign

/*
 * Finds the format strings passed to logging functions across the program's C++ sources so tests
 * can check them. Lexer turns each file into a flat list of words, literals, numbers and marks,
 * dropping comments and preprocessor lines and resolving escapes in string literals. Scanner first
 * collects named string constants from all files, then for each call to a listed log function
 * traces its format argument through adjacent literals, conditional operators, named constants and
 * configured forwarders. Each format found is recorded with its file, line and level; anything
 * that cannot be resolved becomes a note in untraced. ProgramSources gathers the .cpp and .h files
 * to feed it.
 */
#include "support/log_formats.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "support/temp_tree.h"

namespace testsupport {

namespace {

// Character literals are stored as kNumber tokens, so they never count as format text.
enum class Kind { kWord, kString, kNumber, kMark };

struct Token {
  Kind kind;
  std::string text;  // a string literal's value, escapes resolved
  int line;
};

// Picks one to four bytes by range; 0xE9 is below 0x800 and becomes 0xC3 0xA9.
void AppendUtf8(std::string& out, unsigned long code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

class Lexer {
 public:
  explicit Lexer(const std::string& s) : s_(s) {}

  std::vector<Token> Tokens() {
    std::vector<Token> out;
    // lineStart is true while only whitespace has been seen since the last newline, so '#' starts
    // a directive only there and is a mark elsewhere.
    bool lineStart = true;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\n') {
        ++line_;
        ++i_;
        lineStart = true;
        continue;
      }
      if (std::isspace(static_cast<unsigned char>(c))) {
        ++i_;
        continue;
      }
      if (c == '#' && lineStart) {
        SkipDirective();
        continue;
      }
      lineStart = false;
      // A line comment stops before its newline, so the newline branch still counts the line.
      if (s_.compare(i_, 2, "//") == 0) {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else if (s_.compare(i_, 2, "/*") == 0) {
        // An unterminated block comment runs to the end of the text; newlines inside it are
        // counted so later tokens keep their line numbers.
        const size_t end = s_.find("*/", i_ + 2);
        const size_t stop = end == std::string::npos ? s_.size() : end + 2;
        line_ += static_cast<int>(std::count(s_.begin() + static_cast<long>(i_), s_.begin() + static_cast<long>(stop),
                                             '\n'));
        i_ = stop;
      } else if (c == '"' || c == '\'' || (IsWordChar(c) && LiteralPrefixAt())) {
        const int line = line_;
        std::string value = Literal();
        if (quote_ == '"') out.push_back({Kind::kString, std::move(value), line});
        else out.push_back({Kind::kNumber, "'c'", line});
      } else if (std::isdigit(static_cast<unsigned char>(c))) {
        // Numbers take letters, dots and digit separators, so 0x1Fu and 1'000 are one token each,
        // while the minus in 1.5e-3 becomes a separate mark.
        const size_t from = i_;
        while (i_ < s_.size() && (IsWordChar(s_[i_]) || s_[i_] == '.' || s_[i_] == '\'')) ++i_;
        out.push_back({Kind::kNumber, s_.substr(from, i_ - from), line_});
      } else if (IsWordChar(c)) {
        const size_t from = i_;
        while (i_ < s_.size() && IsWordChar(s_[i_])) ++i_;
        out.push_back({Kind::kWord, s_.substr(from, i_ - from), line_});
      } else {
        // Only these six two-character operators are joined; any other punctuation, << included,
        // is one mark per character.
        std::string mark(1, c);
        for (const char* two : {"->", "::", "&&", "||", "==", "!="})
          if (s_.compare(i_, 2, two) == 0) mark = two;
        i_ += mark.size();
        out.push_back({Kind::kMark, mark, line_});
      }
    }
    return out;
  }

 private:
  void SkipDirective() {
    while (i_ < s_.size() && s_[i_] != '\n') {
      // A backslash-newline carries the directive onto the next line, and that line is counted.
      if (s_[i_] == '\\' && i_ + 1 < s_.size() && s_[i_ + 1] == '\n') ++line_, ++i_;
      ++i_;
    }
  }

  // An encoding prefix (u8, u, U, L) and R, right before a quote.
  bool LiteralPrefixAt() const {
    size_t j = i_;
    while (j < s_.size() && IsWordChar(s_[j]) && j - i_ < 3) ++j;
    if (j >= s_.size() || (s_[j] != '"' && s_[j] != '\'')) return false;
    const std::string prefix = s_.substr(i_, j - i_);
    return prefix == "u8" || prefix == "u" || prefix == "U" || prefix == "L" || prefix == "R" || prefix == "u8R" ||
           prefix == "uR" || prefix == "UR" || prefix == "LR";
  }

  std::string Literal() {
    bool raw = false;
    while (s_[i_] != '"' && s_[i_] != '\'') raw |= s_[i_++] == 'R';
    // quote_ tells the caller whether this was a string or a character literal.
    quote_ = s_[i_++];
    std::string value;
    if (raw) {
      // The text between the parentheses is taken verbatim with no escapes: R"x(a)x" has delimiter
      // x and gives a.
      const size_t open = s_.find('(', i_);
      const std::string close = ")" + s_.substr(i_, open - i_) + "\"";
      const size_t end = s_.find(close, open);
      value = s_.substr(open + 1, end - open - 1);
      line_ += static_cast<int>(std::count(value.begin(), value.end(), '\n'));
      i_ = end + close.size();
      return value;
    }
    // Stops at the matching quote or the end of text; an escaped quote is consumed by the
    // backslash branch and does not end the literal.
    while (i_ < s_.size() && s_[i_] != quote_) {
      if (s_[i_] != '\\') {
        value += s_[i_++];
        continue;
      }
      const char e = s_[++i_];
      ++i_;
      switch (e) {
        case 'n': value += '\n'; break;
        case 'r': value += '\r'; break;
        case 't': value += '\t'; break;
        case 'a': value += '\a'; break;
        case 'b': value += '\b'; break;
        case 'f': value += '\f'; break;
        case 'v': value += '\v'; break;
        case 'x': {
          size_t digits = 0;
          while (i_ + digits < s_.size() && std::isxdigit(static_cast<unsigned char>(s_[i_ + digits]))) ++digits;
          value += static_cast<char>(std::stoul(s_.substr(i_, digits), nullptr, 16) & 0xFF);
          i_ += digits;
          break;
        }
        case 'u':
        case 'U': {
          const size_t digits = e == 'u' ? 4 : 8;
          AppendUtf8(value, std::stoul(s_.substr(i_, digits), nullptr, 16));
          i_ += digits;
          break;
        }
        default:
          // Octal escapes take up to three digits: \101 gives 'A'.
          if (e >= '0' && e <= '7') {
            unsigned code = static_cast<unsigned>(e - '0');
            for (int k = 0; k < 2 && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '7'; ++k)
              code = code * 8 + static_cast<unsigned>(s_[i_++] - '0');
            value += static_cast<char>(code & 0xFF);
          } else {
            value += e;  // \\ \" \' \?
          }
      }
    }
    // Steps past the closing quote.
    ++i_;
    return value;
  }

  // Only a reference is kept, so the text must outlive the lexer; Scanner builds and uses each
  // Lexer within one expression.
  const std::string& s_;
  size_t i_ = 0;
  int line_ = 1;
  char quote_ = '"';
};

using Tokens = std::vector<Token>;
using Range = std::pair<size_t, size_t>;  // [first, last) of a file's tokens

bool IsMark(const Token& t, const char* mark) { return t.kind == Kind::kMark && t.text == mark; }

// The arguments (or the elements) between the bracket at open and its partner, each a
// range of tokens.
std::vector<Range> Arguments(const Tokens& t, size_t open) {
  std::vector<Range> args;
  // depth counts all bracket kinds together, so a comma splits only at depth 1, directly inside
  // the opening bracket: f(a, g(b, c)) gives two ranges. An empty f() gives none, because from
  // reaches i at the closing bracket.
  int depth = 0;
  size_t from = open + 1;
  size_t i = open;
  for (; i < t.size(); ++i) {
    if (t[i].kind != Kind::kMark) continue;
    if (t[i].text == "(" || t[i].text == "[" || t[i].text == "{") ++depth;
    if ((t[i].text == ")" || t[i].text == "]" || t[i].text == "}") && --depth == 0) break;
    if (depth == 1 && t[i].text == ",") {
      args.push_back({from, i});
      from = i + 1;
    }
  }
  if (from < i) args.push_back({from, i});
  return args;
}

// The value of literals only, joined; nothing when the range holds anything else.
std::optional<std::string> Joined(const Tokens& t, Range r) {
  // An empty range gives nothing, and adjacent literals join as the compiler joins them: "a" "b"
  // gives "ab".
  if (r.first >= r.second) return std::nullopt;
  std::string text;
  for (size_t i = r.first; i < r.second; ++i) {
    if (t[i].kind != Kind::kString) return std::nullopt;
    text += t[i].text;
  }
  return text;
}

std::string Spelled(const Tokens& t, Range r) {
  std::string text;
  // Token texts join without spaces, so an expression like obj->fmt is matched in that compact
  // form against constant names and forwarder expressions.
  for (size_t i = r.first; i < r.second; ++i) text += t[i].text;
  return text;
}

// A call, not a declaration or definition: what stands before the name is no type.
bool IsCall(const Tokens& t, size_t name) {
  // A word before the name marks a declaration such as void Log(, except for the keywords below; a
  // mark or the start of the file counts as a call, as in x = f( or ::f(.
  if (name == 0 || t[name - 1].kind != Kind::kWord) return true;
  static const std::set<std::string> kBeforeACall = {"return", "else", "do", "case"};
  return kBeforeACall.count(t[name - 1].text) != 0;
}

struct Source {
  std::string path;
  Tokens tokens;
};

class Scanner {
 public:
  Scanner(const std::vector<SourceFile>& files, const std::vector<FormatForwarder>& forwarders)
      : forwarders_(forwarders) {
    // forwarders_ is held by reference, so the vector passed in must outlive the Scanner, as it
    // does in ScanLogFormats.
    for (const auto& [path, text] : files) sources_.push_back({path, Lexer(text).Tokens()});
    // Named formats: NAME[] = "...", NAME = "...".
    for (const Source& s : sources_) {
      const Tokens& t = s.tokens;
      for (size_t i = 0; i + 2 < t.size(); ++i) {
        if (t[i].kind != Kind::kWord) continue;
        size_t at = i + 1;
        // An optional [] may follow the name; then '=', one or more adjacent literals and ';'
        // define the constant, recorded at the first literal's line. A later definition of the
        // same name, in any file, replaces an earlier one.
        if (IsMark(t[at], "[") && at + 1 < t.size() && IsMark(t[at + 1], "]")) at += 2;
        if (at >= t.size() || !IsMark(t[at], "=")) continue;
        size_t end = at + 1;
        while (end < t.size() && t[end].kind == Kind::kString) ++end;
        if (end < t.size() && IsMark(t[end], ";") && end > at + 1)
          constants_[t[i].text] = {s.path + ":" + std::to_string(t[at + 1].line), *Joined(t, {at + 1, end})};
      }
    }
  }

  LogFormatScan Scan(const std::vector<LogFunction>& functions) {
    LogFormatScan scan;
    for (const Source& s : sources_) {
      const Tokens& t = s.tokens;
      for (size_t i = 0; i + 1 < t.size(); ++i) {
        // Every listed function is checked at each call site; formatArgument is a zero-based
        // index, and a call with too few arguments is noted as untraced.
        if (t[i].kind != Kind::kWord || !IsMark(t[i + 1], "(") || !IsCall(t, i)) continue;
        for (const LogFunction& f : functions) {
          if (t[i].text != f.name) continue;
          const std::vector<Range> args = Arguments(t, i + 1);
          if (args.size() <= f.formatArgument) {
            scan.untraced.push_back(Place(s, t[i]) + ": " + f.name + " without a format");
            continue;
          }
          Trace(s, args[f.formatArgument], f.level, scan);
        }
      }
    }
    return scan;
  }

 private:
  static std::string Place(const Source& s, const Token& t) { return s.path + ":" + std::to_string(t.line); }

  // The format in r: literals, either side of a conditional, a named one, a forwarded one.
  void Trace(const Source& s, Range r, int level, LogFormatScan& scan, bool forwarded = false) {
    // Steps run in order: plain literals, then a split at the first ? and the first : after it,
    // then a constant by exact spelling, then a forwarder for this file; anything left is
    // untraced. For c ? "a" : "b", both "a" and "b" are recorded at the same level.
    const Tokens& t = s.tokens;
    if (auto text = Joined(t, r)) {
      scan.formats.push_back({Place(s, t[r.first]), level, *text});
      return;
    }
    for (size_t q = r.first; q < r.second; ++q) {
      if (!IsMark(t[q], "?")) continue;
      for (size_t c = q + 1; c < r.second; ++c) {
        if (!IsMark(t[c], ":")) continue;
        Trace(s, {q + 1, c}, level, scan, forwarded);
        Trace(s, {c + 1, r.second}, level, scan, forwarded);
        return;
      }
    }
    const std::string expression = Spelled(t, r);
    if (auto named = constants_.find(expression); named != constants_.end()) {
      scan.formats.push_back({named->second.first, level, named->second.second});
      return;
    }
    // A forwarder's own arguments are not forwarded again, so tracing cannot loop between
    // forwarders.
    if (!forwarded) {
      for (const FormatForwarder& f : forwarders_) {
        if (f.file != s.path || f.expression != expression) continue;
        const size_t before = scan.formats.size();
        Forward(s, f, level, scan);
        // When the forwarder's source is never used, or its uses yield no format, the original
        // expression is reported as untraced here.
        if (scan.formats.size() == before)
          scan.untraced.push_back(Place(s, t[r.first]) + ": " + expression + " forwarded from nowhere");
        return;
      }
    }
    scan.untraced.push_back(Place(s, t[r.first]) + ": " + expression);
  }

  void Forward(const Source& s, const FormatForwarder& f, int level, LogFormatScan& scan) {
    const Tokens& t = s.tokens;
    // Searches only the forwarder's own file, treating each use of f.source as a braced
    // initializer when f.initializer is set and as a call otherwise, and traces argument
    // f.argument of each use.
    for (size_t i = 0; i + 2 < t.size(); ++i) {
      if (t[i].kind != Kind::kWord || t[i].text != f.source) continue;
      std::vector<Range> args;
      if (f.initializer) {
        // Type name {  or  Type name = {
        size_t open = i + 2;
        if (t[i + 1].kind != Kind::kWord) continue;
        if (open < t.size() && IsMark(t[open], "=")) ++open;
        if (open >= t.size() || !IsMark(t[open], "{")) continue;
        args = Arguments(t, open);
      } else {
        if (!IsMark(t[i + 1], "(") || !IsCall(t, i)) continue;
        args = Arguments(t, i + 1);
      }
      if (args.size() <= f.argument) {
        scan.untraced.push_back(Place(s, t[i]) + ": " + f.source + " without its format");
        continue;
      }
      Trace(s, args[f.argument], level, scan, true);
    }
  }

  std::vector<Source> sources_;
  const std::vector<FormatForwarder>& forwarders_;
  std::map<std::string, std::pair<std::string, std::string>> constants_;  // name -> place, text
};

}  // namespace

LogFormatScan ScanLogFormats(const std::vector<SourceFile>& files, const std::vector<LogFunction>& functions,
                             const std::vector<FormatForwarder>& forwarders) {
  // The Scanner is a temporary, so its reference to forwarders is valid only for this call.
  return Scanner(files, forwarders).Scan(functions);
}

std::vector<SourceFile> ProgramSources(const std::string& root) {
  namespace fs = std::filesystem;
  std::vector<SourceFile> files;
  // Missing top folders are skipped; paths are made relative to root so they match
  // FormatForwarder::file.
  for (const char* folder : {"client", "common", "platform", "routelib", "updater", "bench"}) {
    const fs::path top = fs::path(root) / folder;
    if (!fs::is_directory(top)) continue;
    for (const auto& e : fs::recursive_directory_iterator(top)) {
      const std::string ext = e.path().extension().string();
      if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
      files.push_back({fs::relative(e.path(), root).string(), ReadFileBytes(e.path().string())});
    }
  }
  // Sorting makes the order independent of the directory iterator's order.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace testsupport

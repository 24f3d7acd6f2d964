#pragma once
// The literal formats that the program's sources hand to a log, read from the sources
// themselves, so that a test can judge each one by the log's own limits: a format that
// does not fit is never written, whatever its arguments.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// A log's function, the place of the format among its arguments, and its level.
struct LogFunction {
  std::string name;
  size_t formatArgument;
  int level;
};

// A format that reaches a log call through a helper: in file, the log call whose format
// is the expression (a parameter, a field) takes it from argument `argument` of every
// call of `source` in that file, or, with initializer set, from element `argument` of
// every brace initializer of a variable of the type `source` there.
struct FormatForwarder {
  std::string file;
  std::string expression;
  std::string source;
  size_t argument;
  bool initializer = false;
};

struct LogFormat {
  std::string place;  // "file:line" of the literal
  int level;
  std::string text;   // escapes resolved, adjacent literals joined
};

struct LogFormatScan {
  std::vector<LogFormat> formats;
  // "file:line: expression" of each format the scan could not trace to a literal.
  std::vector<std::string> untraced;
};

using SourceFile = std::pair<std::string, std::string>;  // path, contents

// Every format of the calls of functions in files: a literal, literals joined, either
// side of a conditional, a named constant defined by a literal in any of the files, or
// a forwarded one.
LogFormatScan ScanLogFormats(const std::vector<SourceFile>& files, const std::vector<LogFunction>& functions,
                             const std::vector<FormatForwarder>& forwarders);

// The program's own sources below root (client, common, platform, routelib, updater,
// bench): their .cpp and .h files, paths relative to root.
std::vector<SourceFile> ProgramSources(const std::string& root);

}  // namespace testsupport

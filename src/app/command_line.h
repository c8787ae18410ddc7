// The program's command line: it takes no options for its work, only the two that every Linux desktop
// program answers (--version, --help). Anything else is refused before an instance starts.
#pragma once

#include <string>
#include <vector>

struct CommandLineResult {
    bool run = true;     // false: end the process with exitCode, having written the texts below
    int exitCode = 0;
    std::string out;     // for stdout
    std::string err;     // for stderr
};

// `args` are the arguments after the program name.
CommandLineResult ReadCommandLine(const std::vector<std::string>& args);

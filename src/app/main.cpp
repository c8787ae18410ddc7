#include <cstdio>

#include "app/command_line.h"
#include "app/startup.h"

int main(int argc, char** argv) {
    // Answered before anything of an instance exists: no window, no table slot, no balloon.
    const CommandLineResult line = ReadCommandLine(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    if (!line.run) {
        std::fputs(line.out.c_str(), stdout);
        std::fputs(line.err.c_str(), stderr);
        return line.exitCode;
    }
    const int code = RunNotifier();
    TearDownProcessState();
    return code;
}

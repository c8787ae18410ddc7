/*
 * Runs the fault proxy script as a child peer and passes it single requests; separately reads a
 * process's figures from /proc, leaving -1 where one cannot be read.
 */
#include "support/fault_proxy.h"

#include <dirent.h>

#include <cstdlib>
#include <sstream>

namespace qntest {

namespace {

int CountEntries(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return -1;
    int n = 0;
    // The dot test drops "." and ".."; the entries of fd and task are plain numbers.
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

} // namespace

Json::Value Command(const char* name) {
    Json::Value v(Json::objectValue);
    v["cmd"] = name;
    return v;
}

std::optional<FaultProxy> FaultProxy::Start(int targetPort, bool mqtt, std::string* error) {
    std::vector<std::string> argv = {"/usr/bin/python3", SourceDir() + "/tools/devstack/fault_proxy.py", "--target",
                                     "127.0.0.1:" + std::to_string(targetPort)};
    if (mqtt) argv.push_back("--mqtt");
    auto peer = ControlledPeer::Start(argv, "the fault proxy", error);
    if (!peer) return std::nullopt;
    return FaultProxy(std::move(*peer));
}

Json::Value FaultProxy::Request(const Json::Value& request, std::chrono::milliseconds timeout) {
    return peer_.RequestAll({request}, timeout).at(0);
}

ProcessFigures ReadProcessFigures(int pid) {
    const std::string base = pid == 0 ? std::string("/proc/self") : "/proc/" + std::to_string(pid);
    ProcessFigures f;
    std::istringstream status(ReadFile(base + "/status").value_or(""));
    for (std::string line; std::getline(status, line);) {
        // atol skips the blanks after the six-character label and stops at the unit: "VmRSS:  1234
        // kB" gives 1234.
        if (line.rfind("VmRSS:", 0) == 0) f.rssKb = std::atol(line.c_str() + 6);
    }
    // For pid 0 this includes the descriptor opendir itself holds, one extra in every reading, so
    // differences still hold.
    f.fds = CountEntries(base + "/fd");
    f.threads = CountEntries(base + "/task");
    return f;
}

} // namespace qntest

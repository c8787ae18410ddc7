// The player module's signature check as start-up makes it, on a signed copy of the dev player module, with
// the machine's system trust store plus the test root as the extra anchors: with the root's CRL at hand
// (the first trust pass decides) and without (the first pass fails, the second decides).
//   module_check_bench [checks per case, default 50]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_common.h"
#include "player/module_check.h"
#include "support/test_support.h"

using namespace qntest;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool Run(const std::vector<std::string>& argv, const std::string& log) {
    auto child = ChildProcess::Start(argv, {}, log);
    return child && child->Wait(std::chrono::seconds(60)) == 0;
}

} // namespace

int main(int argc, char** argv) {
    const int checks = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    TempDir dir;
    const std::string pki = dir / "pki";
    const std::string devstack = SourceDir() + "/tools/devstack/";
    const std::string module = dir / "QuorPlayer64.dll";
    std::filesystem::copy_file(DevPlayerDir() + "/QuorPlayer64.dll", module);
    if (!Run({"bash", devstack + "make-test-pki.sh", pki}, dir / "pki.log") ||
        !Run({"bash", devstack + "sign-module.sh", pki, module}, dir / "sign.log")) {
        std::fprintf(stderr, "the test PKI or the signature could not be made\n");
        return 1;
    }
    std::printf("module check, %d checks per case, system store of this machine plus the test root\n", checks);
    const std::pair<const char*, std::string> cases[] = {
        {"root's CRL at hand: one trust pass", pki + "/anchors-crl.pem"},
        {"no CRL at hand: two trust passes", pki + "/anchors.pem"},
    };
    for (const auto& [what, anchors] : cases) {
        std::vector<double> times;
        for (int i = 0; i < checks; ++i) {
            const auto start = Clock::now();
            const bool accepted = VerifyPlayerModule(module, anchors);
            times.push_back(Ms(Clock::now() - start));
            if (!accepted) {
                std::fprintf(stderr, "the signed module was refused\n");
                return 1;
            }
        }
        std::printf("  %-40s median %7.2f ms   p10 %7.2f   p90 %7.2f\n", what, bench::Percentile(times, 0.5),
                    bench::Percentile(times, 0.1), bench::Percentile(times, 0.9));
    }
    return 0;
}

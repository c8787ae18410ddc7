#include "app/startup.h"

int main() {
    const int code = RunNotifier();
    TearDownProcessState();
    return code;
}

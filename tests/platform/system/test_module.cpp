// Loaded by the module tests.
extern "C" __attribute__((visibility("default"))) int QnTestModuleAnswer() { return 42; }

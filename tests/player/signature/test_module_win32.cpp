// A small module for the signature check: signed, re-signed and altered copies are made by the test run.
extern "C" __declspec(dllexport) int QnTestModuleAnswer() { return 42; }

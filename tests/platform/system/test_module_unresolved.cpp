// Refers to a function that nothing provides: loading with immediate binding must fail.
extern "C" int QnFunctionThatNobodyDefines();
extern "C" __attribute__((visibility("default"))) int QnCallMissing() { return QnFunctionThatNobodyDefines(); }

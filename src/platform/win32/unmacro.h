// Included after the last Windows header of a file: the UNICODE name macros of the Windows headers would
// otherwise rename the platform layer's own functions of the same names. Every Windows call in these files
// names its W form.
#undef CreateWindow
#undef PostMessage
#undef SendMessage
#undef DefWindowProc
#undef DispatchMessage
#undef GetMessage
#undef PeekMessage
#undef RegisterClass
#undef RegisterWindowMessage
#undef LoadIcon
#undef LoadMenu
#undef ModifyMenu
#undef InsertMenu
#undef ShellExecute
#undef Shell_NotifyIcon
#undef NOTIFYICONDATA
#undef CreateFileMapping
#undef LoadLibrary
#undef GetModuleFileName
#undef GetVersionEx
#undef GetFileAttributesEx
#undef PlaySound
#undef CertGetNameString
#undef RegCreateKeyEx
#undef RegQueryValueEx
#undef RegSetValueEx

// The shell answers org.gnome.Shell.Eval only in its unsafe mode, which the tests' shell runs in.
function init() {}
function enable() { global.context.unsafe_mode = true; }
function disable() {}

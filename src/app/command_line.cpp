/*
 * Turns the arguments into a decision and the texts that go with it, without writing anything
 * itself. No arguments leave the default result, which lets the program run; anything else ends in
 * version text, help text or an error with exit code 2. The caller prints the texts and exits.
 */
#include "app/command_line.h"

#include "qn_settings.h"

namespace {

constexpr char kProgram[] = "QuorNotify64";

#ifdef _WIN32
constexpr char kHelp[] =
    "Usage: QuorNotify64 [--help | --version]\n"
    "A tray program that runs beside the desktop media player, one instance per user session: it shows the\n"
    "broadcasting service's push messages through the player's pop-ups, or as notifications without it,\n"
    "and lists the recent ones in its tray menu. It takes no options for its work. The sound setting is\n"
    "kept under HKEY_CURRENT_USER\\Software\\HANVEL.\n";
#else
constexpr char kHelp[] =
    "Usage: QuorNotify64 [--help | --version]\n"
    "A tray program that runs beside the desktop media player, one instance per user session: it shows the\n"
    "broadcasting service's push messages through the player's pop-ups, or as desktop notifications\n"
    "without it, and lists the recent ones in its tray menu. It takes no options for its work. It logs to\n"
    "the systemd journal (journalctl --user -t QuorNotify64), or to stderr when not started by the session\n"
    "manager. Its settings are in $XDG_CONFIG_HOME/QuorNotify64/ (by default ~/.config/QuorNotify64/).\n";
#endif

} // namespace

CommandLineResult ReadCommandLine(const std::vector<std::string>& args) {
    CommandLineResult r;
    if (args.empty()) return r;
    // From here on no branch starts the program; exitCode stays 0 unless the last branch sets it.
    r.run = false;
    const std::string& first = args[0];
    if (args.size() == 1 && first == "--version") {
        r.out = std::string(kProgram) + " " + QN_VERSION_TEXT + "\n";
    } else if (args.size() == 1 && (first == "--help")) {
        r.out = kHelp;
    } else {
        // Quoted, so that an empty or blank argument is visible; the first wrong one is enough.
        std::string wrong = first;
        // A known option fails here only because something follows it, so the second argument is
        // the one to name: "--version x" reports 'x', while "x --version" reports 'x' as the
        // first.
        if (args.size() > 1 && (first == "--version" || first == "--help")) wrong = args[1];
        r.err = std::string(kProgram) + ": unknown argument '" + wrong + "' (try --help)\n";
        r.exitCode = 2;
    }
    return r;
}

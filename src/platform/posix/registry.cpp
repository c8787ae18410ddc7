// The per-user settings store: every key of the user in one file, $XDG_CONFIG_HOME/QuorNotify64/registry.
//
// File format (text, one record a line, every field hex-encoded so any name or byte goes through):
//   QuorNotify64-registry 1
//   K <key path as UTF-16LE hex>
//   V <value name as UTF-16LE hex> <type, 8 hex digits> <data hex>      (belongs to the K line above it)
//   S <SHA-256 of every byte before this line, hex>
// Anything else — a wrong first line, a bad or missing checksum, a cut-off file — makes the file damaged:
// it reads as no values, and the next write first renames it to registry.damaged-<UTC time> so that its
// bytes survive.
//
// Writers hold an exclusive flock on registry.lock (a separate file, never replaced) while they re-read
// the file, apply their change and put a complete new file in place with temp file, fsync, rename and an
// fsync of the directory. Readers hold the shared lock. A reader therefore sees either the old or the new
// file, never a mix, and concurrent writers from several processes never lose each other's changes.
#include "platform/registry.h"
#include "platform/posix/registry_file.h"

#include "platform/journal_lines.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <new>
#include <unordered_map>
#include <vector>

namespace platform {

struct RegistryKey {
    std::string dir;     // the store's directory, fixed when the key was opened
    std::u16string path; // key path as the caller spelled it
};

namespace {

constexpr char kMagic[] = "QuorNotify64-registry 1";
constexpr char kFileName[] = "registry";
constexpr char kLockName[] = "registry.lock";
constexpr char kTempName[] = "registry.tmp"; // only the holder of the exclusive lock writes it
constexpr char kDamagedPrefix[] = "registry.damaged-";
// Larger files are not ours: reading one must not exhaust memory. Writes that would pass it are refused.
constexpr std::size_t kMaxFileBytes = 64u << 20;

struct Value {
    std::u16string name;
    std::uint32_t type = REG_NONE;
    std::vector<std::uint8_t> data;
};

struct Key {
    std::u16string path;
    std::vector<Value> values;
};

struct Store {
    std::vector<Key> keys;
};

enum class FileState { Missing, Ok, Damaged, Error };

struct Loaded {
    FileState state = FileState::Missing;
    long error = ERROR_SUCCESS; // for FileState::Error
    Store store;
};

// ---- names -------------------------------------------------------------------------------------------

char16_t FoldAscii(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c; }

// The name as the store compares it: ASCII letters folded to upper case.
std::u16string Folded(const std::u16string& name) {
    std::u16string out(name);
    for (char16_t& c : out) c = FoldAscii(c);
    return out;
}

bool SameName(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    return true;
}

Key* FindKey(Store& store, const std::u16string& path) {
    for (auto& k : store.keys)
        if (SameName(k.path, path)) return &k;
    return nullptr;
}

Value* FindValue(Key& key, const std::u16string& name) {
    for (auto& v : key.values)
        if (SameName(v.name, name)) return &v;
    return nullptr;
}

// ---- encoding ----------------------------------------------------------------------------------------

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendHex(std::string& out, const std::uint8_t* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(kHexDigits[data[i] >> 4]);
        out.push_back(kHexDigits[data[i] & 0x0F]);
    }
}

void AppendHexName(std::string& out, const std::u16string& name) {
    for (char16_t c : name) {
        const std::uint8_t b[2] = {static_cast<std::uint8_t>(c & 0xFF), static_cast<std::uint8_t>(c >> 8)};
        AppendHex(out, b, 2);
    }
}

int HexNibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool DecodeHex(const char* p, std::size_t n, std::vector<std::uint8_t>& out) {
    if (n % 2 != 0) return false;
    out.clear();
    out.reserve(n / 2);
    for (std::size_t i = 0; i < n; i += 2) {
        const int hi = HexNibble(p[i]), lo = HexNibble(p[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return true;
}

bool DecodeHexName(const char* p, std::size_t n, std::u16string& out) {
    std::vector<std::uint8_t> bytes;
    if (!DecodeHex(p, n, bytes) || bytes.size() % 2 != 0) return false;
    out.clear();
    for (std::size_t i = 0; i < bytes.size(); i += 2) out.push_back(static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8));
    return true;
}

bool DecodeType(const char* p, std::size_t n, std::uint32_t& type) {
    if (n != 8) return false;
    type = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const int d = HexNibble(p[i]);
        if (d < 0) return false;
        type = type << 4 | static_cast<std::uint32_t>(d);
    }
    return true;
}

std::string Checksum(const char* data, std::size_t size) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    if (!SHA256(reinterpret_cast<const unsigned char*>(data), size, md)) return std::string();
    std::string hex;
    AppendHex(hex, md, sizeof md);
    return hex;
}

std::string Serialize(const Store& store) {
    std::string out = kMagic;
    out.push_back('\n');
    for (const auto& k : store.keys) {
        out += "K ";
        AppendHexName(out, k.path);
        out.push_back('\n');
        for (const auto& v : k.values) {
            out += "V ";
            AppendHexName(out, v.name);
            char type[12];
            std::snprintf(type, sizeof type, " %08x ", static_cast<unsigned>(v.type));
            out += type;
            AppendHex(out, v.data.data(), v.data.size());
            out.push_back('\n');
        }
    }
    const std::string sum = Checksum(out.data(), out.size());
    if (sum.empty()) return std::string();
    out += "S " + sum + "\n";
    return out;
}

// Splits one line at single spaces; empty fields (an empty name) are kept.
std::vector<std::pair<const char*, std::size_t>> Fields(const char* p, std::size_t n) {
    std::vector<std::pair<const char*, std::size_t>> fields;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= n; ++i) {
        if (i == n || p[i] == ' ') {
            fields.emplace_back(p + start, i - start);
            start = i + 1;
        }
    }
    return fields;
}

bool Parse(const std::string& text, Store& store) {
    store.keys.clear();
    const std::size_t magicLen = sizeof kMagic - 1;
    if (text.size() < magicLen + 1 || text.compare(0, magicLen, kMagic) != 0 || text[magicLen] != '\n') return false;
    if (text.back() != '\n') return false;
    // The checksum line is the last line.
    const std::size_t lastStart = text.rfind('\n', text.size() - 2);
    if (lastStart == std::string::npos || lastStart < magicLen) return false;
    const std::size_t sumStart = lastStart + 1;
    const std::string sumLine = text.substr(sumStart, text.size() - 1 - sumStart);
    if (sumLine.size() != 2 + 2 * SHA256_DIGEST_LENGTH || sumLine.compare(0, 2, "S ") != 0) return false;
    const std::string sum = Checksum(text.data(), sumStart);
    if (sum.empty() || sumLine.compare(2, std::string::npos, sum) != 0) return false;

    // Indexes by folded name, so that each record is placed in constant time: a file of many values reads in
    // time linear in its size. keyAt: key path -> position in store.keys; valueAt[k]: value name ->
    // position in store.keys[k].values.
    std::unordered_map<std::u16string, std::size_t> keyAt;
    std::vector<std::unordered_map<std::u16string, std::size_t>> valueAt;
    constexpr std::size_t kNoKey = static_cast<std::size_t>(-1);
    std::size_t current = kNoKey;
    std::size_t pos = magicLen + 1;
    while (pos < sumStart) {
        const std::size_t end = text.find('\n', pos); // found: the checksum line follows
        const char* line = text.data() + pos;
        const std::size_t len = end - pos;
        pos = end + 1;
        const auto f = Fields(line, len);
        if (f[0].second != 1) return false;
        if (f[0].first[0] == 'K' && f.size() == 2) {
            std::u16string path;
            if (!DecodeHexName(f[1].first, f[1].second, path)) return false;
            // A key named again goes on where it was, under its first spelling.
            const auto placed = keyAt.emplace(Folded(path), store.keys.size());
            if (placed.second) {
                store.keys.push_back(Key{std::move(path), {}});
                valueAt.emplace_back();
            }
            current = placed.first->second;
        } else if (f[0].first[0] == 'V' && f.size() == 4 && current != kNoKey) {
            Value v;
            if (!DecodeHexName(f[1].first, f[1].second, v.name) || !DecodeType(f[2].first, f[2].second, v.type) ||
                !DecodeHex(f[3].first, f[3].second, v.data))
                return false;
            // A value named again replaces the earlier one (name, type and data) in its place.
            std::vector<Value>& values = store.keys[current].values;
            const auto placed = valueAt[current].emplace(Folded(v.name), values.size());
            if (placed.second) values.push_back(std::move(v));
            else values[placed.first->second] = std::move(v);
        } else {
            return false;
        }
    }
    return true;
}

// ---- files -------------------------------------------------------------------------------------------

long ErrorFromErrno(int e, long otherwise) {
    switch (e) {
    case EACCES:
    case EPERM:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return ERROR_DISK_FULL;
    case ENOMEM:
        return ERROR_OUTOFMEMORY;
    default:
        return otherwise;
    }
}

std::string HomeDir() {
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return home;
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
        result->pw_dir[0] == '/')
        return result->pw_dir;
    return std::string();
}

// $XDG_CONFIG_HOME/QuorNotify64; a relative XDG_CONFIG_HOME is ignored, as the XDG rules say.
std::string StoreDir() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    if (config && config[0] == '/') {
        base = config;
    } else {
        const std::string home = HomeDir();
        if (home.empty()) return std::string();
        base = home + "/.config";
    }
    return base + "/QuorNotify64";
}

// mkdir -p; directories made here are private to the user.
bool MakeDirs(const std::string& dir, int& err) {
    for (std::size_t i = 1; i <= dir.size(); ++i) {
        if (i != dir.size() && dir[i] != '/') continue;
        const std::string part = dir.substr(0, i);
        if (mkdir(part.c_str(), 0700) == 0) continue;
        if (errno != EEXIST) {
            err = errno;
            return false;
        }
    }
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        err = ENOTDIR;
        return false;
    }
    return true;
}

class FileLock {
public:
    FileLock() = default;
    FileLock(const FileLock&) = delete;
    ~FileLock() {
        if (fd_ >= 0) close(fd_); // closing drops the lock
    }
    // 0 on success, else an errno value.
    int Acquire(const std::string& path, bool exclusive) {
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0 && !exclusive) fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) return errno;
        while (flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
            if (errno != EINTR) return errno;
        }
        return 0;
    }

private:
    int fd_ = -1;
};

Loaded ReadStore(const std::string& dir) {
    Loaded result;
    const std::string path = dir + "/" + kFileName;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            result.state = FileState::Missing;
        } else if (errno == EISDIR) {
            result.state = FileState::Damaged; // not a file of ours: set aside
        } else {
            result.state = FileState::Error;
            result.error = ErrorFromErrno(errno, ERROR_READ_FAULT);
        }
        return result;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        result.state = FileState::Error;
        result.error = ErrorFromErrno(errno, ERROR_READ_FAULT);
        close(fd);
        return result;
    }
    if (!S_ISREG(st.st_mode) || static_cast<unsigned long long>(st.st_size) > kMaxFileBytes) {
        result.state = FileState::Damaged;
        close(fd);
        return result;
    }
    std::string text;
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t have = 0;
    for (;;) {
        if (have == text.size()) {
            if (text.size() > kMaxFileBytes) break;
            text.resize(text.size() + 4096); // grew since fstat
        }
        const ssize_t n = read(fd, &text[have], text.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            result.state = FileState::Error;
            result.error = ErrorFromErrno(errno, ERROR_READ_FAULT);
            close(fd);
            return result;
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    close(fd);
    text.resize(have);
    result.state = Parse(text, result.store) ? FileState::Ok : FileState::Damaged;
    if (result.state == FileState::Damaged) result.store.keys.clear();
    return result;
}

Loaded ReadShared(const std::string& dir) {
    FileLock lock;
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) return Loaded{}; // no store yet: nothing to lock or read
    // Without the lock (a read-only directory, say) the read is still whole: writers replace by rename.
    lock.Acquire(dir + "/" + kLockName, false);
    return ReadStore(dir);
}

// Renames the damaged file to a name of its own; never replaces an existing file.
int MoveAside(const std::string& dir) {
    const std::string from = dir + "/" + kFileName;
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    for (int n = 0; n < 1000; ++n) {
        std::string to = dir + "/" + kDamagedPrefix + stamp;
        if (n > 0) to += "-" + std::to_string(n);
        if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
        if (errno == EEXIST) continue;
        if (errno != EINVAL && errno != ENOSYS) return errno;
        // The file system cannot refuse to replace on rename: a hard link can.
        if (link(from.c_str(), to.c_str()) == 0) {
            if (unlink(from.c_str()) == 0) return 0;
            return errno;
        }
        if (errno == EEXIST) continue;
        return errno;
    }
    return EEXIST;
}

int WriteAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// Puts `bytes` in place as the whole new file, or leaves the old one untouched.
long WriteAtomically(const std::string& dir, const std::string& bytes) {
    const std::string temp = dir + "/" + kTempName;
    const std::string path = dir + "/" + kFileName;
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return ErrorFromErrno(errno, ERROR_WRITE_FAULT);
    int err = fchmod(fd, 0600) == 0 ? 0 : errno;
    if (!err) err = WriteAll(fd, bytes);
    if (!err && fsync(fd) != 0) err = errno;
    if (close(fd) != 0 && !err) err = errno;
    if (!err && rename(temp.c_str(), path.c_str()) != 0) err = errno;
    if (err) {
        unlink(temp.c_str());
        return ErrorFromErrno(err, ERROR_WRITE_FAULT);
    }
    const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd); // the new file is in place either way; this makes the rename itself durable
        close(dirFd);
    }
    return ERROR_SUCCESS;
}

long ReportUnreadable(long error) {
    WriteJournal(JournalEvent::SettingsFileUnreadable, {std::to_string(error)});
    return error;
}

// One write transaction. `change` returns false when the store already holds what it would write.
long Modify(const std::string& dir, const std::function<bool(Store&)>& change) {
    int err = 0;
    if (!MakeDirs(dir, err)) return ErrorFromErrno(err, ERROR_ACCESS_DENIED);
    FileLock lock;
    if ((err = lock.Acquire(dir + "/" + kLockName, true)) != 0) return ErrorFromErrno(err, ERROR_ACCESS_DENIED);
    Loaded current = ReadStore(dir);
    if (current.state == FileState::Error) return ReportUnreadable(current.error); // not damaged: keep it
    if (current.state == FileState::Damaged) {
        if ((err = MoveAside(dir)) != 0) {
            WriteJournal(JournalEvent::SettingsFileNotSetAside, {std::to_string(err)});
            return ErrorFromErrno(err, ERROR_WRITE_FAULT);
        }
        WriteJournal(JournalEvent::SettingsFileDamaged);
        current.store.keys.clear();
    }
    if (!change(current.store)) return ERROR_SUCCESS;
    const std::string bytes = Serialize(current.store);
    if (bytes.empty()) return ERROR_WRITE_FAULT;
    if (bytes.size() > kMaxFileBytes) return ERROR_OUTOFMEMORY;
    return WriteAtomically(dir, bytes);
}

bool AddKeyIfMissing(Store& store, const std::u16string& path) {
    if (FindKey(store, path)) return false;
    store.keys.push_back(Key{path, {}});
    return true;
}

} // namespace

bool ParseRegistryFileText(const std::string& text, std::string* rewritten, std::size_t* valueCount) {
    Store store;
    if (!Parse(text, store)) return false;
    if (rewritten) *rewritten = Serialize(store);
    if (valueCount) {
        *valueCount = 0;
        for (const auto& k : store.keys) *valueCount += k.values.size();
    }
    return true;
}

long RegCreateKeyEx(const std::u16string& subKey, HKEY* key) {
    if (!key) return ERROR_INVALID_PARAMETER;
    try {
        const std::string dir = StoreDir();
        if (dir.empty()) return ERROR_ACCESS_DENIED;
        Loaded current = ReadShared(dir);
        if (!(current.state == FileState::Ok && FindKey(current.store, subKey))) {
            const long r = Modify(dir, [&](Store& s) { return AddKeyIfMissing(s, subKey); });
            if (r != ERROR_SUCCESS) return r;
        }
        *key = new RegistryKey{dir, subKey};
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc&) {
        return ERROR_OUTOFMEMORY;
    }
}

long RegQueryValueEx(HKEY key, const std::u16string& name, std::uint32_t* type, void* data, std::uint32_t* size) {
    if (!key) return ERROR_INVALID_HANDLE;
    if (data && !size) return ERROR_INVALID_PARAMETER;
    try {
        Loaded current = ReadShared(key->dir);
        if (current.state == FileState::Error) return ReportUnreadable(current.error);
        Key* k = FindKey(current.store, key->path);
        Value* v = k ? FindValue(*k, name) : nullptr;
        if (!v) return ERROR_FILE_NOT_FOUND;
        const auto needed = static_cast<std::uint32_t>(v->data.size());
        if (type) *type = v->type;
        if (!data) {
            if (size) *size = needed;
            return ERROR_SUCCESS;
        }
        if (*size < needed) {
            *size = needed;
            return ERROR_MORE_DATA;
        }
        if (needed) std::memcpy(data, v->data.data(), needed);
        *size = needed;
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc&) {
        return ERROR_OUTOFMEMORY;
    }
}

long RegSetValueEx(HKEY key, const std::u16string& name, std::uint32_t type, const void* data, std::uint32_t size) {
    if (!key) return ERROR_INVALID_HANDLE;
    if (!data && size) return ERROR_INVALID_PARAMETER;
    try {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        Value value{name, type, std::vector<std::uint8_t>(bytes, bytes + size)};
        return Modify(key->dir, [&](Store& s) {
            // A key that vanished with a damaged or removed file is made again: the handle says it exists.
            AddKeyIfMissing(s, key->path);
            Key* k = FindKey(s, key->path);
            if (Value* old = FindValue(*k, name)) {
                old->type = value.type;
                old->data = value.data;
            } else {
                k->values.push_back(value);
            }
            return true;
        });
    } catch (const std::bad_alloc&) {
        return ERROR_OUTOFMEMORY;
    }
}

long RegCloseKey(HKEY key) {
    if (!key) return ERROR_INVALID_HANDLE;
    delete key;
    return ERROR_SUCCESS;
}

} // namespace platform

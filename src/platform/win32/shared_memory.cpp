// Named file mappings backed by the paging file, in the session's local namespace (no prefix in the name).
#include "platform/shared_memory.h"

#include "platform/win32/win32_util.h"
#include "platform/win32/unmacro.h"

namespace {
::HANDLE PagingFile() { return INVALID_HANDLE_VALUE; }
} // namespace

namespace platform {

HANDLE CreateFileMapping(const std::u16string& name, std::size_t size) {
    const auto high = static_cast<DWORD>(static_cast<std::uint64_t>(size) >> 32);
    const auto low = static_cast<DWORD>(static_cast<std::uint64_t>(size) & 0xFFFFFFFFu);
    // An existing mapping of that name is opened; both cases count alike.
    ::HANDLE mapping = ::CreateFileMappingW(PagingFile(), nullptr, PAGE_READWRITE, high, low,
                                            win32::W(name));
    return reinterpret_cast<HANDLE>(mapping);
}

void* MapViewOfFile(HANDLE mapping, std::size_t size) {
    if (!mapping) return nullptr;
    // A view larger than the section fails here, so no access can run past its end.
    return ::MapViewOfFile(reinterpret_cast<::HANDLE>(mapping), FILE_MAP_WRITE, 0, 0, size);
}

bool UnmapViewOfFile(void* view) { return view && ::UnmapViewOfFile(view) != FALSE; }

bool CloseHandle(HANDLE mapping) { return mapping && ::CloseHandle(reinterpret_cast<::HANDLE>(mapping)) != FALSE; }

} // namespace platform

// The load configuration of varnel-xteink-sync.exe: the structure that the
// Windows loader reads from the header's load-configuration entry before it
// resolves the program's imports. It sets one thing, DependentLoadFlags =
// LOAD_LIBRARY_SEARCH_SYSTEM32, so that Windows 10 from version 1607 on
// takes the libraries the program imports from the system folder only.
// bcrypt.dll, crypt32.dll and iphlpapi.dll are not among Windows' KnownDLLs:
// without it, a file of one of those names beside the program (which is
// run from a download folder) would be loaded in the system's place.
// Libraries loaded later, while the program runs, are left to
// platform::init (SetDefaultDllDirectories).
//
// The linker takes the structure from the symbol _load_config_used. GNU ld
// 2.40 (Debian 12) does not point the header's entry at it by itself;
// win/set-load-config.sh does that after the link.
//
// All else stays zero: no security cookie (that is MSVC's /GS, which GCC
// does not use), no SafeSEH handler table (there is none on x64), and
// GuardFlags 0, since the program is not built for Control Flow Guard.
#include <windows.h>

#include <cstddef>
#include <cstdint>

// IMAGE_LOAD_CONFIG_DIRECTORY64 as recent Windows SDKs declare it, 0x140
// bytes; mingw-w64 10's winnt.h has only its first 0x70, and names
// DependentLoadFlags Reserved1. A loader reads the fields that Size covers
// and that it knows, so an older Windows reads its own part of it.
struct LoadConfigDirectory64 {
  std::uint32_t Size;
  std::uint32_t TimeDateStamp;
  std::uint16_t MajorVersion;
  std::uint16_t MinorVersion;
  std::uint32_t GlobalFlagsClear;
  std::uint32_t GlobalFlagsSet;
  std::uint32_t CriticalSectionDefaultTimeout;
  std::uint64_t DeCommitFreeBlockThreshold;
  std::uint64_t DeCommitTotalFreeThreshold;
  std::uint64_t LockPrefixTable;
  std::uint64_t MaximumAllocationSize;
  std::uint64_t VirtualMemoryThreshold;
  std::uint64_t ProcessAffinityMask;
  std::uint32_t ProcessHeapFlags;
  std::uint16_t CSDVersion;
  std::uint16_t DependentLoadFlags;
  std::uint64_t EditList;
  std::uint64_t SecurityCookie;
  std::uint64_t SEHandlerTable;
  std::uint64_t SEHandlerCount;
  std::uint64_t GuardCFCheckFunctionPointer;
  std::uint64_t GuardCFDispatchFunctionPointer;
  std::uint64_t GuardCFFunctionTable;
  std::uint64_t GuardCFFunctionCount;
  std::uint32_t GuardFlags;
  std::uint16_t CodeIntegrityFlags;
  std::uint16_t CodeIntegrityCatalog;
  std::uint32_t CodeIntegrityCatalogOffset;
  std::uint32_t CodeIntegrityReserved;
  std::uint64_t GuardAddressTakenIatEntryTable;
  std::uint64_t GuardAddressTakenIatEntryCount;
  std::uint64_t GuardLongJumpTargetTable;
  std::uint64_t GuardLongJumpTargetCount;
  std::uint64_t DynamicValueRelocTable;
  std::uint64_t CHPEMetadataPointer;
  std::uint64_t GuardRFFailureRoutine;
  std::uint64_t GuardRFFailureRoutineFunctionPointer;
  std::uint32_t DynamicValueRelocTableOffset;
  std::uint16_t DynamicValueRelocTableSection;
  std::uint16_t Reserved2;
  std::uint64_t GuardRFVerifyStackPointerFunctionPointer;
  std::uint32_t HotPatchTableOffset;
  std::uint32_t Reserved3;
  std::uint64_t EnclaveConfigurationPointer;
  std::uint64_t VolatileMetadataPointer;
  std::uint64_t GuardEHContinuationTable;
  std::uint64_t GuardEHContinuationCount;
  std::uint64_t GuardXFGCheckFunctionPointer;
  std::uint64_t GuardXFGDispatchFunctionPointer;
  std::uint64_t GuardXFGTableDispatchFunctionPointer;
  std::uint64_t CastGuardOsDeterminedFailureMode;
  std::uint64_t GuardMemcpyFunctionPointer;
};
// The offsets that Microsoft's PE format documents, which
// scripts/check-windows-loading.sh reads back from the linked program.
static_assert(offsetof(LoadConfigDirectory64, DependentLoadFlags) == 0x4E);
static_assert(offsetof(LoadConfigDirectory64, SecurityCookie) == 0x58);
static_assert(offsetof(LoadConfigDirectory64, GuardFlags) == 0x90);
static_assert(sizeof(LoadConfigDirectory64) == 0x140);

constexpr LoadConfigDirectory64 loadConfig() {
  LoadConfigDirectory64 config{};
  config.Size = sizeof config;
  config.DependentLoadFlags = LOAD_LIBRARY_SEARCH_SYSTEM32;
  return config;
}

// Constant, so that it is data in the image, written by no code.
extern "C" const LoadConfigDirectory64 _load_config_used = loadConfig();

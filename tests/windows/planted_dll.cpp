// A stand-in for a system library, planted beside varnel-xteink-sync.exe by
// scripts/check-windows-loading.sh (which builds it with mingw-w64 and copies
// it under the names it plants): a file that Windows must not load in the
// system's place. It tells that it was loaded by adding its own path, as a
// line, to planted.log in its folder, and does nothing else. It exports
// GetAdaptersAddresses, the one function that the program imports from
// iphlpapi.dll, so that the program still starts with it in that place;
// the call finds no network adapters.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  char path[MAX_PATH + 2];
  const DWORD n = GetModuleFileNameA(self, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return TRUE;
  char log[MAX_PATH + 16];
  lstrcpyA(log, path);
  char* name = log;
  for (char* p = log; *p != '\0'; ++p) {
    if (*p == '\\' || *p == '/') name = p + 1;
  }
  lstrcpyA(name, "planted.log");
  path[n] = '\n';
  const HANDLE h = CreateFileA(log, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    WriteFile(h, path, n + 1, &written, nullptr);
    CloseHandle(h);
  }
  return TRUE;
}

// ERROR_NO_DATA: no adapter has an address.
extern "C" __declspec(dllexport) ULONG WINAPI GetAdaptersAddresses(ULONG, ULONG, void*, void*,
                                                                   PULONG) {
  return ERROR_NO_DATA;
}

// app\Kestrova.SceneEngine.dll, the stand-in for the app's native library: one export
// so that it is a real, loadable DLL.
#include <windows.h>

extern "C" __declspec(dllexport) const wchar_t* KestrovaSceneEngineVersion() {
  return L"" KV_PRODUCT_VERSION;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

// The update client's entry point.
#include "app/FormUpdate.h"
#include "app/UpdateFiles.h"

#include "base/Units.h"
#include "controls/VisUnits.h"
#include "socket/NetWSocket.h"
#include "socket/NetWndControl.h"
#include "http/NetHttpProt.h"
#include "ZipBroker/ZipBroker.h"
#include "ZipBroker/ZBDllLoad.h"

namespace {
// The socket layer's wait loops pump messages through the application object.
void ConnectNetToApplication() {
    TNetAppHooks hooks;
    hooks.ProcessMessages = [] { Application->ProcessMessages(); };
    hooks.Terminated = [] { return Application->Terminated(); };
    NetSetAppHooks(hooks);
}

// Start-up order of the units: the class layer, the control library, the socket layer,
// the HTTP client, the zip component, then the form unit.
void RegisterUpdaterUnits() {
    RegisterUnit("Base", BaseUnitsInitialize, BaseUnitsFinalize);
    VisRegisterUnits();
    RegisterUnit("NetWndControl", NetWndControlInitialize, NetWndControlFinalize);
    RegisterUnit("NetWSocket", NetWSocketInitialize, NetWSocketFinalize);
    RegisterUnit("NetAppHooks", ConnectNetToApplication, nullptr);
    RegisterUnit("NetHttpProt", NetHttpProtInitialize, NetHttpProtFinalize);
    RegisterUnit("ZipBroker", ZipBrokerInitialize, ZipBrokerFinalize);
    RegisterUnit("FormUpdate", FormUpdateInitialize, nullptr);
}

AnsiString ExeFolder() {
    char path[MAX_PATH * 2] = {};
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    AnsiString exe(path, n < sizeof path ? n : 0);
    const size_t p = exe.rfind('\\');
    return p == AnsiString::npos ? AnsiString() : exe.substr(0, p + 1);
}
}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    // A second updater of the folder would download and unpack beside the first, and start
    // the product while the first still replaces its files: it leaves it all to the first.
    if (!ClaimProgramFolder(ExeFolder())) return 0;
    RegisterUpdaterUnits();
    TUnitsScope units;
    try {
        try {
            Application->Initialize();
            Application->CreateForm<TFormUpdateMain>(FormUpdateMain);
            Application->Run();
        } catch (const Exception&) {
            throw;
        } catch (...) {
            // Anything that is not one of ours is shown as an exception without text.
            throw Exception("");
        }
    } catch (const Exception& e) {
        Application->ShowException(e);
    }
    return 0;
}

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
}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    // A second updater of the folder would download and unpack beside the first, and start
    // the product while the first still replaces its files: it leaves it all to the first.
    if (!ClaimProgramFolder(ExtractFilePath(ParamStr(0)))) return 0;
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

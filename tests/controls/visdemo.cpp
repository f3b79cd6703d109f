// A test form with the update form's two bars, for looking at under a real display:
//   visdemo <activity value> <total percent> [seconds]
// shows the bars at those values (captions as the update form writes them) and ends after the
// given seconds (default 3).
#include "base/FormReader.h"
#include "base/Forms.h"
#include "base/Units.h"
#include "controls/VisProgress.h"
#include "controls/VisUnits.h"

namespace {
// WinMain reads this text into an empty form and then finds both bars by their object names, so a
// renamed bar must be renamed in its FindComponent call too. The bars differ only in name, Left
// and Top.
const char* const FormText = R"(object FormDemo: TForm
  BorderStyle = bsSingle
  Caption = 'Progress bars'
  ClientHeight = 72
  ClientWidth = 415
  Color = clBtnFace
  Font.Charset = DEFAULT_CHARSET
  Font.Color = clWindowText
  Font.Height = -11
  Font.Name = 'Tahoma'
  Font.Style = []
  Position = poScreenCenter
  object PrograsBar: TVisProgress
    Left = 6
    Top = 8
    Width = 402
    Height = 25
    Bar3D = lsDoubleLowered
    Bevel.StyleOuter = bvLowered
    Bevel.Mode = bmEdge
    Bevel.StandardStyle = lsDoubleRaised
    Font.Charset = DEFAULT_CHARSET
    Font.Color = clWindowText
    Font.Height = -11
    Font.Name = 'Tahoma'
    Font.Style = [fsBold]
    OptionsText = toCaption
    ParentFont = False
    SmallBar.BarColor = clYellow
    SmallBar.BarCount = 50
    SmallBar.HSpace = 1
    UseFontColor = True
    Step = 1
  end
  object VisProgressTotal: TVisProgress
    Left = 5
    Top = 39
    Width = 402
    Height = 25
    Bar3D = lsDoubleLowered
    Bevel.StyleOuter = bvLowered
    Bevel.Mode = bmEdge
    Bevel.StandardStyle = lsDoubleRaised
    Font.Charset = DEFAULT_CHARSET
    Font.Color = clWindowText
    Font.Height = -11
    Font.Name = 'Tahoma'
    Font.Style = [fsBold]
    OptionsText = toCaption
    ParentFont = False
    SmallBar.BarColor = clYellow
    SmallBar.BarCount = 50
    SmallBar.HSpace = 1
    UseFontColor = True
    Step = 1
  end
end
)";
}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    RegisterUnit("Base", BaseUnitsInitialize, BaseUnitsFinalize);
    VisRegisterUnits();
    // Comes after both registrations, so the units are known when the scope starts. It lasts until
    // WinMain returns, after the form has been freed.
    TUnitsScope units;
    // A missing or non-numeric argument falls back to the default given here.
    const int activity = StrToIntDef(ParamStr(1), 37);
    const int total = StrToIntDef(ParamStr(2), 37);
    const int seconds = StrToIntDef(ParamStr(3), 3);
    // CreateNew gives a form without loading a stored layout; its properties and bars come from
    // FormText. It has no owner, so it is freed explicitly below.
    TForm* form = CreateObj<TForm>(nullptr, CreateNew);
    try {
        ReadComponentFromText(form, FormText);
        form->Show();
        auto* a = dynamic_cast<TVisProgress*>(form->FindComponent("PrograsBar"));
        auto* t = dynamic_cast<TVisProgress*>(form->FindComponent("VisProgressTotal"));
        a->SetUserValue(activity);
        // The caption is the bar value times 1024: 37 shows as 37888.
        a->SetCaption(IntToStr(activity * 1024));
        t->SetUserValue(total);
        t->SetCaption(IntToStr(total) + " %");
        form->Repaint();
        const DWORD start = GetTickCount();
        // Unsigned subtraction keeps the elapsed time right when the tick count wraps: from
        // 0xFFFFFF00 to 0x100 gives 512 ms. Messages are pumped here because no other message loop
        // runs.
        while (GetTickCount() - start < static_cast<DWORD>(seconds) * 1000) {
            Application->ProcessMessages();
            // Gives up the processor between rounds, so the wait does not spin.
            Sleep(20);
        }
    } catch (const Exception& e) {
        MessageBoxA(nullptr, e.Message().c_str(), "visdemo", MB_OK);
    }
    // Reached after the timed loop and after a caught Exception alike.
    FreeObj(form);
    return 0;
}

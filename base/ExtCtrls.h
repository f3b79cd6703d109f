// TImage: a windowless control showing a picture (a bitmap, an icon or a registered format).
#pragma once

#include "base/Controls.h"

class TImage : public TGraphicControl {
    UPD_CLASS(TImage)
public:
    explicit TImage(TComponent* owner);
    ~TImage() override;
    TPicture* Picture() const { return FPicture; }
    void SetPicture(TPicture* p) { FPicture->Assign(p); }
    bool Center() const { return FCenter; }
    void SetCenter(bool v);
    bool Stretch() const { return FStretch; }
    void SetStretch(bool v);
    bool Proportional() const { return FProportional; }
    void SetProportional(bool v);
    bool Transparent() const { return FTransparent; }
    void SetTransparent(bool v);
    bool AutoSize() const { return FAutoSize; }
    void SetAutoSize(bool v);
    // The rectangle the picture is drawn into.
    TRect DestRect();

protected:
    void Paint() override;

private:
    void PictureChanged(TObject* sender);
    TPicture* FPicture;
    bool FCenter = false;
    bool FStretch = false;
    bool FProportional = false;
    bool FTransparent = false;
    bool FAutoSize = false;
};

void ExtCtrlsInitialize();

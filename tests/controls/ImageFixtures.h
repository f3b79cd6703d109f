// Pictures the image-list tests build their entries from.
#pragma once

#include "base/Graphics.h"
#include "base/Streams.h"
#include "controls/VisImageLists.h"

namespace imgfix {

// A 24-bit picture of one colour.
inline TBitmap* Solid(int w, int h, TColor c) {
    auto* b = CreateObj<TBitmap>();
    b->SetPixelFormat(pf24bit);
    b->SetSize(w, h);
    b->Canvas()->Brush()->SetColor(c);
    b->Canvas()->FillRect(TRect(0, 0, w, h));
    return b;
}

// A picture as an entry's image part holds it: its length, then its bitmap file.
inline void PutWrapped(TStream* s, TBitmap* b) {
    TMemoryStream m;
    b->SaveToStream(&m);
    uint32_t n = static_cast<uint32_t>(m.Size());
    s->WriteBuffer(&n, 4);
    s->WriteBuffer(m.Memory(), static_cast<int32_t>(n));
}

// Two masked 16 x 16 images: red with a transparent 4 x 4 top-left corner, and blue.
inline TVisImageListItem* TwoImages(TVisImageList* list) {
    auto* item = static_cast<TVisImageListItem*>(list->Add());
    item->SetMasked(true);
    TBitmap* strip = Solid(32, 16, clRed);
    strip->Canvas()->Brush()->SetColor(clBlue);
    strip->Canvas()->FillRect(TRect(16, 0, 32, 16));
    TBitmap mask;
    mask.SetPixelFormat(pf1bit);
    mask.SetSize(32, 16);
    mask.Canvas()->Brush()->SetColor(clBlack);
    mask.Canvas()->FillRect(TRect(0, 0, 32, 16));
    mask.Canvas()->Brush()->SetColor(clWhite);
    mask.Canvas()->FillRect(TRect(0, 0, 4, 4));
    TMemoryStream s;
    uint32_t count = 2;
    s.WriteBuffer(&count, 4);
    PutWrapped(&s, strip);
    PutWrapped(&s, &mask);
    s.SetPosition(0);
    item->ReadImagePart(&s);
    FreeObj(strip);
    return item;
}

}  // namespace imgfix

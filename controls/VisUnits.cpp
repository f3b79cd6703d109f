/*
 * Enters the library's units in the program's start-up and shutdown list, and holds the image
 * entry points that the drawing unit loads at its start and frees at its end.
 */
#include "controls/VisUnits.h"

#include "base/Units.h"
#include "controls/VisApp.h"
#include "controls/VisCont.h"
#include "controls/VisGraph.h"
#include "controls/VisPNGImage.h"
#include "controls/VisProcs.h"
#include "controls/VisProgress.h"
#include "controls/VisTheme.h"

namespace {
TVisMsImg GGraphMsImg;  // the drawing unit's own pair
}

void VisGraphInitialize() { GGraphMsImg.Load(); }

void VisGraphFinalize() {
    // The theme services have no entry in the list below: made on first use, they end here.
    VisThemeFinalize();
    GGraphMsImg.Free();
}

void VisProgressInitialize() { VisProgressRegisterClasses(); }

void VisRegisterUnits() {
    RegisterUnit("VisProcs", VisProcsInitialize, VisProcsFinalize);
    RegisterUnit("VisGraph", VisGraphInitialize, VisGraphFinalize);
    RegisterUnit("VisClass", VisClassInitialize, VisClassFinalize);
    RegisterUnit("VisPNGImage", VisPNGImageInitialize, VisPNGImageFinalize);
    RegisterUnit("VisCont", VisContInitialize, VisContFinalize);
    RegisterUnit("VisProgress", VisProgressInitialize, nullptr);
}
